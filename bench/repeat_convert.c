/* The conversion of api_convert.c done COUNT times in one process, each
 * timed on its own: the library's time without the process start, which
 * under wine is most of a small run. Prints one line per conversion, its
 * wall time in microseconds. Builds natively and with mingw-w64.
 * Usage: repeat_convert SOURCE.tif OUTPUT.jpg WORKDIR QUALITY COUNT */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>

#include <tavin/tavin.h>

#if defined(_WIN32)
#include <windows.h>
static double seconds(void) {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (double)count.QuadPart / (double)frequency.QuadPart;
}
#else
#include <time.h>
static double seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
#endif

static uint16_t convert(const char *source, const char *output, const char *workdir, int32_t quality) {
    ExifContext *context = NULL;
    uint16_t status = Tavin_Create(&context, workdir);
    if (status == TAVIN_STATUS_OK) status = Tavin_SetTmpFilePath(context, source);
    if (status == TAVIN_STATUS_OK) status = Tavin_SetExifBaseParam(context, "tavin bench", quality);
    if (status == TAVIN_STATUS_OK) status = Tavin_SetSceneID(context, 0, 1);
    if (status == TAVIN_STATUS_OK) status = Tavin_DoMakeTonveraFile(context, output);
    if (context != NULL) Tavin_Delete(context);
    return status;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s SOURCE.tif OUTPUT.jpg WORKDIR QUALITY COUNT\n", argv[0]);
        return 2;
    }
    const int32_t quality = (int32_t)atoi(argv[4]);
    const int count = atoi(argv[5]);
    for (int i = 0; i < count; ++i) {
        /* Each conversion writes a new file, as the first one does:
         * replacing one is other work. */
        remove(argv[2]);
        const double start = seconds();
        const uint16_t status = convert(argv[1], argv[2], argv[3], quality);
        const double elapsed = seconds() - start;
        if (status != TAVIN_STATUS_OK) {
            fprintf(stderr, "repeat_convert: %s: status %u\n", argv[1], (unsigned)status);
            return 1;
        }
        printf("%.0f\n", elapsed * 1e6);
    }
    return 0;
}
