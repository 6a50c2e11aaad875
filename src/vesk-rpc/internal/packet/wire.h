#pragma once
// Little-endian integers of the bus's packed wire layouts. The readers take
// the bytes at `at` and never look past `at + sizeof(T)`; callers check the
// length first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vrpcpacket {

template <class T>
void PutLe(std::string& out, T value) {
  auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

template <class T>
T GetLe(std::string_view bytes, size_t at) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return static_cast<T>(u);
}

}  // namespace vrpcpacket
