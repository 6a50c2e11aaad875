// Motion-photo kinds: an MP4 inside a picture, or a tail record naming the
// content identifier of a still-and-video pair.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "hubutils/fd/unique_fd.h"

namespace image {
namespace {

using hubmodel::Fail;
using hubmodel::Result;

constexpr std::string_view kFtyp = "ftyp";
constexpr std::string_view kBrandMp42 = "mp42", kBrandIsom = "isom";
// Boxes are looked for from this offset on.
constexpr size_t kScanFrom = 4;
constexpr size_t kBoxText = 8;  // "ftyp" and its brand
// Read in pieces, so a large picture never sits in memory whole.
constexpr size_t kScanChunk = 4 << 20;

constexpr size_t kTailBytes = 64;
constexpr std::string_view kTailStart("cameralbum!\0\0\0/", 15);
constexpr std::string_view kTailEnd("\xFF\xFF\xFF\xFF\x1B\x2A\x39\x48\x57\x66\x75\x84\x93\xA2\xB3", 15);

// The kind of the first "ftypmp42" or "ftypisom" in `bytes` (none: 0). A
// match must lie whole inside `bytes`.
int FirstBox(std::string_view bytes) {
  for (size_t p = 0; (p = bytes.find(kFtyp, p)) != std::string_view::npos; ++p) {
    if (p + kBoxText > bytes.size()) return kMotionNone;
    const std::string_view brand = bytes.substr(p + kFtyp.size(), kBoxText - kFtyp.size());
    if (brand == kBrandMp42) return kMotionMp42;
    if (brand == kBrandIsom) return kMotionIsom;
  }
  return kMotionNone;
}

// The whole-file scan: the first box from offset 4 on; 0 when there is none
// or the file cannot be read (the tail test then reports why).
int ScanForBox(const std::string& path) {
  hubutils::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return kMotionNone;
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Each piece starts with the last 7 bytes of the one before, so a box
  // across two pieces is still seen.
  constexpr size_t kCarry = kBoxText - 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(kScanChunk + kCarry);
  size_t kept = 0;
  off_t offset = kScanFrom;
  for (;;) {
    const ssize_t r = ::pread(fd.Get(), buffer.get() + kept, kScanChunk, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kMotionNone;
    offset += r;
    const size_t filled = kept + static_cast<size_t>(r);
    if (int kind = FirstBox(std::string_view(buffer.get(), filled)); kind != kMotionNone) return kind;
    kept = std::min(filled, kCarry);
    std::memmove(buffer.get(), buffer.get() + filled - kept, kept);
  }
}

Result<MotionPhoto> TailRecord(const std::string& path) {
  hubutils::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(fileutil::PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  const off_t from = std::max<off_t>(st.st_size - static_cast<off_t>(kTailBytes), 0);
  char tail[kTailBytes];
  size_t got = 0;
  while (got < sizeof tail) {
    const ssize_t r = ::pread(fd.Get(), tail + got, sizeof tail - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(fileutil::PathError("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  const std::string_view bytes(tail, got);
  const size_t start = bytes.find(kTailStart);
  if (start == std::string_view::npos) return MotionPhoto{};
  const size_t end = bytes.find(kTailEnd, start);
  if (end == std::string_view::npos) return MotionPhoto{};
  const size_t idFrom = start + kTailStart.size();
  const std::string_view identifier = bytes.substr(idFrom, end - idFrom);
  if (identifier == kFixedMotionIdentifier) return MotionPhoto{};
  return MotionPhoto{kMotionTail, std::string(identifier)};
}

}  // namespace

Result<MotionPhoto> CheckMotionPhotoType(const std::string& path, std::string_view fileType,
                                         std::string_view /*make*/) {
  if (fileType == "livp") return MotionPhoto{kMotionLivp, ""};
  const bool picture = fileType == "jpg" || fileType == "jpeg" || fileType == "heic";
  if (!picture && fileType != "mp4") return MotionPhoto{};
  if (picture) {
    if (int kind = ScanForBox(path); kind != kMotionNone) return MotionPhoto{kind, ""};
  }
  return TailRecord(path);
}

}  // namespace image
