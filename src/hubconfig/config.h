#pragma once
// The process-wide configuration registry: one tree of dotted keys, filled
// once at start from the compiled-in YAML files (the base file, then the
// active profile merged over it) and environment overrides of "infra." and
// "app." keys. Keys are case-insensitive. After Init the registry is only
// read, so lookups are safe from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hubconfig {

// Compiled-in files by name ("config.yaml", "config.%s.yaml").
using ResourceSet = std::map<std::string, std::string_view>;

// Fills the registry from `files` and the environment entries `environ`
// ("NAME=value"). On failure returns the reason and leaves the registry
// empty. The override lines (naming the key, never the value) go to `out`.
std::optional<std::string> Load(const ResourceSet& files, const std::vector<std::string>& environ,
                                std::string* override_report = nullptr);

// Load with the process environment; override lines go to standard output.
// A failure throws std::runtime_error (the start-up ends with status 2).
void Init(const ResourceSet& files);

// Typed lookups. An absent key reads as "", false, 0 or an empty list; a text
// that does not convert reads as the type's zero value.
std::string GetString(std::string_view key);
bool GetBool(std::string_view key);
int64_t GetInt(std::string_view key);
std::vector<std::string> GetStringList(std::string_view key);
// Names of the children of a section (empty for a leaf or an absent key).
std::vector<std::string> GetChildren(std::string_view key);
// Whether the key has a value (from a file or an override).
bool IsSet(std::string_view key);

// Sets one key to a text, as an override does. For tests and tools.
void SetForTest(std::string_view key, std::string value);
void ResetForTest();

// The conversions the lookups use, shared with the request-signature parser.
// Booleans: "1", "t", "T", "TRUE", "true", "True" are true.
bool ParseBool(std::string_view text);
// Integers with base detection: "0x" hexadecimal, "0o" or a leading "0"
// octal, "0b" binary, "_" between digits, an optional sign; a trailing "."
// followed only by zeros is dropped first ("12.00" is 12). Unreadable or out
// of range gives nullopt.
std::optional<int64_t> ParseInt(std::string_view text);

}  // namespace hubconfig
