// LibRaw's preview extraction over arbitrary files: a success is the
// preview's bytes, read from inside the file; a failure one of the documented
// texts; never a crash.
#include <libraw/libraw.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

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
    // LibRaw puts an Exif header before a preview that has none; the rest is
    // read from the file, so its last bytes are the input's.
    constexpr size_t kAddedHeader = 5 * sizeof(ushort) + sizeof(tiff_hdr);
    FUZZ_CHECK(r->size() <= size + kAddedHeader);
    const size_t tail = std::min<size_t>(r->size(), 32);
    FUZZ_CHECK(tail == 0 || std::string_view(reinterpret_cast<const char*>(data), size)
                                    .find(std::string_view(*r).substr(r->size() - tail)) != std::string_view::npos);
    return 0;
  }
  const std::string& text = r.error().Text();
  FUZZ_CHECK(text.starts_with("open fail ") || text.starts_with("unpck fail ") ||
             text.starts_with("make mem thumb fail ") || text == "embedded image not jpeg" ||
             text.starts_with("read content fail: "));
  return 0;
}
