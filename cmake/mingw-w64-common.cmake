# What the two Windows toolchain files share: Debian's mingw-w64 in the posix
# threads flavour, whose libstdc++ and winpthread link in statically. The
# including file sets TAVIN_MINGW_TRIPLE, CMAKE_SYSTEM_PROCESSOR and the NASM
# object format.
#
# TAVIN_WIN32_DEPS_PREFIX names the prefix that scripts/windows/build-deps.sh
# fills with static libjpeg, libexif and GoogleTest for this toolchain.
set(CMAKE_SYSTEM_NAME Windows)

find_program(TAVIN_MINGW_CXX NAMES ${TAVIN_MINGW_TRIPLE}-g++-posix ${TAVIN_MINGW_TRIPLE}-g++ REQUIRED)
find_program(TAVIN_MINGW_CC NAMES ${TAVIN_MINGW_TRIPLE}-gcc-posix ${TAVIN_MINGW_TRIPLE}-gcc REQUIRED)
set(CMAKE_C_COMPILER ${TAVIN_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TAVIN_MINGW_CXX})
set(CMAKE_RC_COMPILER ${TAVIN_MINGW_TRIPLE}-windres)

# Every program and the DLL carry their own runtime: wine and the host then
# need nothing but system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/${TAVIN_MINGW_TRIPLE})
if(TAVIN_WIN32_DEPS_PREFIX)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${TAVIN_WIN32_DEPS_PREFIX})
    # Only the cross prefix's .pc files, never the build machine's.
    set(ENV{PKG_CONFIG_LIBDIR} ${TAVIN_WIN32_DEPS_PREFIX}/lib/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and gtest's discovery) run under wine, in a prefix of the
# build's own; a run that wine could not start at all is made once more.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh --again-if-not-started
    ${CMAKE_BINARY_DIR}/wineprefix)
