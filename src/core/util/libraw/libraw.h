#pragma once
// The JPEG preview that raw camera files carry, read through LibRaw (the
// thread-safe build). At most one extraction per processor available to the
// process (or the process's parallelism, once set) runs at a time; the others
// wait for a permit, without a time-out.
//
// Thread-safe: each call has its own decoder handle.

#include <string>

#include "hubmodel/error.h"

namespace libraw {

// The embedded JPEG preview of the file at `path`, copied into memory (the
// caller owns the bytes). Errors, with LibRaw's result code where it has one:
// "open fail %d" (missing, unreadable or not a raw file LibRaw knows),
// "unpck fail %d" (no preview), "make mem thumb fail %d", "embedded image
// not jpeg" (the preview is a bitmap), "read content fail: %s". The decoder,
// its processed image and the permit are given back on every way out.
hubmodel::Result<std::string> ExportEmbeddedImageBuffer(const std::string& path);

// How many extractions may run at once: the processors available when the
// package first ran, until SetPermitCount.
int PermitCount();
// Caps the extractions that run at once at `count` (1 when below 1); those
// running go on.
void SetPermitCount(int count);

}  // namespace libraw
