/*
 * Keeps byte strings as plain files in one folder, one file per key, and removes them by age.
 * InitAfterConfigReady must run first, since until then the cache counts as disabled. Get, Set and
 * the expiry sweep each take a copy of the shared settings and then work on the files without
 * holding the lock. Get does not look at the age, so an entry is served until
 * clearExpiredCacheFile removes it.
 */
#include "core/util/diskcache/diskcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>

#include "core/common/common.h"
#include "core/util/fileutil/fileutil.h"
#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubutils/fd/unique_fd.h"

namespace diskcache {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using hubutils::fd::UniqueFd;

constexpr int64_t kDefaultExpireSeconds = 300;

// `dir` is filled in even when the cache is disabled, while `expire` then stays 0; the sweep uses
// both without looking at `enabled`.
struct State {
  bool enabled = false;
  std::string dir;
  int64_t expire = 0;  // seconds
};

std::mutex state_mu;
State state;

// Returns a copy, so the lock is never held during file access and one operation sees `dir` and
// `expire` from the same Store.
State Snapshot() {
  std::lock_guard lock(state_mu);
  return state;
}

void Store(State s) {
  std::lock_guard lock(state_mu);
  state = std::move(s);
}

Status CheckKey(std::string_view key) {
  // The explicit length 2 brings the NUL byte into the search set; without it the literal would
  // end at "/". A NUL must be refused because open stops there: a key of "a", NUL, "b" would reach
  // the file "a".
  if (key.empty() || key == "." || key == ".." || key.find_first_of(std::string_view("/\0", 2)) != key.npos) {
    return Fail(Error(hubfmt::Sprintf("invalid disk cache key %q: must be a plain file name", key)));
  }
  return {};
}

std::string EntryPath(const State& s, std::string_view key) { return hubfmt::Sprintf("%s/%s", s.dir, key); }

// Whole seconds from `mtime` to `now`, the fraction dropped. Computed wide so
// that no file time, however far off, overflows.
int64_t AgeSeconds(std::chrono::system_clock::time_point now, const struct timespec& mtime) {
  constexpr __int128 kNanosPerSecond = 1'000'000'000;
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 mtime_ns = static_cast<__int128>(mtime.tv_sec) * kNanosPerSecond + mtime.tv_nsec;
  // Division truncates toward zero: a file time of 700.2 s seen at 1000.9 s gives 300, and one
  // half a second in the future gives 0.
  const __int128 age = (now_ns - mtime_ns) / kNanosPerSecond;
  return static_cast<int64_t>(age);
}

}  // namespace

Status createCacheDirIfAbsent(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Only a missing path leads to creation; a failure such as denied access is reported as it is.
  if (errno != ENOENT) return Fail(fileutil::PathError("stat", dir, errno));
  // The trailing "/" makes `dir` itself the parent directory to be made.
  return fileutil::CreateDirIfNotExist(dir + "/");
}

void InitAfterConfigReady() {
  State s;
  s.enabled = hubconfig::GetBool("app.diskcache.enabled");
  s.dir = hubfmt::Sprintf("%s/diskcache", hubconfig::GetString("app.storage.data"));
  if (!s.enabled) {
    // Stored with `expire` at 0, so a sweep on a disabled cache removes leftover files once they
    // are a full second old.
    Store(std::move(s));
    return;
  }
  if (Status made = createCacheDirIfAbsent(s.dir); !made) {
    // The disabled state is stored before the throw, so if the caller carries on, Get finds
    // nothing and Set does nothing.
    s.enabled = false;
    Store(std::move(s));
    throw Error(hubfmt::Sprintf("create img cache dir err: %s", made.error()));
  }
  s.expire = hubconfig::GetInt("app.diskcache.expire");
  // Only 0 is replaced by the default. A negative value is kept and makes even a file written just
  // now count as expired.
  if (s.expire == 0) s.expire = kDefaultExpireSeconds;
  Store(std::move(s));
}

// nullopt means no entry or a disabled cache, while an empty file gives an empty string. The key
// is checked first, so a bad key is an error even when the cache is disabled.
Result<std::optional<std::string>> Get(std::string_view key) {
  if (Status ok = CheckKey(key); !ok) return Fail(ok.error());
  const State s = Snapshot();
  if (!s.enabled) return std::nullopt;
  const std::string path = EntryPath(s, key);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(fileutil::PathError("open", path, errno));
  }
  std::string bytes;
  struct stat st;
  // The size only saves reallocations; the loop reads until end of file whatever fstat reported,
  // and a failed fstat does no harm.
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileutil::PathError("read", path, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

Status Set(std::string_view key, std::string_view bytes) {
  if (Status ok = CheckKey(key); !ok) return ok;
  const State s = Snapshot();
  if (!s.enabled) return {};
  const std::string path = EntryPath(s, key);
  // An existing entry is emptied and rewritten under the same name, and the write gives it a new
  // modification time, from which the sweep counts its age.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return Fail(fileutil::PathError("open", path, errno));
  return fileutil::WriteAll(fd.Get(), bytes, path);
}

void clearExpiredCacheFile() {
  try {
    const State s = Snapshot();
    const auto now = hubtime::SystemNow();
    // No link is followed: a link in the cache is an entry like a file, and
    // removing it never touches what it points at.
    Status walked = fileutil::WalkNoFollow(
        s.dir, [&](const std::string& path, const struct stat* info, const Error* err) -> Status {
          // An error reported by the walk ends the sweep, whereas a failed removal below is only
          // logged and the next files still get their turn.
          if (err != nullptr) return Fail(*err);
          if (S_ISDIR(info->st_mode)) return {};
          // An age equal to the limit stays: with 300 s, a file goes once 301 whole seconds have
          // passed.
          if (AgeSeconds(now, info->st_mtim) <= s.expire) return {};
          if (Status removed = fileutil::Remove(path, "clearExpiredCacheFile"); !removed) {
            hublog::Errorf("remove cache file error, path: %s, err: %s", path, removed.error());
          } else {
            hublog::Infof("rm cache file, path: %s", path);
          }
          return {};
        });
    if (!walked) {
      hublog::WithError(walked.error().Text())
          .Errorf("scan cache dir to expire error, dir: %s, err: %s", s.dir, walked.error());
    }
  } catch (...) {
    if (auto err = common::ErrFromRecover(std::current_exception())) {
      hublog::Errorf("clear expired cache file err: %s", *err);
    }
  }
}

}  // namespace diskcache
