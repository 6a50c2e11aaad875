// Chinese-tokenizer tokens of any bytes, once and repeated into a long text:
// offsets inside the input and in order, positions rising, terms made of the
// letters and numbers of their segment only.
#include <unicode/uchar.h>

#include <string>
#include <string_view>

#include "core/storage/search_index/analyzers.h"
#include "core/storage/search_index/code_point.h"
#include "fuzz_check.h"

namespace {

void Check(std::string_view text) {
  size_t last_end = 0;
  int last_position = 0;
  for (const auto& t : search_index::CnTokenize(text)) {
    FUZZ_CHECK(t.start >= last_end && t.start < t.end && t.end <= text.size());
    FUZZ_CHECK(t.position > last_position);
    FUZZ_CHECK(!t.term.empty() && t.term.size() <= t.end - t.start);
    for (size_t i = 0; i < t.term.size();) {
      search_index::CodePoint cp = search_index::NextCodePoint(t.term, i);
      FUZZ_CHECK(cp.c >= 0 && (U_GET_GC_MASK(cp.c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0);
      i += cp.len;
    }
    last_end = t.end;
    last_position = t.position;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzz::CheckGivenAndRepeated(data, size, Check);
  return 0;
}
