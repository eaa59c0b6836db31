// A build without libtiff, libpng and libnetpbm (Windows): the tool passes
// every input to the library as it is, and names only what the first bytes
// of a refused one tell.
#include "plain_copy.h"
#include "source_probe.h"

namespace tavin_convert {

bool readsOtherInputs() { return false; }

const char* inputsHelp() {
    return "Inputs: uncompressed 8-bit RGB TIFF in strips, the kind the library takes; this\n"
           "build reads no other TIFFs, PNM or PNG.\n";
}

PlainCopy writePlainCopy(const std::string&, const std::string&) { return {}; }

unsigned imageCount(const std::string&) { return 1; }

SourceReport examineTiff(const std::string&, bool big, std::uint64_t) {
    if (big) return {SourceFinding::Unsupported, "a BigTIFF file"};
    return {};
}

}  // namespace tavin_convert
