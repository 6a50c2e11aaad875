#pragma once
// A temporary file of the image package, removed when the object goes unless
// it is gone already (renamed into place, for one). A failed removal is
// logged by fileutil::Remove and ignored. Not copyable; not shared between
// threads.

#include <filesystem>
#include <string>

#include "core/util/fileutil/fileutil.h"

namespace image {

class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    std::error_code ec;
    if (std::filesystem::symlink_status(path_, ec).type() != std::filesystem::file_type::not_found) {
      (void)fileutil::Remove(path_, "image temp");
    }
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace image
