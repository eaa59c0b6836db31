# Cross-compiling for 64-bit Windows with Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TAVIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_ASM_NASM_OBJECT_FORMAT win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
