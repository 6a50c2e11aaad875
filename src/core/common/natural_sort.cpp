#include "core/common/natural_sort.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hublog/log.h"

namespace common {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> Runs(std::string_view s) {
  std::vector<std::string_view> runs;
  size_t start = 0;
  while (start < s.size()) {
    bool digits = IsDigit(s[start]);
    size_t end = start + 1;
    while (end < s.size() && IsDigit(s[end]) == digits) ++end;
    runs.push_back(s.substr(start, end - start));
    start = end;
  }
  return runs;
}

std::optional<int64_t> Number(std::string_view run) {
  if (run.empty() || !IsDigit(run[0])) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

// Const collator methods are safe from several threads; nothing changes it
// after it is made.
const icu::Collator* ChineseCollator() {
  static const std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale("zh"), status));
    if (U_FAILURE(status)) {
      hublog::Errorf("create zh collator error: %s", u_errorName(status));
      made.reset();
    }
    return made;
  }();
  return collator.get();
}

// The collation order of two runs (negative: `left` first); byte order when
// no collator could be made, so names still get a stable order.
int Collate(std::string_view left, std::string_view right) {
  const icu::Collator* collator = ChineseCollator();
  constexpr size_t kMaxPiece = INT32_MAX;
  if (collator == nullptr || left.size() > kMaxPiece || right.size() > kMaxPiece) return left.compare(right);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult result =
      collator->compareUTF8(icu::StringPiece(left.data(), static_cast<int32_t>(left.size())),
                            icu::StringPiece(right.data(), static_cast<int32_t>(right.size())), status);
  if (U_FAILURE(status)) return left.compare(right);
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

}  // namespace

bool Compare(std::string_view left, std::string_view right) {
  std::vector<std::string_view> a = Runs(left);
  std::vector<std::string_view> b = Runs(right);
  size_t shared = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < shared; ++i) {
    std::optional<int64_t> x = Number(a[i]);
    std::optional<int64_t> y = Number(b[i]);
    if (x && y) {
      if (*x != *y) return *x < *y;
      continue;
    }
    // Runs that collate equal though their bytes differ (ignorable
    // characters) go on too: stopping there would make equal names unequal
    // to a third one, and the order unfit for sorting.
    if (int order = Collate(a[i], b[i]); order != 0) return order < 0;
  }
  return !a.empty() && a.size() < b.size();
}

}  // namespace common
