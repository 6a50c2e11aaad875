// The JPEG header walk over arbitrary bytes in memory: an error or a size,
// never a crash or an endless walk; a size only from bytes that start a JPEG
// and hold the frame header it reports.
#include <string_view>

#include "core/util/image/jpeg_header.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view bytes = fuzz::Bytes(data, size);
  auto r = image::jpeg::WalkHeader(image::jpeg::MemorySource(bytes));
  if (!r) {
    FUZZ_CHECK(!r.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(bytes.starts_with("\xFF\xD8"));
  FUZZ_CHECK(r->Width >= 0 && r->Width <= 0xFFFF && r->Height >= 0 && r->Height <= 0xFFFF);
  const char frame[] = {static_cast<char>(r->Height >> 8), static_cast<char>(r->Height & 0xFF),
                        static_cast<char>(r->Width >> 8), static_cast<char>(r->Width & 0xFF)};
  FUZZ_CHECK(bytes.find(std::string_view(frame, sizeof frame)) != std::string_view::npos);
  return 0;
}
