#pragma once
// The contract checks of the fuzz targets: a broken one prints what broke and
// aborts, which libFuzzer reports as a crash and saves the input for.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: contract broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

inline std::string_view Bytes(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs `check` on the input, and on a short input once more repeated to 8 KB,
// so that text parsers see long inputs without waiting for libFuzzer to grow
// them.
template <class Check>
void CheckGivenAndRepeated(const unsigned char* data, size_t size, Check check) {
  std::string_view text = Bytes(data, size);
  check(text);
  if (size > 0 && size < 256) {
    std::string long_text;
    while (long_text.size() < 8 * 1024) long_text += text;
    check(std::string_view(long_text));
  }
}

}  // namespace fuzz
