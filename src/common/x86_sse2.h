// SSE2 where the build's baseline lacks it (32-bit x86: Debian's i386 and the
// mingw-w64 i686 compiler target the Pentium Pro): the one place that names
// the compiler's target attribute and asks the processor. Code that wants
// SSE2 is compiled twice there, with and without the attribute, and the
// processor picks; floating point keeps the baseline's x87 either way, as the
// attribute adds instructions, not a floating-point unit.
#pragma once

#if defined(__SSE2__)
// Every processor the build runs on has SSE2 (x86-64, or -msse2 given).
#define TAVIN_SSE2_ALWAYS 1
#elif defined(__GNUC__) && defined(__i386__)
#define TAVIN_SSE2_WHEN_PRESENT 1
#define TAVIN_TARGET_SSE2 __attribute__((target("sse2")))
#include <cpuid.h>

namespace tavin {

inline bool processorHasSse2() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & bit_SSE2) != 0;
}

}  // namespace tavin
#endif
