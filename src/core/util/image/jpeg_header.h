#pragma once
// The JPEG header walk of GetJpegDimensionsByHeader over any positional byte
// source, so that the fuzz target and the tests need no files. Not for other
// callers: they use GetJpegDimensionsByHeader (image.h).

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/util/image/image.h"

namespace image::jpeg {

// Up to out.size() bytes at `offset` copied into `out`: how many (0 at the
// end of the source), or the source's error.
using ReadAt = std::function<hubmodel::Result<size_t>(uint64_t offset, std::span<unsigned char> out)>;

// The walk itself, with the errors of GetJpegDimensionsByHeader except the
// open error. Every step moves forward, so the walk ends at the source's end
// at the latest.
hubmodel::Result<PixelSize> WalkHeader(const ReadAt& read);

// A source over bytes in memory (which must outlive it).
ReadAt MemorySource(std::string_view bytes);

}  // namespace image::jpeg
