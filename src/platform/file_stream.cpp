/*
 * Positions a stdio stream by 64-bit offsets and reads its file beneath it, with Windows or POSIX
 * calls picked at compile time. seekTo and lengthAndRewind move the stream's own position, the
 * second rewinding through the first, while readAt goes to the underlying handle or descriptor and
 * takes its place from the offset argument.
 */
#include "platform/file_stream.h"

#include <limits>

#if defined(_WIN32)
#include "platform/windows_api.h"

#include <io.h>
#else
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tavin {

bool seekTo(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<__int64>::max())) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    // Checked before the cast: with a 32-bit off_t, 2147483648 is refused here instead of turning
    // into a negative position.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool readAt(std::FILE* file, std::uint64_t offset, void* bytes, std::size_t size) {
    auto* at = static_cast<unsigned char*>(bytes);
#if defined(_WIN32)
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) return false;
    while (size > 0) {
        // With an offset given, a handle opened for synchronous reads reads
        // there; the kernel serialises the calls on one handle.
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(offset);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // ReadFile counts in 32 bits, so a request goes out in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three passes.
        const DWORD wanted = size < 0x40000000u ? static_cast<DWORD>(size) : 0x40000000u;
        DWORD got = 0;
        if (!::ReadFile(handle, at, wanted, &got, &where) || got == 0) return false;
        at += got;
        offset += got;
        size -= got;
    }
    return true;
#else
    const int descriptor = ::fileno(file);
    if (descriptor < 0) return false;
    while (size > 0) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        const ssize_t got = ::pread(descriptor, at, size, static_cast<off_t>(offset));
        // An interrupted call transferred nothing, so the same piece is asked for again.
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of file with bytes still wanted; looping on it would never finish.
        if (got <= 0) return false;
        at += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
#endif
}

bool lengthAndRewind(std::FILE* file, std::uint64_t* length) {
#if defined(_WIN32)
    if (_fseeki64(file, 0, SEEK_END) != 0) return false;
    const __int64 end = _ftelli64(file);
#else
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
#endif
    if (end < 0 || !seekTo(file, 0)) return false;
    *length = static_cast<std::uint64_t>(end);
    return true;
}

}  // namespace tavin
