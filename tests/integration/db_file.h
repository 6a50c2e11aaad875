#pragma once
// Direct reads and writes of the service's SQLite files, for checking what
// the process stored.

#include <string>

struct sqlite3;

namespace itest {

// The first column of the first row of `sql` as text; "" when there is no row
// or the database cannot be read.
std::string QueryText(const std::string& path, const std::string& sql);

// Runs `sql`; false on any failure.
bool ExecSql(const std::string& path, const std::string& sql);

// Holds the database's write lock (BEGIN IMMEDIATE) while it lives, so that
// the process's next write waits (up to its busy timeout) at a known point;
// its reads go on. Held() is false when the lock could not be taken.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& path);
  ~HeldWriteLock();  // rolls back and closes
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  bool Held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

}  // namespace itest
