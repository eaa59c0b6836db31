/*
 * A minimal scanning host: loads tavin.dll with LoadLibraryA, resolves the
 * six functions by name with GetProcAddress and converts one TIFF, the way
 * the real host does. In the 32-bit build every call goes through a thunk
 * that pushes the arguments itself on a stack that is only 4-byte aligned,
 * and then measures what the callee left on the stack: a cdecl callee leaves
 * all arguments for the caller to remove. In the 64-bit build, which has one
 * calling convention, the calls are plain calls through function pointers.
 *
 * usage: host DLL SOURCE WORKDIR OUTPUT [SOFTWARE|- QUALITY SCENE OPTION]
 * Exit status 0 when every call returned 0 and the output looks like an
 * Exif JPEG; 1 otherwise, with the reason on stderr.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const kNames[6] = {
    "Tavin_Create",    "Tavin_SetTmpFilePath",    "Tavin_SetExifBaseParam",
    "Tavin_SetSceneID", "Tavin_DoMakeTonveraFile", "Tavin_Delete",
};

enum { kCreate, kSetSource, kSetBase, kSetScene, kMake, kDelete };

static int failures = 0;

static void fail(const char *what) {
    fprintf(stderr, "host: %s\n", what);
    ++failures;
}

#if defined(__i386__)
/* An argument as the 32-bit caller pushes it. */
typedef uint32_t Word;

/*
 * Calls fn with count 32-bit argument words, leaving the stack at 4 (mod 16)
 * at the call instruction, a misalignment a 32-bit host may present. Returns
 * the 16-bit status and stores how many bytes of arguments were still on the
 * stack after the callee returned.
 */
static uint16_t callChecked(FARPROC fn, const Word *words, uint32_t count, uint32_t *leftBytes) {
    uint32_t result;
    uint32_t left;
    uint32_t pad = (16u - ((4u * count + 4u) % 16u)) % 16u;
    FARPROC target = fn;
    const Word *argv = words;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-16, %%esp\n\t"
        "subl %%edi, %%esp\n\t"
        "movl %%esp, %%edi\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "decl %%ecx\n\t"
        "pushl (%%ebx,%%ecx,4)\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%edx\n\t"
        "movl %%edi, %%ecx\n\t"
        "subl %%esp, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=c"(left), "+d"(target), "+D"(pad)
        : "1"(count), "b"(argv)
        : "esi", "memory", "cc");
    *leftBytes = left;
    return (uint16_t)(result & 0xFFFFu);
}

static uint16_t call(FARPROC fn, const char *name, const Word *words, uint32_t count) {
    uint32_t left = 0;
    const uint16_t status = callChecked(fn, words, count, &left);
    if (left != 4u * count) {
        fprintf(stderr, "host: %s left %u of %u argument bytes on the stack\n", name, (unsigned)left,
                (unsigned)(4u * count));
        ++failures;
    }
    return status;
}
#else
/* An argument as a 64-bit caller passes it: one register-sized slot each. */
typedef uintptr_t Word;
typedef uint16_t (*Call1)(Word);
typedef uint16_t (*Call2)(Word, Word);
typedef uint16_t (*Call3)(Word, Word, Word);

/* x64 Windows has a single calling convention, so the host calls through a
   plain function pointer, as any 64-bit program would. */
static uint16_t call(FARPROC fn, const char *name, const Word *words, uint32_t count) {
    void (*untyped)(void) = (void (*)(void))fn;
    switch (count) {
    case 1: return ((Call1)untyped)(words[0]);
    case 2: return ((Call2)untyped)(words[0], words[1]);
    case 3: return ((Call3)untyped)(words[0], words[1], words[2]);
    default:
        fprintf(stderr, "host: %s called with %u arguments\n", name, (unsigned)count);
        ++failures;
        return 0xFFFFu;
    }
}
#endif

static Word word(const void *pointer) {
    return (Word)(uintptr_t)pointer;
}

static void expectStatus(const char *name, uint16_t status, uint16_t expected) {
    if (status != expected) {
        fprintf(stderr, "host: %s returned %u, expected %u\n", name, (unsigned)status, (unsigned)expected);
        ++failures;
    }
}

static int fileExists(const char *path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

static void joinPath(char *out, size_t size, const char *directory, const char *name) {
    size_t length = strlen(directory);
    const char *separator = (length > 0 && directory[length - 1] != '\\' && directory[length - 1] != '/') ? "\\" : "";
    snprintf(out, size, "%s%s%s", directory, separator, name);
}

/* SOI, then the APP1 segment with the Exif header, then the main image's own
   segments, to the end-of-image marker. */
static void checkOutput(const char *path) {
    FILE *file = fopen(path, "rb");
    unsigned char *bytes;
    long size;
    size_t length;
    if (file == NULL) {
        fail("the output file cannot be opened");
        return;
    }
    fseek(file, 0, SEEK_END);
    size = ftell(file);
    fseek(file, 0, SEEK_SET);
    if (size < 16) {
        fclose(file);
        fail("the output file is too short");
        return;
    }
    bytes = (unsigned char *)malloc((size_t)size);
    if (bytes == NULL || fread(bytes, 1, (size_t)size, file) != (size_t)size) {
        fclose(file);
        free(bytes);
        fail("the output file cannot be read");
        return;
    }
    fclose(file);
    length = ((size_t)bytes[4] << 8) | bytes[5];
    if (bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF || bytes[3] != 0xE1) {
        fail("the output does not start with SOI and APP1");
    } else if (memcmp(bytes + 6, "Exif\0\0", 6) != 0) {
        fail("the APP1 segment does not hold an Exif header");
    } else if (4 + length + 2 > (size_t)size || bytes[4 + length] != 0xFF || bytes[4 + length + 1] == 0xD8) {
        fail("no JPEG segment follows the APP1 segment");
    } else if (bytes[size - 2] != 0xFF || bytes[size - 1] != 0xD9) {
        fail("the output does not end with EOI");
    }
    free(bytes);
}

int main(int argc, char **argv) {
    const char *dll;
    const char *source;
    const char *workDir;
    const char *output;
    const char *software = "TavinHost";
    int32_t quality = 85;
    uint32_t scene = 3;
    uint32_t option = 1;
    FARPROC fn[6];
    HMODULE library;
    void *handle = NULL;
    char temporary[MAX_PATH + 2];
    int i;

    if (argc != 5 && argc != 9) {
        fprintf(stderr, "usage: host DLL SOURCE WORKDIR OUTPUT [SOFTWARE|- QUALITY SCENE OPTION]\n");
        return 2;
    }
    dll = argv[1];
    source = argv[2];
    workDir = argv[3];
    output = argv[4];
    if (argc == 9) {
        software = strcmp(argv[5], "-") == 0 ? NULL : argv[5];
        quality = (int32_t)strtol(argv[6], NULL, 10);
        scene = (uint32_t)strtoul(argv[7], NULL, 10);
        option = (uint32_t)strtoul(argv[8], NULL, 10);
    }

    library = LoadLibraryA(dll);
    if (library == NULL) {
        fprintf(stderr, "host: LoadLibraryA(%s) failed with %lu\n", dll, (unsigned long)GetLastError());
        return 1;
    }
    for (i = 0; i < 6; ++i) {
        fn[i] = GetProcAddress(library, kNames[i]);
        if (fn[i] == NULL) {
            fprintf(stderr, "host: %s is not exported\n", kNames[i]);
            FreeLibrary(library);
            return 1;
        }
    }

    {
        /* Out of order and with a null handle: refused before any work. */
        const Word nullHandle[1] = {0};
        expectStatus(kNames[kDelete], call(fn[kDelete], kNames[kDelete], nullHandle, 1), 5);
    }
    {
        const Word args[2] = {word(&handle), word(workDir)};
        expectStatus(kNames[kCreate], call(fn[kCreate], kNames[kCreate], args, 2), 0);
    }
    if (handle == NULL) {
        fail("Tavin_Create stored no handle");
        FreeLibrary(library);
        return 1;
    }
    {
        const Word args[3] = {word(handle), word(NULL), (Word)(uint32_t)quality};
        expectStatus("Tavin_SetExifBaseParam before the source",
                     call(fn[kSetBase], kNames[kSetBase], args, 3), 5);
    }
    {
        const Word args[2] = {word(handle), word(source)};
        expectStatus(kNames[kSetSource], call(fn[kSetSource], kNames[kSetSource], args, 2), 0);
    }
    {
        const Word args[3] = {word(handle), word(software), (Word)(uint32_t)quality};
        expectStatus(kNames[kSetBase], call(fn[kSetBase], kNames[kSetBase], args, 3), 0);
    }
    {
        /* 16-bit arguments travel as full words, as a C caller promotes them. */
        const Word args[3] = {word(handle), scene & 0xFFFFu, option & 0xFFFFu};
        expectStatus(kNames[kSetScene], call(fn[kSetScene], kNames[kSetScene], args, 3), 0);
    }
    {
        const Word args[2] = {word(handle), word(output)};
        expectStatus(kNames[kMake], call(fn[kMake], kNames[kMake], args, 2), 0);
    }
    {
        const Word args[1] = {word(handle)};
        expectStatus(kNames[kDelete], call(fn[kDelete], kNames[kDelete], args, 1), 0);
    }

    checkOutput(output);
    joinPath(temporary, sizeof temporary, workDir, "Tavin_Temp");
    if (fileExists(temporary)) fail("Tavin_Temp is left in the working directory");
    joinPath(temporary, sizeof temporary, workDir, "Tavin_Tempt");
    if (fileExists(temporary)) fail("Tavin_Tempt is left in the working directory");

    if (!FreeLibrary(library)) fail("FreeLibrary failed");
    if (failures == 0) printf("host: converted %s -> %s\n", source, output);
    return failures == 0 ? 0 : 1;
}
