// The image library's thumbnail road over arbitrary files: the first byte
// picks the type (jpeg, png, gif), the second the size, the rest is the file.
// A success leaves a JPEG and reports the file's size; a failure is "not
// supported yet" or the file system's error, never a crash.
#include <unistd.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/common/errors.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "fuzz_check.h"

namespace {

const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() / ("thumb_library_fuzz." + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

// The service keeps no operation cache, so every resize compiles its vector
// code anew, and every pipeline wakes one worker per core for a few pixels:
// under the sanitizers that set-up cost most of each run. The plain C paths
// and one worker read the same bytes through the same loaders.
extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  // Read by the library when it starts, which is next.
  setenv("VIPS_NOVECTOR", "1", 1);
  FUZZ_CHECK(VIPS_INIT((*argv)[0]) == 0);
  vips_concurrency_set(1);
  // The decodes take the image-service permits: without a bus, one.
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "true");
  image::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kTypes[] = {"jpeg", "png", "gif"};
  const std::string type = kTypes[data[0] % 3];
  const int side = data[1];
  const std::string_view content = fuzz::Bytes(data + 2, size - 2);
  const std::string src = WorkDir() + "/in", dst = WorkDir() + "/out";
  {
    std::FILE* f = std::fopen(src.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), f) == content.size() || content.empty());
    std::fclose(f);
  }
  // Decoding costs what the header declares: a few hundred bytes can claim
  // tens of millions of pixels, which are decoded as a real picture of that
  // size would be, for seconds under the sanitizers. Such inputs teach the
  // fuzzer nothing about the parsers and only stop it on its time-out.
  if (VipsImage* head = vips_image_new_from_file(src.c_str(), nullptr)) {
    const double pixels = double(head->Xsize) * head->Ysize;
    g_object_unref(head);
    if (pixels > double(1 << 23)) return 0;
  } else {
    vips_error_clear();
  }
  std::filesystem::remove(dst);
  auto r = image::imagingThumbGenerator(src, dst, type, side);
  if (!r) {
    FUZZ_CHECK(r.error().Is(common::ErrNotSupportedYet()));
    return 0;
  }
  FUZZ_CHECK(r->OriginalWidth > 0 && r->OriginalHeight > 0);
  FUZZ_CHECK(r->OriginalSize == static_cast<int64_t>(content.size()));
  std::FILE* out = std::fopen(dst.c_str(), "rb");
  FUZZ_CHECK(out != nullptr);
  unsigned char head[2] = {0, 0};
  FUZZ_CHECK(std::fread(head, 1, 2, out) == 2);
  std::fclose(out);
  FUZZ_CHECK(head[0] == 0xFF && head[1] == 0xD8);
  return 0;
}
