#include "core/util/livp/livp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/common/data_paths.h"
#include "core/util/exif/exif.h"
#include "core/util/livp/unpack.h"
#include "hublog/log.h"
#include "hubtime/clock.h"

namespace livp {
namespace {

namespace fs = std::filesystem;
using hubmodel::Fail;
using hubmodel::Result;

Result<MemberInfo> ReadMember(const std::string& path) {
  auto e = exif::GetExIf(path);
  if (!e) return Fail(e.error());
  return MemberInfo{e->FileType, !e->ContentIdentifier.empty() ? e->ContentIdentifier : e->MediaGroupUUID};
}

// The regular files of `folder` in name order, members still being written
// left out; none when it is no folder or cannot be listed.
std::optional<std::vector<std::string>> ListMembers(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (it->symlink_status(ec).type() == fs::file_type::regular && !IsPartialName(name)) names.push_back(name);
  }
  if (ec) return std::nullopt;
  std::ranges::sort(names);
  return names;
}

// The pair an earlier unpacking left in `folder`; none when one is missing.
Result<std::optional<LivePhoto>> Reuse(const std::string& path, const std::string& folder) {
  auto names = ListMembers(folder);
  if (!names) return std::nullopt;
  LivePhoto live;
  live.FilePath = path;
  for (const std::string& name : *names) {
    const std::string member = folder + "/" + name;
    auto info = ReadMember(member);
    if (!info) return Fail(info.error());
    Choose(live, member, *info);
  }
  if (live.PhotoFilePath.empty() || live.VideoFilePath.empty()) return std::nullopt;
  return live;
}

// Sets the folder's access time to now, its modification time kept: the
// clean-up removes folders by their last access, which mounts with relatime
// (or noatime) barely move when a folder is only read.
void MarkUsed(const std::string& folder) {
  const auto since = hubtime::SystemNow().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  if (::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    hublog::Warnf("mark livp tmp dir used %s: %v", folder, std::error_code(errno, std::generic_category()).message());
  }
}

}  // namespace

const hubmodel::Error& ErrNotLivePhoto() {
  static const hubmodel::Error value("not live photo");
  return value;
}

Result<LivePhoto> ReadLivp(const std::string& path, const std::string& name) {
  const std::string folder = common::GetLivpTmpDir() + "/" + name;
  auto reused = Reuse(path, folder);
  if (!reused) return Fail(reused.error());
  if (*reused) {
    MarkUsed(folder);
    return std::move(**reused);
  }
  auto unpacked = Extract(path, folder);
  if (unpacked) MarkUsed(folder);
  return unpacked;
}

Result<LivePhoto> Extract(const std::string& path, const std::string& folder) { return Extract(path, folder, Caps{}); }

Result<LivePhoto> Extract(const std::string& path, const std::string& folder, const Caps& caps) {
  return Unpack(ZipSource{path, {}}, folder, caps, ReadMember);
}

}  // namespace livp
