#pragma once
// What the bench programs share: their --name=value flags, the median and
// percentiles of their rounds, and how they give up. Header-only; no state.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace benchkit {

// The text after "--<name>=" of the first such argument; `fallback` when
// there is none.
inline std::string TextFlag(int argc, char** argv, const char* name, std::string fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  }
  return fallback;
}

// The flag as a number; a value that is not one whole number ends the
// program with status 2.
inline double NumberFlag(int argc, char** argv, const char* name, double fallback) {
  const std::string text = TextFlag(argc, argv, name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0') {
    std::fprintf(stderr, "--%s=%s is not a number\n", name, text.c_str());
    std::exit(2);
  }
  return v;
}

// The flag as an integer; ends the program with status 2 unless it is one.
inline long IntFlag(int argc, char** argv, const char* name, long fallback) {
  const std::string text = TextFlag(argc, argv, name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0') {
    std::fprintf(stderr, "--%s=%s is not an integer\n", name, text.c_str());
    std::exit(2);
  }
  return v;
}

// The upper median; `v` must not be empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The value at fraction `p` (0 to 1) of the sorted rounds; `v` must not be
// empty.
inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

template <class Rep, class Period>
double Ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Ends a bench that cannot go on, with status 1.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace benchkit
