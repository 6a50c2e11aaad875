/*
 * Turns two environment variables into a cached set of overrides and answers period lookups from
 * it. A named value wins over the scale, and the scale over the real default. The cache sits
 * behind a shared mutex: lookups share the lock, while the first fill and a reload take it
 * exclusively.
 */
#include "hubtime/period.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace hubtime {
namespace {

// The transparent std::less<> lets Period look up a string_view without building a string.
struct Overrides {
  std::map<std::string, Duration, std::less<>> named;
  double scale = 1.0;
};

// Reads a number and its unit: "1.5s" gives 1500 ms, and a fraction of a millisecond is cut off,
// so "0.5" gives 0.
std::optional<Duration> ParseDuration(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double value = std::strtod(s.c_str(), &end);
  // The upper bound keeps the later conversion in range: even 1e12 minutes is 6e16 ms, which fits
  // a 64-bit count.
  if (end == s.c_str() || !std::isfinite(value) || value < 0 || value > 1e12) return std::nullopt;
  std::string_view unit(end);
  double ms;
  if (unit.empty() || unit == "ms") ms = value;
  else if (unit == "s") ms = value * 1000;
  else if (unit == "m") ms = value * 60000;
  else return std::nullopt;
  return Duration(static_cast<Duration::rep>(ms));
}

Overrides Read() {
  Overrides o;
  if (const char* s = std::getenv("VESK_PHOTOS_TIME_SCALE")) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end != s && std::isfinite(v) && v > 0) o.scale = v;
  }
  if (const char* p = std::getenv("VESK_PHOTOS_PERIODS")) {
    std::string_view rest(p);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto eq = item.find('=');
      // Malformed items are skipped and a repeated name takes its last valid value:
      // "a=50ms,b,a=2s" leaves only a, at 2000 ms. Names are not trimmed, so a space after a comma
      // becomes part of the name.
      if (eq == std::string_view::npos) continue;
      if (auto d = ParseDuration(item.substr(eq + 1))) o.named[std::string(item.substr(0, eq))] = *d;
    }
  }
  return o;
}

struct State {
  std::shared_mutex mu;
  std::optional<Overrides> current;
};

// Never destroyed: threads that run until the process ends (the inactivity
// monitor, pool workers) still ask for periods while exit runs destructors.
State& TheState() {
  static State* state = new State;
  return *state;
}

}  // namespace

Duration Period(std::string_view name, Duration real) {
  State& st = TheState();
  {
    std::shared_lock lock(st.mu);
    if (st.current) {
      // A named value is returned as it is, so unlike a scaled one it may be 0.
      if (auto it = st.current->named.find(name); it != st.current->named.end()) return it->second;
      if (st.current->scale == 1.0) return real;
      // With scale 0.01, 30000 ms becomes 300 ms, while 50 ms becomes 0.5, is cut to 0 and then
      // raised to 1 ms.
      auto scaled = Duration(static_cast<Duration::rep>(static_cast<double>(real.count()) * st.current->scale));
      return std::max(scaled, Duration(1));
    }
  }
  {
    std::unique_lock lock(st.mu);
    // Checked again because another thread may have filled it between the two locks; a shared lock
    // cannot be upgraded in place.
    if (!st.current) st.current = Read();
  }
  // Both locks are released by now, so the second pass can lock again, and it finds the overrides
  // set.
  return Period(name, real);
}

void ReloadForTest() {
  State& st = TheState();
  std::unique_lock lock(st.mu);
  st.current = Read();
}

std::string DurationText(Duration d) {
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  // Through the unsigned value, so the most negative count has a magnitude.
  uint64_t ms = d.count() < 0 ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  // 5400000 ms splits into 1 hour, 30 minutes and 0 seconds and prints as "1h30m0s".
  uint64_t hours = ms / 3600000, minutes = ms / 60000 % 60, seconds = ms / 1000 % 60, frac = ms % 1000;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (frac > 0) {
    // Adding 1000 keeps the leading zeros: 50 becomes "1050", then "050", and trimming leaves
    // "05", so 1050 ms prints as "1.05s". A non-zero digit remains to stop the trimming.
    std::string f = std::to_string(1000 + frac).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace hubtime
