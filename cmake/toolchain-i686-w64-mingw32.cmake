# Cross-compiling for 32-bit Windows with Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TAVIN_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_ASM_NASM_OBJECT_FORMAT win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
