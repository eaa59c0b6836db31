/*
 * Gives the fuzz targets one scratch directory per process, whole-file writes, and a message
 * followed by an abort when something fails. The first request for the directory creates it and
 * registers its removal. That removal runs at normal exit only, since abort skips exit handlers.
 */
#include "fuzz_input.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tavin::fuzz {
namespace {

std::string makeScratchDirectory() {
    std::string base = "/dev/shm";
    std::error_code error;
    if (!std::filesystem::is_directory(base, error)) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    }
    std::string pattern = base + "/tavin-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the scratch directory");
    return pattern;
}

// Never deleted, so the exit handler can still read it whatever order static objects are destroyed
// in.
std::string* scratch = nullptr;

void removeScratch() {
    if (scratch == nullptr) return;
    std::error_code error;
    std::filesystem::remove_all(*scratch, error);
}

}  // namespace

const std::string& scratchDirectory() {
    if (scratch == nullptr) {
        scratch = new std::string(makeScratchDirectory());
        std::atexit(removeScratch);
    }
    return *scratch;
}

void writeInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("cannot create the input file");
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    // fclose is tested first, so the file is closed even after a short write, and errors in
    // flushing buffered bytes are caught.
    if (std::fclose(file) != 0 || !written) fail("cannot write the input file");
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace tavin::fuzz
