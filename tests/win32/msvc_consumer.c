/*
 * A program built the way MSVC builds one: compiled in MSVC mode with the
 * public header's dllimport declarations and linked against tavin.lib
 * alone, without a C runtime. Each of the six functions is called through
 * the import table and must answer as the header says; the exit status is
 * the number of the first call that did not (0: all did).
 */
#include <tavin/tavin.h>

int consumerMain(void) {
    ExifContext *context = 0;
    if (Tavin_Delete(0) != TAVIN_STATUS_BAD_STATE) return 1;
    if (Tavin_Create(&context, "") != TAVIN_STATUS_OK || context == 0) return 2;
    if (Tavin_SetTmpFilePath(context, "") != TAVIN_STATUS_BAD_PATH) return 3;
    if (Tavin_SetExifBaseParam(context, "msvc", 85) != TAVIN_STATUS_BAD_STATE) return 4;
    if (Tavin_SetSceneID(context, 0, 1) != TAVIN_STATUS_BAD_STATE) return 5;
    if (Tavin_DoMakeTonveraFile(context, "out.jpg") != TAVIN_STATUS_BAD_STATE) return 6;
    if (Tavin_Delete(context) != TAVIN_STATUS_OK) return 7;
    return 0;
}
