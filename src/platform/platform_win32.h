// Win32-only parts of the platform layer that tests reach directly.
#pragma once

#include <cstdint>

#include "common/status.h"

namespace tavin::win32 {

// Free bytes for the caller on the volume of directory (empty: the current
// directory), asked through the kernel export of that name; when the kernel
// has none, through GetDiskFreeSpaceA's cluster counts instead. kOk, or
// kJpegOrSystem when the kernel cannot be loaded or the query fails.
Status freeBytesVia(const char* directory, const char* extendedQueryName, std::uint64_t* bytes);

}  // namespace tavin::win32
