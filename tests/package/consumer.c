/* A host written in C that sees nothing but the public header: walks the
   calls up to the scene and deletes the context. */
#include <stdio.h>
#include <tavin/tavin.h>

int main(int argc, char **argv) {
    ExifContext *context = NULL;
    uint16_t status;
    if (argc != 3) {
        fprintf(stderr, "usage: consumer WORKDIR SOURCE.tif\n");
        return 2;
    }
    printf("tavin %s\n", TAVIN_VERSION_STRING);
    if ((status = Tavin_Create(&context, argv[1])) != TAVIN_STATUS_OK) return printf("Create: %u\n", status), 1;
    if ((status = Tavin_SetTmpFilePath(context, argv[2])) != TAVIN_STATUS_OK) return printf("SetTmpFilePath: %u\n", status), 1;
    if ((status = Tavin_SetExifBaseParam(context, "consumer", 85)) != TAVIN_STATUS_OK) return printf("SetExifBaseParam: %u\n", status), 1;
    if ((status = Tavin_SetSceneID(context, 2, 1)) != TAVIN_STATUS_OK) return printf("SetSceneID: %u\n", status), 1;
    if ((status = Tavin_Delete(context)) != TAVIN_STATUS_OK) return printf("Delete: %u\n", status), 1;
    puts("ok");
    return 0;
}
