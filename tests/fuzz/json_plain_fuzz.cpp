// The plain JSON reader against nlohmann's parser: whatever it reads is the
// very value (and number types) nlohmann gives; what it refuses nlohmann may
// still take.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.h"
#include "hubutils/jsondecode/plain_parse.h"

namespace {

using nlohmann::json;

bool Same(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !Same(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    // Bit for bit: -0.0 and 0.0 differ.
    const double x = a.get<double>(), y = b.get<double>();
    return std::signbit(x) == std::signbit(y) && x == y;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzz::Bytes(data, size);
  auto plain = hubutils::jsondecode::ParsePlain(text);
  if (!plain) return 0;
  json full = json::parse(text, nullptr, false);
  FUZZ_CHECK(!full.is_discarded());
  FUZZ_CHECK(Same(*plain, full));
  return 0;
}
