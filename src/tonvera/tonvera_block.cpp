// PLACEHOLDER until the parameter block lands.
#include "tonvera/tonvera_block.h"
namespace tavin {
TonveraBlock buildTonveraBlock(std::uint16_t) { return TonveraBlock{{}, 0}; }
Status recordTonveraBlock(ExifBuilder&, std::uint16_t) { return kOk; }
}  // namespace tavin
