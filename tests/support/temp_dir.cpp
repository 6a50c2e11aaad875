/*
 * Creates a uniquely named directory and ties its removal to path_: a non-empty path means this
 * object owns a directory. Moves empty the source's path, so exactly one object removes it.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace testproc {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = (base && *base ? std::string(base) : std::string("/tmp")) + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X's in the string's own buffer, so tmpl holds the real name only
  // after this call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory " + tmpl);
  path_ = std::move(tmpl);
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check a self-move would delete the directory the object is meant to keep.
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::Remove() noexcept {
  if (path_.empty()) return;
  // remove_all unlinks symbolic links rather than descending through them.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace testproc
