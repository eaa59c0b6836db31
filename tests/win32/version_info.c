/*
 * Reads a DLL's or program's version resource the way Explorer's properties
 * page does (GetFileVersionInfoA, VerQueryValueA) and compares it with what
 * the build says it should be; the file type is VFT_APP for a name ending in
 * .exe, VFT_DLL otherwise.
 *
 * usage: version_info FILE VERSION ORIGINAL_FILENAME PRODUCT_NAME
 * VERSION is major.minor.patch. Prints what it read; exit status 0 when the
 * numeric and the text versions, the file and product names match and the
 * description is not empty, 1 otherwise.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static const char *text(const void *block, const char *name) {
    char path[128];
    UINT length = 0;
    void *value = NULL;
    /* U.S. English, Unicode: the translation the resource declares. */
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(block, path, &value, &length) || length == 0) return "";
    return (const char *)value;
}

static void expectText(const void *block, const char *name, const char *expected) {
    const char *actual = text(block, name);
    printf("%s: %s\n", name, actual);
    if (expected != NULL ? strcmp(actual, expected) != 0 : actual[0] == '\0') {
        fprintf(stderr, "version_info: %s is '%s', expected %s%s%s\n", name, actual,
                expected ? "'" : "", expected ? expected : "some text", expected ? "'" : "");
        ++failures;
    }
}

static void expectNumbers(const char *name, DWORD high, DWORD low, unsigned major, unsigned minor,
                          unsigned patch) {
    printf("%s (numeric): %lu.%lu.%lu.%lu\n", name, (unsigned long)HIWORD(high), (unsigned long)LOWORD(high),
           (unsigned long)HIWORD(low), (unsigned long)LOWORD(low));
    if (HIWORD(high) != major || LOWORD(high) != minor || HIWORD(low) != patch || LOWORD(low) != 0) {
        fprintf(stderr, "version_info: numeric %s differs from %u.%u.%u.0\n", name, major, minor, patch);
        ++failures;
    }
}

int main(int argc, char **argv) {
    DWORD ignored = 0;
    DWORD size;
    void *block;
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixedLength = 0;
    unsigned major = 0, minor = 0, patch = 0;
    size_t nameLength;
    DWORD expectedType;

    if (argc != 5 || sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) {
        fprintf(stderr, "usage: version_info FILE VERSION ORIGINAL_FILENAME PRODUCT_NAME\n");
        return 2;
    }
    nameLength = strlen(argv[3]);
    expectedType = nameLength > 4 && _stricmp(argv[3] + nameLength - 4, ".exe") == 0 ? VFT_APP : VFT_DLL;
    size = GetFileVersionInfoSizeA(argv[1], &ignored);
    if (size == 0) {
        fprintf(stderr, "version_info: %s has no version resource (error %lu)\n", argv[1],
                (unsigned long)GetLastError());
        return 1;
    }
    block = malloc(size);
    if (block == NULL || !GetFileVersionInfoA(argv[1], 0, size, block)) {
        fprintf(stderr, "version_info: cannot read the version resource of %s\n", argv[1]);
        return 1;
    }
    if (!VerQueryValueA(block, "\\", (void **)&fixed, &fixedLength) || fixedLength < sizeof *fixed ||
        fixed->dwSignature != 0xFEEF04BDu) {
        fprintf(stderr, "version_info: no fixed file information\n");
        return 1;
    }
    expectNumbers("FileVersion", fixed->dwFileVersionMS, fixed->dwFileVersionLS, major, minor, patch);
    expectNumbers("ProductVersion", fixed->dwProductVersionMS, fixed->dwProductVersionLS, major, minor, patch);
    if (fixed->dwFileType != expectedType) {
        fprintf(stderr, "version_info: file type %lu, expected %lu\n", (unsigned long)fixed->dwFileType,
                (unsigned long)expectedType);
        ++failures;
    }
    expectText(block, "FileVersion", argv[2]);
    expectText(block, "ProductVersion", argv[2]);
    expectText(block, "OriginalFilename", argv[3]);
    expectText(block, "ProductName", argv[4]);
    expectText(block, "FileDescription", NULL);
    free(block);
    return failures == 0 ? 0 : 1;
}
