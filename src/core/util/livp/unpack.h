#pragma once
// The unpacking behind livp::Extract with its two outside dependencies made
// explicit: where the ZIP bytes come from (a file or a buffer) and how a
// written member's type and identifier are read (ExifTool in the service,
// anything in tests and fuzzing).
//
// Thread-safe as far as `inspect` is.

#include <functional>
#include <string>
#include <string_view>

#include "core/util/livp/livp.h"
#include "hubmodel/error.h"

namespace livp {

// The ZIP to read: the file at `path`, or `bytes` when `path` is empty
// (the caller keeps them alive for the call).
struct ZipSource {
  std::string path;
  std::string_view bytes;
};

// What the metadata of one written member says.
struct MemberInfo {
  std::string FileType;           // lower case, as exif::ExIf::FileType
  std::string ContentIdentifier;  // empty: none
};
// Reads the member written at the given path; an error ends the unpacking
// with that error.
using Inspect = std::function<hubmodel::Result<MemberInfo>(const std::string& path)>;

// Takes the member at `path` as the picture of `live` when its metadata
// type is a photo type (common::PhotoExtensions), as the movie when it is
// "mov"; any other member is left out. A later one replaces an earlier one.
void Choose(LivePhoto& live, const std::string& path, const MemberInfo& info);

// Whether a member name may be written into the folder: not empty, not "."
// or "..", and free of "/", "\" and NUL.
bool IsMemberName(std::string_view name);

// Whether a folder entry is a member being written by an unpacking
// (its temporary name); the reuse path passes over them.
bool IsPartialName(std::string_view name);

// Extract's algorithm over `source`, with `inspect` in place of the
// metadata read: `LivePhoto::FilePath` is `source.path`. Errors as Extract.
hubmodel::Result<LivePhoto> Unpack(const ZipSource& source, const std::string& folder, const Caps& caps,
                                   const Inspect& inspect);

}  // namespace livp
