#pragma once
// MD5 digest of a file through the system's md5sum program.

#include <string>

#include "hubmodel/error.h"

namespace md5 {

// The file's digest: 32 lower-case hexadecimal digits, as printed by
// "md5sum <path>" (run without a shell; a path starting with "-" is still
// read as a path). An error when the program cannot start, ends with a
// non-zero status (a missing or unreadable file) or prints nothing; the
// error text carries what the program wrote on its standard error.
// Thread-safe; blocks until the program ends.
hubmodel::Result<std::string> Md5sum(const std::string& path);

}  // namespace md5
