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
};

// "what failed (status N)". The tool looks at the input itself to name the
// cause, but uses what it finds only where the status allows that cause, so
// the text never contradicts the library.
std::string describeFailure(Step step, std::uint16_t status, const FailureContext& context);

}  // namespace tavin_convert
