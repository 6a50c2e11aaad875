// File-name tokens of any bytes, once and repeated into a long text: offsets
// inside the input and in order, positions 1, 2, ..., no separator in a term.
#include <string>
#include <string_view>

#include "core/storage/search_index/analyzers.h"
#include "fuzz_check.h"

namespace {

void Check(std::string_view text) {
  size_t last_end = 0;
  int position = 0;
  for (const auto& t : search_index::FileNameTokenize(text)) {
    FUZZ_CHECK(t.start <= t.end && t.end <= text.size());
    FUZZ_CHECK(position == 0 || t.start >= last_end);
    FUZZ_CHECK(t.position == ++position);
    FUZZ_CHECK(!t.term.empty() && t.term.find_first_of("-._ ") == std::string::npos);
    last_end = t.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  fuzz::CheckGivenAndRepeated(data, size, Check);
  return 0;
}
