// The byte range of a "Range" header: whatever the text and the file size,
// a range given back lies inside the file, and a well-formed one is read as
// written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/service/download_service.h"
#include "fuzz_check.h"

namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void CheckContract(const std::string& header, int64_t size) {
  auto r = service::ParseRange(header, size);
  const bool prefixed = header.starts_with("bytes=");
  const size_t dashes = std::count(header.begin(), header.end(), '-');
  if (!prefixed || dashes > 1) FUZZ_CHECK(!r.has_value());
  if (!r) return;
  FUZZ_CHECK(prefixed && dashes <= 1);
  FUZZ_CHECK(0 <= r->first && r->first <= r->last && r->last <= size - 1);
  // Digits on both sides of the "-" are taken exactly as written.
  const std::string rest = header.substr(6);
  const size_t dash = rest.find('-');
  if (dash != std::string::npos) {
    const std::string a = rest.substr(0, dash), b = rest.substr(dash + 1);
    if (AllDigits(a) && a.size() < 19) FUZZ_CHECK(r->first == std::stoll(a));
    if (AllDigits(b) && b.size() < 19) FUZZ_CHECK(r->last == std::stoll(b));
    if (b.empty()) FUZZ_CHECK(r->last == size - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t fileSize = in.ConsumeIntegralInRange<int64_t>(-1, int64_t{1} << 42);
  const bool shaped = in.ConsumeBool();
  if (shaped) {
    // A range of two numbers near the file's ends: accepted exactly when it
    // lies in the file.
    const int64_t first = in.ConsumeIntegralInRange<int64_t>(0, fileSize + 2);
    const int64_t last = in.ConsumeIntegralInRange<int64_t>(0, fileSize + 2);
    const std::string header = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    auto r = service::ParseRange(header, fileSize);
    const bool inside = first <= last && last <= fileSize - 1;
    FUZZ_CHECK(r.has_value() == inside);
    if (r) FUZZ_CHECK(r->first == first && r->last == last);
    CheckContract(header, fileSize);
    return 0;
  }
  CheckContract(in.ConsumeRemainingBytesAsString(), fileSize);
  return 0;
}
