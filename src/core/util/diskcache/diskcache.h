#pragma once
// A cache of byte blobs kept as plain files, one per key, in the directory
// "<app.storage.data>/diskcache". An entry's modification time is the time it
// was stored; the idle clean-up (clearExpiredCacheFile) removes entries older
// than the expiry, and nothing else does, so entries survive restarts.
//
// Settings, read once by InitAfterConfigReady: `app.diskcache.enabled`
// (absent: off) and `app.diskcache.expire` (seconds; 0 or absent: 300).
//
// Thread safety: every function may be called from any thread. No lock is
// taken around entries: a Get racing a Set of the same key may see the old
// bytes, the new bytes or part of them, and of two racing Sets either wins.

#include <optional>
#include <string>
#include <string_view>

#include "hubmodel/error.h"

namespace diskcache {

// Start-up: reads the settings and, when the cache is enabled, makes its
// directory (createCacheDirIfAbsent). A directory that cannot be made throws
// hubmodel::Error "create img cache dir err: <reason>", which ends start-up;
// the cache then stays disabled. While disabled the expiry is 0.
void InitAfterConfigReady();

// A key is a plain file name: empty, ".", "..", or one holding "/" or a NUL
// would name a file outside the directory and is refused with an error, by
// Get and Set alike and whether or not the cache is enabled.

// The bytes stored under `key`. std::nullopt (no error) when the cache is
// disabled or holds no such entry; an empty entry is a hit with no bytes.
// Errors: a refused key, or an entry that exists but cannot be opened or read.
hubmodel::Result<std::optional<std::string>> Get(std::string_view key);

// Stores `bytes` under `key`, replacing any older entry (file mode 0666 less
// the umask). Does nothing and succeeds when the cache is disabled. Errors: a
// refused key, or a failure to open or write the entry (which may then hold
// part of the bytes).
hubmodel::Status Set(std::string_view key, std::string_view bytes);

// Removes every file under the directory (subdirectories included, which
// stay) whose age in whole seconds, hubtime::SystemNow() minus its
// modification time, is greater than the expiry, in name order. It never
// leaves the directory: no link is followed, and a link is an entry like a
// file, aged by its own modification time and removed as itself (what it
// points at is never touched). It does not look at the enabled flag.
// Failures are only logged: a walk error ("scan cache dir to expire error,
// ..." with the field "error"; a missing directory or an entry that cannot be
// examined is one) ends the walk, a failed removal ("remove cache file error,
// ...") does not. Never throws.
void clearExpiredCacheFile();

// Makes `dir` with its missing parents (mode 0755) when it does not exist.
// Success when something exists at `dir` already (its type is not checked);
// a lookup failure other than "does not exist", and a failure to make it,
// are returned.
hubmodel::Status createCacheDirIfAbsent(const std::string& dir);

}  // namespace diskcache
