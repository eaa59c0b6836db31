# Sourced by the Windows scripts: what follows from the target, "win32"
# (i686, the default) or "win64" (x86_64). Sets win_target, win_triple,
# win_toolchain and win_build (the build tree the preset of that name uses).
# Expects repo to name the repository.
win_target=${1:-win32}
case "$win_target" in
    win32) win_triple=i686-w64-mingw32 ;;
    win64) win_triple=x86_64-w64-mingw32 ;;
    *) echo "unknown Windows target '$win_target' (win32 or win64)" >&2; exit 2 ;;
esac
win_toolchain=$repo/cmake/toolchain-$win_triple.cmake
win_build=$repo/build-$win_target
