#pragma once
// A hash map keyed by text that is looked up by std::string_view without
// building a std::string. Header-only; the map's own thread-safety rules.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hubutils::strings {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace hubutils::strings
