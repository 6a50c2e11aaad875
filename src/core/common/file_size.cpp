/*
 * Reads a file's size with one stat call and, on failure, builds the error from errno and the
 * path.
 */
#include "core/common/file_size.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/util/fileutil/fileutil.h"

namespace common {

hubmodel::Result<int64_t> GetFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return hubmodel::Fail(fileutil::PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

}  // namespace common
