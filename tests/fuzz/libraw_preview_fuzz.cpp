// LibRaw's preview extraction over arbitrary files: a success is the
// preview's bytes, a failure one of the documented texts, never a crash.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/util/libraw/libraw.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static const std::string path =
      std::filesystem::temp_directory_path() / ("libraw_preview_fuzz." + std::to_string(getpid()) + ".dng");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size || size == 0);
  std::fclose(f);
  auto r = libraw::ExportEmbeddedImageBuffer(path);
  if (r) {
    FUZZ_CHECK(r->size() <= size);
    return 0;
  }
  const std::string& text = r.error().Text();
  FUZZ_CHECK(text.starts_with("open fail ") || text.starts_with("unpck fail ") ||
             text.starts_with("make mem thumb fail ") || text == "embedded image not jpeg" ||
             text.starts_with("read content fail: "));
  return 0;
}
