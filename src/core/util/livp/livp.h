#pragma once
// Live-photo containers: a ".livp" file is a ZIP holding a still picture and
// the QuickTime movie that belongs to it, both carrying one content
// identifier. The container is unpacked into a temporary folder of its own,
// an earlier unpacking still there is reused, and the two members are told
// apart by the file type their metadata reports.
//
// The container is outside input: only regular-file members with a plain
// name (no "/", "\" or NUL, not empty, "." or "..") are unpacked, each one
// opened inside the folder without following links, and the members are
// capped in size. Members are written under a temporary name and renamed, so
// two calls unpacking one container into one folder at once (no lock is
// taken) each see whole files.
//
// Thread-safe. Metadata is read through the ExifTool pool (exif::GetExIf).

#include <cstdint>
#include <string>

#include "hubmodel/error.h"

namespace livp {

struct LivePhoto {
  std::string FilePath;       // the container
  std::string PhotoFilePath;  // the unpacked picture
  std::string PhotoFileType;  // the picture's metadata file type ("heic", "jpeg")
  std::string VideoFilePath;  // the unpacked movie
};

// "not live photo": the container is not a usable live photo. Test with
// err.Is(ErrNotLivePhoto()).
const hubmodel::Error& ErrNotLivePhoto();

// Size limits of one unpacking, in bytes: `member` for each member, `total`
// for all members written together. A member that would pass either limit
// is removed and the unpacking answers ErrNotLivePhoto.
struct Caps {
  static constexpr uint64_t kDefault = uint64_t{2} << 30;  // 2 GiB
  uint64_t member = kDefault;
  uint64_t total = kDefault;
};

// The picture and movie of the container at `path`, from the folder
// "<common::GetLivpTmpDir()>/<name>" (`name`: one path component, the
// photo's UUID). When that folder holds a picture and a movie (regular files
// in name order, by their metadata type; a later picture replaces an
// earlier one) they are answered without opening the container and without
// checking identifiers; a metadata error of one of them is returned. Else
// (no folder, unreadable, a member missing) the container is unpacked there
// as Extract does. Whenever it answers a pair, the folder's access time is
// set to hubtime::SystemNow (its modification time kept, a link never
// followed): the clean-up removes folders unused for 10 minutes.
hubmodel::Result<LivePhoto> ReadLivp(const std::string& path, const std::string& name);

// Unpacks the container at `path` into `folder` (made with its parents,
// mode 0755, when the first member is written) and answers its picture and
// movie. Members are taken in archive order; the identifier of the member
// at the first position is the reference every later one must carry. It
// stops at the first pair found. Members unpacked but not chosen are
// removed on every way out. Errors: ErrNotLivePhoto for fewer than two
// entries, a member without identifier or with another one, no pair, or a
// member past the caps; the archive's error for a file that is no readable
// ZIP; file and metadata errors unchanged.
hubmodel::Result<LivePhoto> Extract(const std::string& path, const std::string& folder);
hubmodel::Result<LivePhoto> Extract(const std::string& path, const std::string& folder, const Caps& caps);

}  // namespace livp
