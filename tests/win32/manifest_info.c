/*
 * Reads a program's application manifest the way the loader finds it (the
 * RT_MANIFEST resource with CREATEPROCESS_MANIFEST_RESOURCE_ID), prints it,
 * and checks that it asks for UTF-8 as the active code page and for long
 * paths.
 *
 * usage: manifest_info PROGRAM.exe
 * Exit status 0 when both settings are there, 1 otherwise.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The element with its value, whatever its namespace attribute says. */
static int hasSetting(const char *manifest, const char *element, const char *value) {
    char open[64];
    char close[64];
    const char *start;
    const char *end;
    snprintf(open, sizeof open, "<%s ", element);
    snprintf(close, sizeof close, ">%s</%s>", value, element);
    start = strstr(manifest, open);
    if (start == NULL) return 0;
    end = strchr(start, '>');
    return end != NULL && strncmp(end, close, strlen(close)) == 0;
}

int main(int argc, char **argv) {
    HMODULE module;
    HRSRC found;
    HGLOBAL loaded;
    DWORD size;
    char *manifest;
    int failures = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: manifest_info PROGRAM.exe\n");
        return 2;
    }
    module = LoadLibraryExA(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (module == NULL) {
        fprintf(stderr, "manifest_info: cannot open %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    if (found == NULL || (loaded = LoadResource(module, found)) == NULL) {
        fprintf(stderr, "manifest_info: %s has no application manifest\n", argv[1]);
        return 1;
    }
    size = SizeofResource(module, found);
    manifest = malloc(size + 1);
    if (manifest == NULL) return 1;
    memcpy(manifest, LockResource(loaded), size);
    manifest[size] = '\0';
    fputs(manifest, stdout);
    if (!hasSetting(manifest, "activeCodePage", "UTF-8")) {
        fprintf(stderr, "manifest_info: no <activeCodePage>UTF-8</activeCodePage>\n");
        ++failures;
    }
    if (!hasSetting(manifest, "longPathAware", "true")) {
        fprintf(stderr, "manifest_info: no <longPathAware>true</longPathAware>\n");
        ++failures;
    }
    free(manifest);
    FreeLibrary(module);
    return failures == 0 ? 0 : 1;
}
