// PLACEHOLDER until the stream writer lands.
#include "jpeg/jpeg_stream_writer.h"
namespace tavin {
struct JpegStreamWriter::State {};
JpegStreamWriter::JpegStreamWriter() = default;
JpegStreamWriter::~JpegStreamWriter() = default;
Status JpegStreamWriter::start(const char*, std::uint32_t, std::uint32_t, int, const Platform&) { return kJpegOrSystem; }
std::uint32_t JpegStreamWriter::writeRows(const std::uint8_t*, std::uint32_t, std::uint32_t) { return 0; }
int JpegStreamWriter::finish() { return 1; }
bool JpegStreamWriter::failed() const { return true; }
void JpegStreamWriter::abandon() {}
}  // namespace tavin
