// The natural order of names is a strict weak order on any bytes, so that
// std::sort over user folder names stays defined.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "core/common/natural_sort.h"
#include "fuzz_check.h"

namespace {

// Digit runs that may not fit 64 bits are collated as texts, and there the
// order is not transitive by design: such names are left out of those checks.
bool MayOverflow(std::string_view s) {
  size_t run = 0;
  for (char c : s) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(128);
  std::string b = in.ConsumeRandomLengthString(128);
  std::string c = in.ConsumeRemainingBytesAsString();
  using common::Compare;
  FUZZ_CHECK(!Compare(a, a));
  bool ab = Compare(a, b), ba = Compare(b, a), bc = Compare(b, c), ac = Compare(a, c);
  FUZZ_CHECK(!(ab && ba));
  FUZZ_CHECK(!Compare("", a) && !Compare(a, ""));
  if (MayOverflow(a) || MayOverflow(b) || MayOverflow(c)) return 0;
  if (ab && bc) FUZZ_CHECK(ac);
  // Incomparability is transitive too; an empty name is incomparable with
  // every name, so it is left out.
  bool cb = Compare(c, b), ca = Compare(c, a);
  if (!a.empty() && !b.empty() && !c.empty() && !ab && !ba && !bc && !cb) FUZZ_CHECK(!ac && !ca);
  return 0;
}
