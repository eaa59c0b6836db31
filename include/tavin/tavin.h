/*
 * tavin: turns an uncompressed 8-bit RGB TIFF scan into a camera-style Exif
 * JPEG (Exif APP1 block with IFD0, Exif IFD, maker note and a 160-pixel
 * thumbnail, then a baseline JPEG with luma sampled 2x1 and no JFIF segment).
 *
 * Calling order, always the same:
 *
 *   Tavin_Create            (state 1: created)
 *   Tavin_SetTmpFilePath    (state 2: source named)
 *   Tavin_SetExifBaseParam  (state 3: base parameters recorded)
 *   Tavin_SetSceneID        (state 4: scene recorded)
 *   Tavin_DoMakeTonveraFile (state 5: output file made)
 *   Tavin_Delete            (accepted in every state 1..5)
 *
 * A call made out of order returns TAVIN_STATUS_BAD_STATE and changes nothing.
 * Every function returns a 16-bit status; 0 is success. The library writes no
 * log and shows no message. Its one setting is the environment variable
 * TAVIN_THREADS, read by Tavin_DoMakeTonveraFile (see there).
 *
 * Threads: a context is used from one thread at a time. Contexts are fully
 * independent (the library has no process-wide mutable state), so different
 * contexts may be used from different threads at once, provided they do not
 * share a working directory: the temporary file names in it are fixed.
 * Tavin_DoMakeTonveraFile may start worker threads of its own; it joins them
 * all before it returns.
 *
 * Strings are zero-terminated narrow strings (the system code page on
 * Windows). Paths hold at most 259 characters.
 */
#ifndef TAVIN_TAVIN_H
#define TAVIN_TAVIN_H

#include <stdint.h>

#include "tavin/tavin_version.h"

/* A host that links the static library defines TAVIN_STATIC (the CMake
   package and pkg-config --static do), so that Windows expects no DLL. */
#if defined(_WIN32)
#  if defined(TAVIN_BUILDING)
#    define TAVIN_API __declspec(dllexport)
#  elif defined(TAVIN_STATIC)
#    define TAVIN_API
#  else
#    define TAVIN_API __declspec(dllimport)
#  endif
#  define TAVIN_CALL __cdecl
#else
#  if defined(TAVIN_BUILDING)
#    define TAVIN_API __attribute__((visibility("default")))
#  else
#    define TAVIN_API
#  endif
#  define TAVIN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The opaque context behind a handle. */
typedef struct ExifContext ExifContext;

/* Status codes. */
enum {
    /* The call completed. */
    TAVIN_STATUS_OK = 0,
    /* Out of memory, or too little free space on the output volume. */
    TAVIN_STATUS_NO_MEMORY = 1,
    /* Invalid argument: null handle pointer for Tavin_Create (no context
       made), null working directory (context still delivered), software
       name over 31 characters, scene or scene option out of range,
       or a source with a zero width or height. */
    TAVIN_STATUS_INVALID_ARGUMENT = 2,
    /* A file could not be created, opened, read or put in place; an output
       or temporary name holds something other than a regular file; or the
       source is not an uncompressed 8-bit RGB TIFF in strips, or is one of
       the temporary files. */
    TAVIN_STATUS_FILE = 3,
    /* Bad path (null, empty, over 259 characters, missing source, working
       directory too long), a failed read of the source's pixels, or strips
       that do not fit the image. */
    TAVIN_STATUS_BAD_PATH = 4,
    /* Null handle, or the call does not fit the context's state. */
    TAVIN_STATUS_BAD_STATE = 5,
    /* The JPEG library or a system query reported an error. */
    TAVIN_STATUS_JPEG_OR_SYSTEM = 16
};

/* The longest path the library keeps, in characters (without terminator). */
#define TAVIN_MAX_PATH 259
/* The longest working directory a conversion can use, in characters, not
   counting a final separator: a separator and the longer temporary name
   ("Tavin_Tempt") must still fit within TAVIN_MAX_PATH. */
#define TAVIN_MAX_WORK_DIR 247
/* The longest software name Tavin_SetExifBaseParam accepts. */
#define TAVIN_MAX_SOFTWARE 31
/* The scenes Tavin_SetSceneID accepts: sceneId 0..TAVIN_MAX_SCENE_ID,
   sceneOption TAVIN_MIN_SCENE_OPTION..TAVIN_MAX_SCENE_OPTION. */
#define TAVIN_MAX_SCENE_ID 11
#define TAVIN_MIN_SCENE_OPTION 1
#define TAVIN_MAX_SCENE_OPTION 10
/* The most main-image threads TAVIN_THREADS sets (see
   Tavin_DoMakeTonveraFile). */
#define TAVIN_MAX_THREADS 64

/*
 * Makes a context for one conversion and stores its handle in *handle.
 * workDir: directory for the temporary files "Tavin_Temp" and "Tavin_Tempt";
 * copied, cut to its first 259 characters. An empty directory means the
 * current directory.
 * Returns 0; 2 when handle is null (nothing is allocated, no context made);
 * 1 when the context cannot be allocated (nothing stored in *handle); 2 when
 * workDir is null: the context is still made and stored, with an empty
 * working directory, and must be deleted.
 */
TAVIN_API uint16_t TAVIN_CALL Tavin_Create(ExifContext **handle, const char *workDir);

/*
 * Names the source TIFF (state 1 -> 2). The path is copied; the file must
 * exist now, it is read only by Tavin_DoMakeTonveraFile.
 * Returns 0; 5 for a null handle or a state other than 1; 4 for a null,
 * empty or over-long path, or one that names nothing (state stays 1, the call
 * may be repeated); 1 when memory runs out (if the conversion records could
 * not be made the context is left in state 2 and accepts only Tavin_Delete).
 */
TAVIN_API uint16_t TAVIN_CALL Tavin_SetTmpFilePath(ExifContext *handle, const char *sourceTiffPath);

/*
 * Records the base Exif tags with the current local date and time (state
 * 2 -> 3). software may be null or at most 31 characters; it is copied into
 * the Software tag. quality is the JPEG quality of the main image and the
 * thumbnail, passed to libjpeg unchanged (which clamps it to 1..100).
 * Returns 0; 5 for a null handle or a state other than 2; 2 for a software
 * name over 31 characters; 1 when memory runs out.
 */
TAVIN_API uint16_t TAVIN_CALL Tavin_SetExifBaseParam(ExifContext *handle, const char *software, int32_t quality);

/*
 * Records the print parameter block of the scene (state 3 -> 4).
 * sceneId 0..TAVIN_MAX_SCENE_ID (11) selects the block; sceneOption must lie
 * in TAVIN_MIN_SCENE_OPTION..TAVIN_MAX_SCENE_OPTION (1..10) and has no other
 * effect.
 * Returns 0; 5 for a null handle or a state other than 3; 2 for a sceneId
 * above 11 or a sceneOption outside 1..10; 1 when memory runs out.
 */
TAVIN_API uint16_t TAVIN_CALL Tavin_SetSceneID(ExifContext *handle, uint16_t sceneId, uint16_t sceneOption);

/*
 * Converts the source into the Exif JPEG at outputPath (state 4 -> 5).
 *
 * The source: an uncompressed TIFF in strips with three unsigned 8-bit
 * samples (RGB), either byte order and fill order. Each strip's rows are
 * read from its offset on; bytes its count holds beyond them are ignored.
 * Its Orientation (1 to 8; anything else counts as 1) is recorded in IFD0,
 * the pixels and the thumbnail stay as stored. Fields of types the reader
 * does not know are skipped where it has no use for them.
 *
 * Temporary files: the main image is compressed row by row into
 * "Tavin_Temp" in the working directory and the thumbnail into
 * "Tavin_Tempt"; each is created new, readable only by the calling account
 * (POSIX mode 0600; on Windows no other opener may write or delete it while
 * it is in use), and read back through the stream that wrote it, never by
 * its name. A stale regular file or symbolic link of either name is removed
 * first (a link itself, never the file it names); anything else there (a
 * directory, FIFO, device or socket) is left alone and the call returns 3
 * without blocking, as it does when the stale entry cannot be removed (in a
 * shared sticky directory, another account's file).
 *
 * The output: a symbolic link as outputPath is followed (POSIX), and the
 * file it names is the one replaced (on Windows a link is refused with 3);
 * in a sticky directory writable by all (such as /tmp) a link is followed
 * only when it belongs to the caller or to the directory's owner, as the
 * kernel's rule for such directories has it, whatever the system's setting
 * of that rule: another account's link there is refused with 3.
 * The output is written whole under a new name ("Tavin_" and six letters or
 * digits) in the directory of the file it replaces, then renamed over that
 * file in one step, so the path names either the old file, whole, or the
 * new one. POSIX: a new file replacing one is the caller's and private
 * (0600) until every byte is written and flushed; only then does it take
 * the permissions of the file it replaces, and its owner and group where
 * the caller may set them; any other output has what a newly created file
 * gets (0666 less the umask). Windows: the output has what a new file gets
 * in its directory, and no other opener may write, move or remove it until
 * it is in place (Vista and later; before, until it is closed for the move).
 * The free space is asked of the volume of the file replaced.
 *
 * Refused with 3 before anything is created or removed: a source that is one
 * of the working directory's temporary files, an existing output that is
 * not a regular file (directory, FIFO, device, socket, a loop of links) or
 * that the caller may not write, a link that may not be followed, and an
 * output whose directory does not exist.
 *
 * Main-image threads: by default the number of processors, at most one per
 * 250,000 pixels, at most 8 up to 16 million pixels and one per 2 million
 * beyond that, never more than 16; none but the calling thread below a
 * million pixels. TAVIN_THREADS holding a whole number N >= 1 (digits only;
 * above TAVIN_MAX_THREADS, 64, counts as 64) makes it N whatever the size:
 * 1 is the calling thread alone, N >= 2 starts N workers that each read their
 * own rows of the source (positioned reads of the file opened once, never
 * through the calling thread) and compress them while the calling thread
 * waits; any other value is ignored. The output is byte
 * for byte the same whatever the thread count. A worker thread that cannot
 * be started means fewer workers, not a failure.
 *
 * Returns 0; 5 for a null handle or a state other than 4; 4 for a null,
 * empty or over-long output path, a working directory too long for the
 * temporary names, a failed positioning or short read of the source's pixels
 * or strips that do not fit the image; 3 when the source is not a supported
 * TIFF, for the refusals above, or when a file cannot be created, opened,
 * read or put in place; 2 for a source with a zero width or height; 1 when
 * memory runs out or the output's volume has too little free space (or
 * fills up during the write); 16 for an error of the JPEG library (on a
 * worker thread too) or of the free-space query.
 * On failure the state stays 4, an existing output is exactly as it was, no
 * new one is left behind, and the call may be repeated (for instance after
 * freeing space); the main image's temporary file may remain in the working
 * directory until Tavin_Delete.
 */
TAVIN_API uint16_t TAVIN_CALL Tavin_DoMakeTonveraFile(ExifContext *handle, const char *outputPath);

/*
 * Releases the context and everything it owns, and deletes the temporary
 * file that a failed conversion of this context left in the working
 * directory (never an entry it refused to remove). The handle is
 * invalid afterwards.
 * Returns 0; 5 for a null handle.
 */
TAVIN_API uint16_t TAVIN_CALL Tavin_Delete(ExifContext *handle);

#ifdef __cplusplus
}
#endif

#endif /* TAVIN_TAVIN_H */
