#include "platform/file_stream.h"

#include <limits>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace tavin {

bool seekTo(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<__int64>::max())) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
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
