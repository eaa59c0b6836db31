/*
 * convert: one TIFF scan into an Exif JPEG with the tavin library, the six
 * calls in their order.
 *
 *   usage: convert SOURCE.tif OUTPUT.jpg [QUALITY [SCENE]]
 *
 * Against an installed library:
 *   cc -o convert examples/convert.c $(pkg-config --cflags --libs tavin)
 * Against the build tree (build/ made by cmake, tavin_version.h is generated
 * there):
 *   cc -o convert examples/convert.c -Iinclude -Ibuild/include -Lbuild -ltavin -Wl,-rpath,"$PWD/build"
 */
#include <stdio.h>
#include <stdlib.h>

#include <tavin/tavin.h>

/* The library returns numbers only; these are the names tavin.h gives them. */
static const char *statusName(unsigned status) {
    switch (status) {
    case TAVIN_STATUS_OK: return "TAVIN_STATUS_OK";
    case TAVIN_STATUS_NO_MEMORY: return "TAVIN_STATUS_NO_MEMORY";
    case TAVIN_STATUS_INVALID_ARGUMENT: return "TAVIN_STATUS_INVALID_ARGUMENT";
    case TAVIN_STATUS_FILE: return "TAVIN_STATUS_FILE";
    case TAVIN_STATUS_BAD_PATH: return "TAVIN_STATUS_BAD_PATH";
    case TAVIN_STATUS_BAD_STATE: return "TAVIN_STATUS_BAD_STATE";
    case TAVIN_STATUS_JPEG_OR_SYSTEM: return "TAVIN_STATUS_JPEG_OR_SYSTEM";
    default: return "an unknown status";
    }
}

/* A whole number in [low, high] written in decimal digits only. */
static int parseNumber(const char *text, long low, long high, long *value) {
    char *end = NULL;
    if (text[0] < '0' || text[0] > '9') return 0;
    *value = strtol(text, &end, 10);
    return *end == '\0' && *value >= low && *value <= high;
}

int main(int argc, char **argv) {
    long quality = 85;
    long scene = 0;
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s SOURCE.tif OUTPUT.jpg [QUALITY [SCENE]]\n", argv[0]);
        return 2;
    }
    if (argc > 3 && !parseNumber(argv[3], 1, 100, &quality)) {
        fprintf(stderr, "%s: quality '%s' is not a whole number from 1 to 100\n", argv[0], argv[3]);
        return 2;
    }
    if (argc > 4 && !parseNumber(argv[4], 0, TAVIN_MAX_SCENE_ID, &scene)) {
        fprintf(stderr, "%s: scene '%s' is not a whole number from 0 to %d\n", argv[0], argv[4], TAVIN_MAX_SCENE_ID);
        return 2;
    }

    /* The temporary files "Tavin_Temp" and "Tavin_Tempt" go into the working
       directory; "" is the current one. A host that runs several conversions
       at once gives each its own directory. */
    ExifContext *context = NULL;
    const char *step = "Tavin_Create";
    uint16_t status = Tavin_Create(&context, "");
    if (status == TAVIN_STATUS_OK) {
        step = "Tavin_SetTmpFilePath"; /* names the source TIFF */
        status = Tavin_SetTmpFilePath(context, argv[1]);
    }
    if (status == TAVIN_STATUS_OK) {
        step = "Tavin_SetExifBaseParam";
        status = Tavin_SetExifBaseParam(context, "convert example", (int32_t)quality);
    }
    if (status == TAVIN_STATUS_OK) {
        step = "Tavin_SetSceneID";
        status = Tavin_SetSceneID(context, (uint16_t)scene, TAVIN_MIN_SCENE_OPTION);
    }
    if (status == TAVIN_STATUS_OK) {
        step = "Tavin_DoMakeTonveraFile";
        status = Tavin_DoMakeTonveraFile(context, argv[2]);
    }
    /* Also after a failure: it removes what a failed conversion left. */
    if (context != NULL) Tavin_Delete(context);

    if (status != TAVIN_STATUS_OK) {
        fprintf(stderr, "%s: %s -> %s: %s failed with status %u (%s)\n", argv[0], argv[1], argv[2], step,
                (unsigned)status, statusName(status));
        return 1;
    }
    printf("%s -> %s\n", argv[1], argv[2]);
    return 0;
}
