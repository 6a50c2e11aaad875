// Percent-decoding of paths and query components, and query parsing.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "hubweb/url.h"

// Feeds the same raw bytes to percent-decoding, query parsing and the dot-dot check, and holds
// each to a property or to a simple recount made here.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzz::Bytes(data, size);

  // Escaping is the inverse of decoding both ways round.
  FUZZ_CHECK(hubweb::PathUnescape(hubweb::PathEscape(in)) == std::string(in));
  if (auto path = hubweb::PathUnescape(in)) {
    FUZZ_CHECK(path->size() <= in.size());
    FUZZ_CHECK(hubweb::PathUnescape(hubweb::PathEscape(*path)) == *path);
    // Whatever decodes as a path must decode as a query component too.
    FUZZ_CHECK(hubweb::QueryUnescape(in).has_value());
  }
  if (auto q = hubweb::QueryUnescape(in)) FUZZ_CHECK(q->size() <= in.size());

  hubweb::Values values = hubweb::ParseQuery(in);
  // Separators plus one is the upper limit: "a&b&c" allows 3 entries.
  size_t pairs = 1;
  for (char c : in) pairs += c == '&';
  FUZZ_CHECK(values.size() <= pairs);
  for (const auto& [key, value] : values) {
    const std::string* first = hubweb::FirstValue(values, key);
    FUZZ_CHECK(first != nullptr);
    FUZZ_CHECK(key.size() + value.size() <= in.size());
  }

  bool dotdot = false;
  // For "a/.." the segments start at 0 and 2; the second has no slash, so start becomes 5 and the
  // loop ends.
  for (size_t start = 0; start <= in.size();) {
    size_t slash = in.find('/', start);
    if (slash == std::string_view::npos) slash = in.size();
    dotdot = dotdot || in.substr(start, slash - start) == "..";
    start = slash + 1;
  }
  FUZZ_CHECK(hubweb::HasDotDotSegment(in) == dotdot);
  return 0;
}
