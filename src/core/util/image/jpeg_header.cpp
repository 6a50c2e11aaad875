// JPEG dimensions from the frame header, without decoding.
#include "core/util/image/jpeg_header.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/util/fileutil/fileutil.h"
#include "hubfmt/printf.h"
#include "hubutils/fd/unique_fd.h"

namespace image {
namespace jpeg {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;

constexpr unsigned char kMarkerStart = 0xFF, kSoi = 0xD8, kSof0 = 0xC0, kSof2 = 0xC2;

// Exactly out.size() bytes at `offset`: "EOF" when none are left, "unexpected
// EOF" when some but not all are, or the source's error.
Status ReadFull(const ReadAt& read, uint64_t offset, std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = read(offset + got, out.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error(got == 0 ? "EOF" : "unexpected EOF"));
    got += *n;
  }
  return {};
}

// A file read through a small window, so the walk's one- and two-byte reads
// cost no system call each.
class FileWindow {
 public:
  FileWindow(int fd, const std::string& path) : fd_(fd), path_(path) {}

  Result<size_t> operator()(uint64_t offset, std::span<unsigned char> out) {
    if (offset < start_ || offset + out.size() > start_ + length_) {
      ssize_t r;
      do {
        r = ::pread(fd_, window_.data(), window_.size(), static_cast<off_t>(offset));
      } while (r < 0 && errno == EINTR);
      if (r < 0) return Fail(fileutil::PathError("read", path_, errno));
      start_ = offset;
      length_ = static_cast<size_t>(r);
    }
    const size_t n = std::min(out.size(), static_cast<size_t>(start_ + length_ - offset));
    std::memcpy(out.data(), window_.data() + (offset - start_), n);
    return n;
  }

 private:
  int fd_;
  const std::string& path_;
  std::array<unsigned char, 4096> window_{};
  uint64_t start_ = 0;
  size_t length_ = 0;
};

}  // namespace

Result<PixelSize> WalkHeader(const ReadAt& read) {
  uint64_t at = 0;
  std::array<unsigned char, 5> b{};
  if (!ReadFull(read, at, std::span(b).first(2)) || b[0] != kMarkerStart || b[1] != kSoi) {
    return Fail(Error("not a valid JPEG file"));
  }
  at = 2;
  for (;;) {
    // The marker start FF, then the marker's code after any fill bytes FF.
    unsigned char marker = 0;
    for (bool first = true; first || marker == kMarkerStart; first = false) {
      if (auto r = ReadFull(read, at++, std::span(b).first(1)); !r) {
        return Fail(Error::Wrap(r.error(), "failed to read marker"));
      }
      marker = b[0];
      if (first && marker != kMarkerStart) return Fail(Error("invalid marker"));
    }
    if (auto r = ReadFull(read, at, std::span(b).first(2)); !r) {
      return Fail(Error::Wrap(r.error(), "failed to read segment length"));
    }
    at += 2;
    const unsigned length = (unsigned{b[0]} << 8) | b[1];
    if (marker == kSof0 || marker == kSof2) {
      if (auto r = ReadFull(read, at, b); !r) return Fail(Error::Wrap(r.error(), "failed to read dimensions"));
      return PixelSize{(b[3] << 8) | b[4], (b[1] << 8) | b[2]};
    }
    // The length counts its own two bytes; less would walk backwards.
    if (length < 2) {
      return Fail(Error(hubfmt::Sprintf("failed to skip segment: segment length %d is below 2", length)));
    }
    at += length - 2;
  }
}

ReadAt MemorySource(std::string_view bytes) {
  return [bytes](uint64_t offset, std::span<unsigned char> out) -> Result<size_t> {
    if (offset >= bytes.size()) return size_t{0};
    const size_t n = std::min<uint64_t>(out.size(), bytes.size() - offset);
    std::memcpy(out.data(), bytes.data() + offset, n);
    return n;
  };
}

}  // namespace jpeg

hubmodel::Result<PixelSize> GetJpegDimensionsByHeader(const std::string& path) {
  hubutils::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return hubmodel::Fail(hubmodel::Error::Wrap(fileutil::PathError("open", path, errno), "failed to open file"));
  }
  jpeg::FileWindow window(fd.Get(), path);
  return jpeg::WalkHeader(std::ref(window));
}

}  // namespace image
