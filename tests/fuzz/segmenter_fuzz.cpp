// Segments of any bytes, once and repeated into a long text: they follow each
// other without gap or overlap, cover the input, and each is either one byte
// that is not UTF-8 or whole code points.
#include <string>
#include <string_view>

#include "core/storage/search_index/code_point.h"
#include "core/storage/search_index/segmenter.h"
#include "fuzz_check.h"

namespace {

void Check(std::string_view text) {
  size_t at = 0;
  for (const auto& s : search_index::Segmenter::Process().Cut(text)) {
    FUZZ_CHECK(s.start == at);
    FUZZ_CHECK(s.start < s.end && s.end <= text.size());
    std::string_view seg = text.substr(s.start, s.end - s.start);
    size_t i = 0;
    while (i < seg.size()) {
      search_index::CodePoint cp = search_index::NextCodePoint(seg, i);
      FUZZ_CHECK(cp.c >= 0 || seg.size() == 1);
      i += cp.len;
    }
    FUZZ_CHECK(i == seg.size());
    at = s.end;
  }
  FUZZ_CHECK(at == text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzz::CheckGivenAndRepeated(data, size, Check);
  return 0;
}
