/*
 * Turns a failed library call into one line of text that ends in the status number. The step picks
 * the wording first, and a failed Convert goes on to a search for the cause: what the system
 * reported during the call, then what a look at the source finds, then the library's own meaning
 * of the status. The first cause that fits wins, so the order of the tests is part of the
 * behaviour. A finding about the source is used only if the status could result from it.
 */
#include "failure_text.h"

#include <initializer_list>

#include "common/status_text.h"
#include "source_probe.h"
#include "tavin/tavin.h"

namespace tavin_convert {

namespace {

const char* const kSupported = "only uncompressed 8-bit RGB TIFF in strips is supported";
const char* const kNoInodeForOutput = "no file can be created on the output's volume: it has no free inodes left";
const char* const kNoInodeInWorkDir =
    "no file can be created on the working directory's volume: it has no free inodes left";
const char* const kTooManyFiles =
    "a file could not be opened or created: Too many open files (run fewer jobs with -j, or raise the limit on "
    "open files)";

// The statuses the library can give for a source with this finding.
bool findingFits(SourceFinding finding, std::uint16_t status) {
    const auto among = [status](std::initializer_list<std::uint16_t> statuses) {
        for (const std::uint16_t s : statuses) {
            if (s == status) return true;
        }
        return false;
    };
    // There is no default label, so a compiler that checks enum switches can point out a finding
    // added without its statuses. The return after the switch covers a value outside the
    // enumerators.
    switch (finding) {
    case SourceFinding::Unreadable:
    case SourceFinding::NotTiff:
    case SourceFinding::Unsupported:
    case SourceFinding::DirectoryNotRead: return among({TAVIN_STATUS_FILE});
    case SourceFinding::UnsupportedLayout: return among({TAVIN_STATUS_FILE, TAVIN_STATUS_BAD_PATH});
    case SourceFinding::TooLarge: return among({TAVIN_STATUS_JPEG_OR_SYSTEM});
    case SourceFinding::ZeroSize: return among({TAVIN_STATUS_INVALID_ARGUMENT});
    case SourceFinding::Truncated: return among({TAVIN_STATUS_BAD_PATH});
    case SourceFinding::CutShort: return among({TAVIN_STATUS_FILE, TAVIN_STATUS_BAD_PATH});
    // A source with nothing wrong explains no status, so the caller goes on to its later
    // explanations.
    case SourceFinding::Plain: return false;
    }
    return false;
}

// The header's meaning of the status as a clause of a message: lower case,
// no full stop. Empty for a number the library never returns.
std::string meaningOf(std::uint16_t status) {
    const char* meaning = tavin::statusMeaning(status);
    // The empty text travels through describeConversion to describe, which replaces it with
    // "unexpected library status".
    if (meaning == nullptr) return {};
    std::string text(meaning);
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string withStatus(const std::string& text, std::uint16_t status) {
    return text + " (status " + std::to_string(status) + ")";
}

// Causes known from the context come before the probe, so the source is not opened when one of
// them already explains the status. The result can be empty, and the caller must handle that.
std::string describeConversion(std::uint16_t status, const FailureContext& context) {
    if (status == TAVIN_STATUS_BAD_PATH && context.libraryOutput.size() > TAVIN_MAX_PATH) {
        return "the output's directory name is too long: the library takes paths of at most " +
               std::to_string(TAVIN_MAX_PATH) + " characters";
    }
    // The JPEG library writes only the temporary files in the working
    // directory, so a full volume under it is that directory's.
    if (status == TAVIN_STATUS_JPEG_OR_SYSTEM && context.noSpace) return kNoSpaceInWorkDir;
    // These two apply to the file status; a full volume with the JPEG or system status has already
    // returned above. If both volumes are out of inodes, the output's is named.
    if (status == TAVIN_STATUS_FILE && context.outputVolumeOutOfInodes) return kNoInodeForOutput;
    if (status == TAVIN_STATUS_FILE && context.workVolumeOutOfInodes) return kNoInodeInWorkDir;
    // Running out of open files can surface under various statuses, so all but the out-of-memory
    // one are accepted here. It precedes the probe, which would have to open a file itself.
    if (context.tooManyFiles && status != TAVIN_STATUS_NO_MEMORY) return kTooManyFiles;
    const SourceReport report = context.probeInput ? probeSource(context.input) : SourceReport{};
    if (findingFits(report.finding, status)) {
        // The list of supported input is added only when the source was read and is of the wrong
        // kind. NotTiff with the file status gives the detail, "; " and kSupported;
        // UnsupportedLayout with the bad-path status gives the detail alone. An unreadable or
        // cut-short file would not be helped by that list.
        const bool unsupported = context.libraryKindOnly && status == TAVIN_STATUS_FILE &&
                                 report.finding != SourceFinding::Unreadable &&
                                 report.finding != SourceFinding::DirectoryNotRead &&
                                 report.finding != SourceFinding::CutShort;
        return unsupported ? report.detail + "; " + kSupported : report.detail;
    }
    // Of the invalid arguments, only the source's size reaches this call.
    if (status == TAVIN_STATUS_INVALID_ARGUMENT) return "the image has a zero width or height";
    return meaningOf(status);
}

std::string describe(Step step, std::uint16_t status, const FailureContext& context) {
    // Tested before the step, because a call out of order means the same whichever call it was.
    if (status == TAVIN_STATUS_BAD_STATE) return "internal error: library call out of order";
    switch (step) {
    case Step::Create:
        return "cannot start a conversion: out of memory";
    case Step::SetSource:
        if (status == TAVIN_STATUS_BAD_PATH) {
            // The length is tested before the probe, so an overlong path is reported as such and
            // not as a file that cannot be opened. A path of exactly TAVIN_MAX_PATH characters
            // passes this test.
            if (context.input.size() > TAVIN_MAX_PATH) {
                return "the path is longer than " + std::to_string(TAVIN_MAX_PATH) + " characters";
            }
            const SourceReport report = probeSource(context.input);
            if (report.finding == SourceFinding::Unreadable) return "cannot open: " + report.detail;
            return "the library cannot find the file";
        }
        return "out of memory";
    case Step::SetBaseParameters:
        if (status == TAVIN_STATUS_INVALID_ARGUMENT) return "the software name is too long";
        return "out of memory";
    case Step::SetScene:
        if (status == TAVIN_STATUS_INVALID_ARGUMENT) return "the scene or scene option is out of range";
        return "out of memory";
    case Step::Convert: {
        std::string text = describeConversion(status, context);
        // An empty text leaves the switch and ends in the fallback below.
        if (!text.empty()) return text;
        break;
    }
    }
    return "unexpected library status";
}

}  // namespace

// Defined outside the unnamed namespace because the header declares it extern; that declaration
// gives this const external linkage and lets describeConversion use it further up.
const char* const kNoSpaceInWorkDir = "no space left on the working directory's volume";

std::string escapeControlCharacters(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, the bytes of a UTF-8 name from 0x80 up are negative: they would
        // compare below 0x20 and be escaped, and the shift below would give a negative index.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += c;
            continue;
        }
        switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default: {
            const char* const hex = "0123456789abcdef";
            // Two digits are written for each byte, high half first: 0x7F gives 7 and 15, hence
            // \x7f.
            escaped += "\\x";
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xF];
        }
        }
    }
    return escaped;
}

std::string describeFailure(Step step, std::uint16_t status, const FailureContext& context) {
    return withStatus(describe(step, status, context), status);
}

// The reason is taken as given: neither the context nor the source is consulted here.
std::string describeUnconverted(const std::string& reason, std::uint16_t status) {
    return withStatus(reason + "; not converted", status);
}

}  // namespace tavin_convert
