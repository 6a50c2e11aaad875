// The file store answers from the real file system, showing each user only
// what the platform would: admins everything, others their own homes and the
// shares they own or are listed in.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "bus/services.h"

namespace sim::bus {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](unsigned char ch) { return ch >= '0' && ch <= '9'; });
}

constexpr int64_t kErrNoEntry = 2;
constexpr int64_t kErrAccess = 13;
constexpr int64_t kErrNotDir = 20;

CallResult NoEntry() { return Failed(kErrNoEntry, "no such file or directory"); }
CallResult Denied() { return Failed(kErrAccess, "permission denied"); }

// Lexical clean of an absolute path: collapses "//", drops ".", resolves
// ".." against the component before it. nullopt for a relative path, a NUL
// byte, or a ".." that would climb above "/".
std::optional<std::string> CleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool IsUnder(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// The volume number of a real path "/volN/...", 0 when it is on none.
int64_t VolumeOf(const std::string& path) {
  if (path.compare(0, 4, "/vol") != 0) return 0;
  size_t end = path.find('/', 4);
  std::string digits = path.substr(4, end == std::string::npos ? std::string::npos : end - 4);
  if (!AllDigits(digits)) return 0;
  return std::stoll(digits);
}

// A path as asked, after cleaning, and the real path it names: a share's
// platform path ("/vol01/team/x") stands for its folder.
struct Target {
  std::string shown;
  std::string real;
};

std::optional<Target> Resolve(const Config& c, std::string_view asked) {
  std::optional<std::string> clean = CleanPath(asked);
  if (!clean) return std::nullopt;
  for (const Share& s : c.shares) {
    std::string alias = "/" + s.path;
    if (IsUnder(*clean, alias)) return Target{*clean, s.dir + clean->substr(alias.size())};
  }
  return Target{*clean, *clean};
}

// The folders a user who is no admin may see, with everything under them.
std::vector<std::string> AllowedRoots(const Config& c, uint32_t uid) {
  std::vector<std::string> roots;
  for (int64_t vol : c.volumes) roots.push_back("/vol" + std::to_string(vol) + "/" + std::to_string(uid));
  for (const Share& s : c.shares) {
    if (s.owner == uid || std::find(s.users.begin(), s.users.end(), uid) != s.users.end()) roots.push_back(s.dir);
  }
  return roots;
}

bool UnderAny(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return IsUnder(path, r); });
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Checks that `uid` may reach the existing path `asked`: errno 13 when the
// rule or a symbolic link on the way takes it elsewhere, 2 when missing.
std::expected<Target, CallResult> Authorize(const Config& c, uint32_t uid, std::string_view asked) {
  std::optional<Target> t = Resolve(c, asked);
  if (!t) return std::unexpected(Denied());
  struct stat st;
  if (const User* user = c.FindUser(uid); user != nullptr && user->admin) {
    if (lstat(t->real.c_str(), &st) != 0) return std::unexpected(NoEntry());
    return *t;
  }
  std::vector<std::string> roots = AllowedRoots(c, uid);
  if (!UnderAny(t->real, roots)) return std::unexpected(Denied());
  if (c.access_judges == AccessJudges::kAsGiven) {
    if (lstat(t->real.c_str(), &st) != 0) return std::unexpected(NoEntry());
    return *t;
  }
  // A symbolic link on the way may lead out of the allowed folders: judge
  // where the path really goes, or for a missing path where its deepest
  // existing folder does, so not even existence leaks.
  std::vector<std::string> real_roots;
  for (const std::string& r : roots) real_roots.push_back(RealPath(r));
  std::string existing = t->real;
  bool missing = false;
  while (lstat(existing.c_str(), &st) != 0) {
    missing = true;
    existing = std::filesystem::path(existing).parent_path().string();
  }
  // Climbing above the allowed folder means the folder itself is missing.
  if (missing && !UnderAny(existing, roots)) return std::unexpected(NoEntry());
  if (!UnderAny(RealPath(existing), real_roots)) return std::unexpected(Denied());
  if (missing) return std::unexpected(NoEntry());
  return *t;
}

struct Times {
  int64_t mtim = 0;
  int64_t btim = 0;
};

// Birth time where the file system keeps one, else the modification time.
Times TimesOf(const std::string& path) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &sx) != 0) return {};
  Times t;
  t.mtim = sx.stx_mtime.tv_sec;
  t.btim = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : t.mtim;
  return t;
}

std::string UserName(const Config& c, uint32_t uid) {
  const User* u = c.FindUser(uid);
  return u == nullptr ? "" : u->name;
}

// Files made by the test harness belong to whoever ran it, so a file with
// no configured owner is shown as its home's or share's owner.
std::string OwnerName(const Config& c, const std::string& real, uid_t file_uid) {
  if (const User* u = c.FindUser(file_uid)) return u->name;
  for (const Share& s : c.shares) {
    if (IsUnder(real, s.dir)) return UserName(c, s.owner);
  }
  if (VolumeOf(real) != 0) {
    size_t start = real.find('/', 1);
    if (start != std::string::npos) {
      size_t end = real.find('/', start + 1);
      std::string id = real.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      if (AllDigits(id)) {
        return UserName(c, static_cast<uint32_t>(std::stoul(id)));
      }
    }
  }
  return "";
}

std::optional<uint32_t> UidParam(const json& params) {
  std::optional<int64_t> uid = IntParam(params, "uid");
  if (!uid || *uid < INT32_MIN || *uid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*uid);
}

CallResult GetFileList(const Config& c, const json& params) {
  std::optional<uint32_t> uid = UidParam(params);
  std::optional<std::string> path = StringParam(params, "path");
  if (!uid || !path) return Malformed("\"uid\" and \"path\" are required");
  std::string suffix = StringParam(params, "suffix").value_or("");
  auto target = Authorize(c, *uid, *path);
  if (!target) return target.error();
  std::error_code ec;
  if (!std::filesystem::is_directory(target->real, ec)) return Failed(kErrNotDir, "not a directory");

  struct Entry {
    std::string name;
    ordered_json record;
  };
  std::vector<Entry> entries;
  std::filesystem::directory_iterator it(target->real, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& item = *it;
    std::string name = item.path().filename().string();
    std::string real = item.path().string();
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) continue;
    bool dir = S_ISDIR(st.st_mode);
    if (name[0] == '.' || (dir && name[0] == '@')) continue;
    if (!suffix.empty() && (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)) {
      continue;
    }
    Times times = TimesOf(real);
    std::string shown = target->shown == "/" ? "/" + name : target->shown + "/" + name;
    entries.push_back({name,
                       {{"name", name},
                        {"volume", VolumeOf(real)},
                        {"path", shown},
                        {"uname", OwnerName(c, real, st.st_uid)},
                        {"size", dir ? 0 : static_cast<int64_t>(st.st_size)},
                        {"mtim", times.mtim},
                        {"btim", times.btim},
                        {"dir", dir ? 1 : 0},
                        {"sym", S_ISLNK(st.st_mode) ? 1 : 0}}});
  }
  if (ec) return Failed(kErrAccess, "permission denied");
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  ordered_json list = ordered_json::array();
  for (Entry& e : entries) list.push_back(std::move(e.record));
  return Succeed(std::move(list));
}

// The most specific access rule of `uid` for `type` over the real path, or
// nullptr when none names it.
const AccessRule* RuleFor(const Config& c, uint32_t uid, int64_t type, const std::string& real) {
  const AccessRule* best = nullptr;
  for (const AccessRule& r : c.access) {
    if (r.uid != uid || (r.types & type) == 0 || !IsUnder(real, r.path)) continue;
    if (best == nullptr || r.path.size() > best->path.size()) best = &r;
  }
  return best;
}

// Configured rules judge where the path really goes (through links, or for
// a missing path its deepest existing folder; with "access_judges:
// as-given" the path as written); without one the visibility rule of the
// listings decides.
CallResult AccessStat(const Config& c, const json& params) {
  std::optional<uint32_t> uid = UidParam(params);
  std::optional<std::string> file = StringParam(params, "file");
  std::optional<int64_t> type = IntParam(params, "type");
  if (!uid || !file || !type) return Malformed("\"uid\", \"file\" and \"type\" are required");
  std::optional<Target> t = Resolve(c, *file);
  if (!t) return Denied();
  std::string existing = t->real;
  struct stat st;
  bool missing = false;
  while (lstat(existing.c_str(), &st) != 0) {
    missing = true;
    existing = std::filesystem::path(existing).parent_path().string();
  }
  const std::string judged = c.access_judges == AccessJudges::kAsGiven ? existing : RealPath(existing);
  if (const AccessRule* rule = RuleFor(c, *uid, *type, judged)) {
    if (!rule->allow) return Denied();
    return missing ? NoEntry() : SucceedEmpty();
  }
  auto target = Authorize(c, *uid, *file);
  if (!target) return target.error();
  return SucceedEmpty();
}

CallResult OthersShare(const Config& c, const json& params) {
  std::optional<uint32_t> uid = UidParam(params);
  if (!uid) return Malformed("\"uid\" is required");
  ordered_json list = ordered_json::array();
  for (const Share& s : c.shares) {
    if (s.owner == *uid || std::find(s.users.begin(), s.users.end(), *uid) == s.users.end()) continue;
    Times t = TimesOf(s.dir);
    list.push_back({{"name", s.name},
                    {"uid", s.owner},
                    {"uname", UserName(c, s.owner)},
                    {"mtim", t.mtim},
                    {"btim", t.btim},
                    {"path", s.path}});
  }
  return Succeed(std::move(list));
}

CallResult Removables(const Config& c) {
  ordered_json list = ordered_json::array();
  for (const Removable& r : c.removables) {
    list.push_back({{"name", r.name}, {"path", r.path}, {"frsize", r.frsize}, {"fssize", r.fssize}});
  }
  return Succeed(std::move(list));
}

CallResult Favorites(const Config& c, const json& params) {
  std::optional<uint32_t> uid = UidParam(params);
  if (!uid) return Malformed("\"uid\" is required");
  ordered_json list = ordered_json::array();
  if (auto it = c.favorites.find(*uid); it != c.favorites.end()) {
    for (const Favorite& f : it->second) {
      Times t = TimesOf(f.path);
      list.push_back({{"name", f.name},
                      {"path", f.path.substr(1)},
                      {"btim", t.btim},
                      {"mtim", t.mtim},
                      {"volume", VolumeOf(f.path)},
                      {"dir", f.dir}});
    }
  }
  return Succeed(std::move(list));
}

int64_t BytesUnder(const std::string& dir) {
  std::error_code ec;
  int64_t total = 0;
  auto it = std::filesystem::recursive_directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec)) {
      std::uintmax_t size = it->file_size(size_ec);
      if (!size_ec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

std::optional<struct statvfs> StatFs(const std::string& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return fs;
}

CallResult UserQuota(const Config& c, const json& params) {
  std::optional<uint32_t> uid = UidParam(params);
  std::optional<std::string> folder = StringParam(params, "folder");
  if (!uid || !folder) return Malformed("\"uid\" and \"folder\" are required");
  std::optional<Target> t = Resolve(c, *folder);
  if (!t) return Denied();
  // The quota counts the user's home on the folder's volume, or on every
  // volume when the folder is on none.
  const auto quota = c.quota.find(*uid);
  const Quota* q = quota == c.quota.end() ? nullptr : &quota->second;
  int64_t vol = VolumeOf(t->real);
  int64_t used = 0;
  if (q != nullptr && q->used) {
    used = *q->used;
  } else {
    for (int64_t v : c.volumes) {
      if (vol == 0 || v == vol) used += BytesUnder("/vol" + std::to_string(v) + "/" + std::to_string(*uid));
    }
  }
  std::optional<struct statvfs> fs = StatFs(t->real);
  if (!fs) return NoEntry();
  int64_t free_bytes = static_cast<int64_t>(fs->f_bavail * fs->f_frsize);
  int64_t max = -1;
  if (q != nullptr) {
    max = q->max;
    free_bytes = q->free ? *q->free : std::max<int64_t>(0, std::min(free_bytes, max - used));
  }
  return Succeed({{"quotaCurr", used}, {"quotaMax", max}, {"diskFree", free_bytes}});
}

CallResult DiskUsage(const Config& c, const json& params) {
  std::optional<std::string> folder = StringParam(params, "folder");
  if (!folder) return Malformed("\"folder\" is required");
  std::optional<Target> t = Resolve(c, *folder);
  if (!t) return Denied();
  std::optional<struct statvfs> fs = StatFs(t->real);
  if (!fs) return NoEntry();
  auto bytes = [&](fsblkcnt_t blocks) { return static_cast<int64_t>(blocks * fs->f_frsize); };
  return Succeed({{"diskTotal", bytes(fs->f_blocks)},
                  {"diskUsed", bytes(fs->f_blocks - fs->f_bfree)},
                  {"diskAvailable", bytes(fs->f_bavail)}});
}

}  // namespace

CallResult HandleFilestor(const CallContext& ctx, const std::string& method, const json& params) {
  const Config& config = ctx.config;
  if (method == "getFileList") return GetFileList(config, params);
  if (method == "veskAccessStat") return AccessStat(config, params);
  if (method == "getOthersShare") return OthersShare(config, params);
  if (method == "getRemovables") return Removables(config);
  if (method == "getMyFavorites") return Favorites(config, params);
  if (method == "getUserQuota") return UserQuota(config, params);
  if (method == "getDiskUsage") return DiskUsage(config, params);
  return Failed(kErrUnknownMethod, "unknown method");
}

}  // namespace sim::bus
