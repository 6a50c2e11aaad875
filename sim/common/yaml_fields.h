#pragma once
// Reading the simulators' YAML configurations strictly: unknown or repeated
// keys and wrong types are errors that name where they are, so a typo never
// silently leaves a fault or a user out of a test.
//
// Every function throws ConfigError; the loaders turn it into their error
// value.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim::yaml {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void Fail(const std::string& where, const std::string& what) {
  throw ConfigError(where + ": " + what);
}

// Fails unless `node` is a mapping whose keys are all in `known`, each once.
inline void CheckKeys(const YAML::Node& node, const std::string& where, std::initializer_list<std::string_view> known) {
  if (!node.IsMap()) Fail(where, "expected a mapping");
  std::vector<std::string> seen;
  for (const auto& item : node) {
    std::string key = item.first.as<std::string>();
    if (std::find(known.begin(), known.end(), key) == known.end()) Fail(where, "unknown key \"" + key + "\"");
    // The parser keeps the first of two equal keys; the later one is
    // nearly always the one meant.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) Fail(where, "key \"" + key + "\" given twice");
    seen.push_back(key);
  }
}

// The value under `key`; `fallback` when it is absent or null.
template <typename T>
T Get(const YAML::Node& node, const char* key, const std::string& where, T fallback) {
  YAML::Node value = node[key];
  if (!value || value.IsNull()) return fallback;
  try {
    return value.as<T>();
  } catch (const YAML::Exception&) {
    Fail(where + "." + key, "wrong type");
  }
}

template <typename T>
T Require(const YAML::Node& node, const char* key, const std::string& where) {
  if (!node[key] || node[key].IsNull()) Fail(where, std::string("missing \"") + key + "\"");
  return Get<T>(node, key, where, T{});
}

template <typename T>
std::vector<T> GetList(const YAML::Node& node, const char* key, const std::string& where, std::vector<T> fallback = {}) {
  YAML::Node value = node[key];
  if (!value || value.IsNull()) return fallback;
  if (!value.IsSequence()) Fail(where + "." + key, "expected a list");
  return Get<std::vector<T>>(node, key, where, {});
}

// Walks the entries of a list key, giving each its own error context.
template <typename F>
void ForEach(const YAML::Node& root, const char* key, F&& f) {
  YAML::Node list = root[key];
  if (!list || list.IsNull()) return;
  if (!list.IsSequence()) Fail(key, "expected a list");
  for (size_t i = 0; i < list.size(); ++i) f(list[i], std::string(key) + "[" + std::to_string(i) + "]");
}

// Reads the file at `path` and hands its root to `parse`; any ConfigError or
// YAML error becomes the error text, prefixed with the path.
template <typename Parse>
auto LoadFile(const std::string& path, Parse&& parse) -> std::expected<decltype(parse(YAML::Node())), std::string> {
  try {
    return parse(YAML::LoadFile(path));
  } catch (const ConfigError& e) {
    return std::unexpected(path + ": " + e.what());
  } catch (const YAML::Exception& e) {
    return std::unexpected(path + ": " + e.what());
  }
}

}  // namespace sim::yaml
