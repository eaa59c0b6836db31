// <windows.h> as this code base includes it: without the parts of the API it
// never uses, and without the min and max macros, which would break
// std::min and std::max in every file that follows.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
