#pragma once
// Size of a file on disk. Thread-safe.

#include <cstdint>
#include <string>

#include "hubmodel/error.h"

namespace common {

// The size in bytes by stat, following links; the stat error otherwise
// (fileutil::IsNotExist tells a missing file).
hubmodel::Result<int64_t> GetFileSize(const std::string& path);

}  // namespace common
