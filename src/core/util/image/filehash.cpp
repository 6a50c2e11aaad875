// File identity hash and modification time.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubutils/digest/sha256.h"
#include "hubutils/fd/unique_fd.h"

namespace image {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using Clock = std::chrono::system_clock;

constexpr size_t kBlock = 65536;

Clock::time_point ModTimeOf(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Exactly `n` bytes at `offset`, resuming after short reads and EINTR.
hubmodel::Status ReadExactly(int fd, char* out, size_t n, off_t offset, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(fileutil::PathError("read", path, errno));
    if (r == 0) return Fail(Error(hubfmt::Sprintf("Invalid read %v", got)));
    got += static_cast<size_t>(r);
  }
  return {};
}

// The words of `block` read as little-endian 64-bit numbers, added to `sum`
// with wrap-around.
uint64_t AddWords(uint64_t sum, const char* block) {
  for (size_t i = 0; i < kBlock; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, block + i, sizeof word);
    sum += le64toh(word);
  }
  return sum;
}

// Size plus the first and last 64 KiB read as little-endian 64-bit words,
// summed with wrap-around, in hex without leading zeros. The blocks overlap
// below 128 KiB; one block at a time gives the same sum.
Result<std::string> BlockDigest(int fd, int64_t size, const std::string& path) {
  if (size < static_cast<int64_t>(kBlock)) return Fail(Error("File is too small"));
  // On the stack: the allocator may hand a heap block this size back to the
  // system on every free, and the hash runs for every indexed file.
  char block[kBlock];
  uint64_t sum = static_cast<uint64_t>(size);
  for (off_t offset : {off_t{0}, static_cast<off_t>(size - static_cast<int64_t>(kBlock))}) {
    if (auto r = ReadExactly(fd, block, kBlock, offset, path); !r) return Fail(r.error());
    sum = AddWords(sum, block);
  }
  char text[16];
  return std::string(text, std::to_chars(text, text + sizeof text, sum, 16).ptr);
}

// The SHA-256 of everything the file gives until its end.
Result<std::string> ContentDigest(int fd, const std::string& path) {
  hubutils::digest::Sha256Hasher hasher;
  char buffer[kBlock];
  for (;;) {
    const ssize_t r = ::read(fd, buffer, kBlock);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(fileutil::PathError("read", path, errno));
    if (r == 0) return hasher.FinishHex();
    hasher.Update(std::string_view(buffer, static_cast<size_t>(r)));
  }
}

FileHashAndModTime HashAndModTime(const std::string& path) {
  if (path.empty()) return {Fail(Error("file path can not be empty")), std::nullopt};
  hubutils::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {Fail(fileutil::PathError("open", path, errno)), std::nullopt};
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return {Fail(fileutil::PathError("stat", path, errno)), std::nullopt};
  auto digest = st.st_size >= static_cast<off_t>(kBlock) ? BlockDigest(fd.Get(), st.st_size, path)
                                                         : ContentDigest(fd.Get(), path);
  if (!digest) return {Fail(digest.error()), ModTimeOf(st)};
  return {hubutils::digest::Sha256Hex(*digest), ModTimeOf(st)};
}

}  // namespace

FileHashAndModTime GetFileHashAndModTime(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  FileHashAndModTime out = HashAndModTime(path);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  hublog::Infof("calculate file hash cost(ms): %d", ms.count());
  return out;
}

Result<std::string> GetFileHash(const std::string& path) { return GetFileHashAndModTime(path).Hash; }

Result<Clock::time_point> GetModTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  return ModTimeOf(st);
}

}  // namespace image
