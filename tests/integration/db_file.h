#pragma once
// Direct reads and writes of the service's SQLite files, for checking what
// the process stored.

#include <string>

namespace itest {

// The first column of the first row of `sql` as text; "" when there is no row
// or the database cannot be read.
std::string QueryText(const std::string& path, const std::string& sql);

// Runs `sql`; false on any failure.
bool ExecSql(const std::string& path, const std::string& sql);

}  // namespace itest
