// Plain-words explanations of the library's statuses.
#pragma once

#include <cstdint>
#include <string>

namespace tavin_convert {

// The library call that returned the status.
enum class Step { Create, SetSource, SetBaseParameters, SetScene, Convert };

struct FailureContext {
    std::string input;
    // The name the library was asked to write.
    std::string libraryOutput;
    // The system reported a full volume during the call.
    bool noSpace = false;
    // The system reported that no more files could be opened.
    bool tooManyFiles = false;
    // With noSpace: the volume that has no inode left, where one was seen.
    bool outputVolumeOutOfInodes = false;
    bool workVolumeOutOfInodes = false;
    // Only the library's kind of input is converted (--strict, or a build
    // without other inputs): a refusal then says which kind that is.
    bool libraryKindOnly = true;
    // The input is worth looking at: not for the tool's own copy of a
    // source, which is of the library's kind by construction.
    bool probeInput = true;
};

extern const char* const kNoSpaceInWorkDir;

// The text with every control character written as an escape (\n, \t,
// \x1b, ...), so that a file name cannot break a message into lines or
// drive the terminal.
std::string escapeControlCharacters(const std::string& text);

// "what failed (status N)". The tool looks at the input itself to name the
// cause, but uses what it finds only where the status allows that cause, so
// the text never contradicts the library.
std::string describeFailure(Step step, std::uint16_t status, const FailureContext& context);

// "reason; not converted (status N)": an input the library refused with
// status that the tool read but does not turn into RGB either.
std::string describeUnconverted(const std::string& reason, std::uint16_t status);

}  // namespace tavin_convert
