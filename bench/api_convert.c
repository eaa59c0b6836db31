/* One conversion through the six exported functions, nothing else: the
 * benchmark's measure of the library without the command-line tool.
 * Usage: api_convert SOURCE.tif OUTPUT.jpg WORKDIR [QUALITY [SCENE]] */
#include <stdio.h>
#include <stdlib.h>

#include <tavin/tavin.h>

int main(int argc, char **argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s SOURCE.tif OUTPUT.jpg WORKDIR [QUALITY [SCENE]]\n", argv[0]);
        return 2;
    }
    const int32_t quality = argc > 4 ? (int32_t)atoi(argv[4]) : 85;
    const uint16_t scene = argc > 5 ? (uint16_t)atoi(argv[5]) : 0;

    ExifContext *context = NULL;
    uint16_t status = Tavin_Create(&context, argv[3]);
    if (status == TAVIN_STATUS_OK) status = Tavin_SetTmpFilePath(context, argv[1]);
    if (status == TAVIN_STATUS_OK) status = Tavin_SetExifBaseParam(context, "tavin bench", quality);
    if (status == TAVIN_STATUS_OK) status = Tavin_SetSceneID(context, scene, 1);
    if (status == TAVIN_STATUS_OK) status = Tavin_DoMakeTonveraFile(context, argv[2]);
    if (context != NULL) Tavin_Delete(context);
    if (status != TAVIN_STATUS_OK) {
        fprintf(stderr, "api_convert: %s: status %u\n", argv[1], (unsigned)status);
        return 1;
    }
    return 0;
}
