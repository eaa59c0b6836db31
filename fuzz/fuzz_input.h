// What the fuzz targets share: the cap on input size, a private scratch
// directory per process, and a way to stop loudly on a broken promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavin::fuzz {

// Larger inputs are skipped: the reader and the conversion work in time
// linear in the input, so bigger files only slow the search down.
constexpr std::size_t kMaxInputSize = 64 * 1024;

// A directory only this process uses, made on first use (on a memory file
// system when there is one) and removed with its contents at exit.
const std::string& scratchDirectory();

// Writes the bytes as the file at path.
void writeInput(const std::string& path, const std::uint8_t* data, std::size_t size);

// Prints what went wrong and aborts, so the fuzzer keeps the input.
[[noreturn]] void fail(const char* what);

}  // namespace tavin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
