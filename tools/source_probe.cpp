/*
 * Narrows a path down step by step: the file system says what kind of file it is, its first bytes
 * say which format, and examineTiff looks further into TIFF files alone. Each earlier exit brings
 * its own wording.
 */
#include "source_probe.h"

#include "image_format.h"
#include "plain_copy.h"
#include "system.h"

namespace tavin_convert {

namespace {

SourceReport found(SourceFinding finding, std::string detail) { return {finding, std::move(detail)}; }

}  // namespace

SourceReport probeSource(const std::string& path) {
    const FileKind kind = fileKind(path, true);
    // fileKind gives Missing for any failed stat, so the system's reason decides the text.
    if (kind == FileKind::Missing) return found(SourceFinding::Unreadable, lastSystemError());
    if (kind == FileKind::Directory) return found(SourceFinding::Unreadable, "a directory, not a file");
    // Opening a FIFO would wait for a writer.
    if (kind != FileKind::Regular) return found(SourceFinding::Unreadable, "not a regular file");
    const long long size = fileSize(path);
    const ImageFormat format = imageFormat(path);
    switch (format) {
    case ImageFormat::Unreadable: return found(SourceFinding::Unreadable, lastSystemError());
    case ImageFormat::Unknown:
        return found(SourceFinding::NotTiff, readsOtherInputs() ? "not a TIFF, PNM or PNG file" : "not a TIFF file");
    case ImageFormat::Png:
    case ImageFormat::Pnm: return found(SourceFinding::Unsupported, imageFormatText(format));
    case ImageFormat::Tiff:
    case ImageFormat::BigTiff:
        // fileSize gives -1 for a failure; cast unchanged, that would become a huge unsigned size.
        return examineTiff(path, format == ImageFormat::BigTiff, size < 0 ? 0 : static_cast<std::uint64_t>(size));
    }
    return {};
}

}  // namespace tavin_convert
