// The copy of standard input that both systems' spoolStandardInput share:
// the first bytes are held until the header is whole and judged once, the
// rest goes straight through. The systems bring the reading, which a stop
// can end, and the writing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "system.h"

namespace tavin_convert {

enum class SpoolRead { Data, Ended, Stopped, Failed };

struct SpoolCopy {
    SpoolResult result = SpoolResult::Complete;
    // With Failed: the reading failed, not the writing.
    bool readFailed = false;
};

// read(into, room, &got) gives Data with got > 0 bytes, or Ended, Stopped or
// Failed; write(bytes, length) is false when the file does not take them.
template <typename Read, typename Write>
SpoolCopy copyJudgingHeader(std::size_t headerLength,
                            bool (*acceptHeader)(const unsigned char* header, std::size_t length), Read read,
                            Write write) {
    std::vector<char> buffer(std::max<std::size_t>(std::size_t{1} << 16, headerLength));
    // Bytes read and not yet written.
    std::size_t held = 0;
    bool judged = headerLength == 0;
    for (;;) {
        std::size_t got = 0;
        const SpoolRead step = read(buffer.data() + held, buffer.size() - held, &got);
        if (step == SpoolRead::Stopped) return {SpoolResult::Stopped, false};
        if (step == SpoolRead::Failed) return {SpoolResult::Failed, true};
        held += got;
        const bool ended = step == SpoolRead::Ended;
        bool refused = false;
        if (!judged && (held >= headerLength || ended)) {
            judged = true;
            refused = !acceptHeader(reinterpret_cast<const unsigned char*>(buffer.data()), std::min(held, headerLength));
        }
        if (judged || ended) {
            if (!write(buffer.data(), held)) return {SpoolResult::Failed, false};
            held = 0;
        }
        if (refused) return {SpoolResult::Refused, false};
        if (ended) return {SpoolResult::Complete, false};
    }
}

// Why a copy failed, while the system's last error still tells.
inline std::string spoolFailure(const std::string& path, bool readFailed) {
    return (readFailed ? "cannot read standard input: " : "cannot write '" + path + "': ") + lastSystemError();
}

}  // namespace tavin_convert
