// The live-photo unpacking over arbitrary ZIP bytes, with a member's type
// taken from its name and its identifier from its first bytes in place of
// ExifTool: whatever the container holds, only plain regular files within
// the caps land in the folder, nothing lands beside it, and an error is
// "not live photo" or the archive's own.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/common/file_types.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/livp/unpack.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

constexpr livp::Caps kCaps{.member = 64 * 1024, .total = 96 * 1024};

hubmodel::Result<livp::MemberInfo> FromName(const std::string& path) {
  std::string head(4, '\0');
  std::FILE* f = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  return livp::MemberInfo{fileutil::GetExtendType(path), head};
}

bool Inside(const std::string& folder, const std::string& path) {
  return path.starts_with(folder + "/") && livp::IsMemberName(path.substr(folder.size() + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static const std::string root =
      fs::temp_directory_path() / ("livp_reader_fuzz." + std::to_string(getpid()));
  static const std::string folder = root + "/folder";
  fs::remove_all(root);
  fs::create_directory(root);

  auto live = livp::Unpack(livp::ZipSource{"", fuzz::Bytes(data, size)}, folder, kCaps, FromName);
  if (live) {
    FUZZ_CHECK(Inside(folder, live->PhotoFilePath) && Inside(folder, live->VideoFilePath));
    FUZZ_CHECK(fileutil::GetExtendType(live->VideoFilePath) == "mov");
    FUZZ_CHECK(common::PhotoExtensions().contains(fileutil::GetExtendType(live->PhotoFilePath)));
  } else {
    const std::string& text = live.error().Text();
    FUZZ_CHECK(live.error().Is(livp::ErrNotLivePhoto()) || text.starts_with("zip <memory>: "));
  }

  for (const auto& e : fs::directory_iterator(root)) FUZZ_CHECK(e.path() == folder);
  if (!fs::exists(folder)) return 0;
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    FUZZ_CHECK(e.is_regular_file() && !e.is_symlink());
    FUZZ_CHECK(Inside(folder, e.path().string()) && !livp::IsPartialName(e.path().filename().string()));
    FUZZ_CHECK(e.file_size() <= kCaps.member);
    total += e.file_size();
  }
  FUZZ_CHECK(total <= kCaps.total);
  return 0;
}
