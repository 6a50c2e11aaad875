#include "hubutils/cron/schedule.h"

#include <time.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "hubfmt/printf.h"
#include "hubtime/period.h"

namespace hubutils::cron {
namespace {

using hubmodel::Fail;
using hubmodel::Result;

struct Bounds {
  int min;
  int max;
  const char* const* names;  // names of min, min + 1, ...; null when none
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSecond{0, 59, nullptr};
constexpr Bounds kMinute{0, 59, nullptr};
constexpr Bounds kHour{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonth{1, 12, kMonthNames};
constexpr Bounds kDow{0, 6, kDayNames};

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A plain decimal number of at most 9 digits.
std::optional<int> Number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<int> Value(std::string_view s, const Bounds& b) {
  if (b.names) {
    const std::string lower = Lower(s);
    for (int i = 0; i <= b.max - b.min; ++i) {
      if (lower == b.names[i]) return b.min + i;
    }
  }
  std::optional<int> v = Number(s);
  if (!v) return Fail(hubmodel::Error(hubfmt::Sprintf("cannot read %q as a number", s)));
  if (*v < b.min || *v > b.max) {
    return Fail(hubmodel::Error(hubfmt::Sprintf("%d is outside %d-%d", *v, b.min, b.max)));
  }
  return *v;
}

struct Field {
  uint64_t bits = 0;
  bool star = false;  // "*" or "?" without a step
};

// One item of a list: "*", "?", "a", "a-b", each with an optional "/n".
Result<void> AddItem(std::string_view item, const Bounds& b, Field& f) {
  std::vector<std::string_view> stepped = SplitOn(item, '/');
  if (stepped.size() > 2) return Fail(hubmodel::Error(hubfmt::Sprintf("too many slashes in %q", item)));
  std::vector<std::string_view> range = SplitOn(stepped[0], '-');
  int lo, hi;
  bool wide = false;
  if (range.size() == 1 && (range[0] == "*" || range[0] == "?")) {
    lo = b.min;
    hi = b.max;
    wide = true;
  } else if (range.size() == 1 || range.size() == 2) {
    auto first = Value(range[0], b);
    if (!first) return Fail(first.error());
    lo = hi = *first;
    if (range.size() == 2) {
      auto last = Value(range[1], b);
      if (!last) return Fail(last.error());
      hi = *last;
    } else if (stepped.size() == 2) {
      hi = b.max;
    }
    if (lo > hi) return Fail(hubmodel::Error(hubfmt::Sprintf("range %q runs backwards", stepped[0])));
  } else {
    return Fail(hubmodel::Error(hubfmt::Sprintf("too many hyphens in %q", item)));
  }
  int step = 1;
  if (stepped.size() == 2) {
    std::optional<int> n = Number(stepped[1]);
    if (!n || *n < 1) return Fail(hubmodel::Error(hubfmt::Sprintf("step %q is not a positive number", stepped[1])));
    step = *n;
  }
  for (int v = lo; v <= hi; v += step) f.bits |= uint64_t{1} << v;
  if (wide && step == 1) f.star = true;
  return {};
}

Result<Field> ParseField(std::string_view text, const Bounds& b) {
  Field f;
  for (std::string_view item : SplitOn(text, ',')) {
    if (item.empty()) return Fail(hubmodel::Error(hubfmt::Sprintf("empty item in %q", text)));
    if (auto st = AddItem(item, b, f); !st) return Fail(st.error());
  }
  return f;
}

// A wall-clock date and time without a zone.
struct Civil {
  int year, month, day, hour, minute, second;
};

int DaysIn(int year, int month) {
  return static_cast<int>(static_cast<unsigned>(
      std::chrono::year_month_day_last(std::chrono::year(year), std::chrono::month_day_last(std::chrono::month(month)))
          .day()));
}

int Weekday(const Civil& c) {
  std::chrono::year_month_day ymd{std::chrono::year(c.year), std::chrono::month(c.month), std::chrono::day(c.day)};
  return static_cast<int>(std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding());
}

void NextDay(Civil& c) {
  c.hour = c.minute = c.second = 0;
  if (++c.day > DaysIn(c.year, c.month)) {
    c.day = 1;
    if (++c.month > 12) {
      c.month = 1;
      ++c.year;
    }
  }
}

void NextMonth(Civil& c) {
  c.day = 1;
  c.hour = c.minute = c.second = 0;
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}

void NextHour(Civil& c) {
  c.minute = c.second = 0;
  if (++c.hour > 23) NextDay(c);
}

void NextMinute(Civil& c) {
  c.second = 0;
  if (++c.minute > 59) NextHour(c);
}

void NextSecond(Civil& c) {
  if (++c.second > 59) NextMinute(c);
}

Civil ToCivil(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The earliest instant after `from` that reads as the local wall time `c`
// (a time that occurs twice has two); none when there is none.
std::optional<time_t> ToTimeAfter(const Civil& c, time_t from) {
  std::optional<time_t> best;
  for (int isdst : {0, 1}) {
    struct tm tm {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = isdst;
    time_t t = mktime(&tm);
    if (t == -1 || t <= from) continue;
    Civil back = ToCivil(t);
    if (back.year != c.year || back.month != c.month || back.day != c.day || back.hour != c.hour ||
        back.minute != c.minute || back.second != c.second) {
      continue;
    }
    if (!best || t < *best) best = t;
  }
  return best;
}

bool Has(const Field& f, int v) { return (f.bits >> v) & 1; }

class FieldSchedule final : public Schedule {
 public:
  FieldSchedule(Field second, Field minute, Field hour, Field dom, Field month, Field dow)
      : second_(second), minute_(minute), hour_(hour), dom_(dom), month_(month), dow_(dow) {}

  std::optional<TimePoint> Next(TimePoint after) const override {
    const time_t from = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(after));
    Civil c = ToCivil(from + 1);
    const int lastYear = c.year + 5;
    while (c.year <= lastYear) {
      if (!Has(month_, c.month)) {
        NextMonth(c);
      } else if (!DayMatches(c)) {
        NextDay(c);
      } else if (!Has(hour_, c.hour)) {
        NextHour(c);
      } else if (!Has(minute_, c.minute)) {
        NextMinute(c);
      } else if (!Has(second_, c.second)) {
        NextSecond(c);
      } else {
        if (std::optional<time_t> t = ToTimeAfter(c, from)) return std::chrono::system_clock::from_time_t(*t);
        NextSecond(c);
      }
    }
    return std::nullopt;
  }

 private:
  bool DayMatches(const Civil& c) const {
    const bool dom = Has(dom_, c.day);
    const bool dow = Has(dow_, Weekday(c));
    if (dom_.star || dow_.star) return dom && dow;
    return dom || dow;
  }

  Field second_, minute_, hour_, dom_, month_, dow_;
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::milliseconds period) : period_(period) {}
  std::optional<TimePoint> Next(TimePoint after) const override { return after + period_; }

 private:
  std::chrono::milliseconds period_;
};

// A duration such as "1h30m", "1.5s", "250ms"; none when unreadable.
std::optional<std::chrono::nanoseconds> Duration(std::string_view s) {
  struct Unit {
    std::string_view name;
    double ns;
  };
  // Longer names first, so "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1},    {"us", 1e3},  {"\xC2\xB5s", 1e3}, {"ms", 1e6},
                                    {"s", 1e9},   {"m", 60e9},  {"h", 3600e9}};
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    bool digits = false, dot = false;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || (s[n] == '.' && !dot))) {
      if (s[n] == '.') dot = true;
      else digits = true;
      ++n;
    }
    if (!digits) return std::nullopt;
    const double value = std::stod(std::string(s.substr(0, n)));
    s.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name) && (!unit || u.name.size() > unit->name.size())) unit = &u;
    }
    if (!unit) return std::nullopt;
    s.remove_prefix(unit->name.size());
    total += value * unit->ns;
  }
  if (!std::isfinite(total) || total > 9e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
};

hubmodel::Error SpecError(std::string_view spec, std::string_view why) {
  return hubmodel::Error(hubfmt::Sprintf("bad cron spec %q: %s", spec, why));
}

Result<std::shared_ptr<const Schedule>> ParseFields(std::string_view spec, std::string_view fields) {
  std::vector<std::string_view> words = Words(fields);
  if (words.size() != 6) {
    return Fail(SpecError(spec, hubfmt::Sprintf("want 6 fields (second to day of week), found %d", words.size())));
  }
  static constexpr const Bounds* kBounds[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
  std::array<Field, 6> f;
  for (size_t i = 0; i < 6; ++i) {
    auto field = ParseField(words[i], *kBounds[i]);
    if (!field) return Fail(SpecError(spec, field.error().Text()));
    f[i] = *field;
  }
  return std::make_shared<const FieldSchedule>(f[0], f[1], f[2], f[3], f[4], f[5]);
}

}  // namespace

Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec) {
  std::vector<std::string_view> words = Words(spec);
  if (words.empty()) return Fail(SpecError(spec, "empty"));
  if (!words[0].starts_with("@")) return ParseFields(spec, spec);
  if (words[0] == "@every") {
    if (words.size() != 2) return Fail(SpecError(spec, "@every takes one duration"));
    std::optional<std::chrono::nanoseconds> d = Duration(words[1]);
    if (!d) return Fail(SpecError(spec, hubfmt::Sprintf("cannot read the duration %q", words[1])));
    auto period = std::chrono::ceil<std::chrono::milliseconds>(*d);
    if (period <= std::chrono::milliseconds(0)) return Fail(SpecError(spec, "the duration must be positive"));
    return std::make_shared<const EverySchedule>(hubtime::Period("cron-every", period));
  }
  if (words.size() == 1) {
    for (const auto& [name, fields] : kDescriptors) {
      if (words[0] == name) return ParseFields(spec, fields);
    }
  }
  return Fail(SpecError(spec, hubfmt::Sprintf("unknown descriptor %q", words[0])));
}

}  // namespace hubutils::cron
