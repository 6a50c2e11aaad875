#pragma once
// JSON text appended straight to a string, for large views whose keys come
// in a fixed order: no document is built on the way. Strings come out as
// nlohmann::json's dump(-1, ' ', false, error_handler_t::replace) writes them
// (the form of every answer of the API), so a view written here reads the
// same as one dumped from a document.
//
// Not thread-safe; one writer per text.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace hubweb {

// Appends `s` as a quoted JSON string: '"' and '\\' escaped, \b \f \n \r \t
// by name, the other bytes below 0x20 as \u00xx, valid UTF-8 (and 0x7f) as it
// is, and each maximal ill-formed subsequence as one U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's key; a value must follow.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Room for `bytes` more text, for a caller that knows about how much
  // follows.
  JsonWriter& Reserve(size_t bytes) {
    out_.reserve(out_.size() + bytes);
    return *this;
  }
  // A small part kept as a document, dumped in the API's form.
  JsonWriter& Value(const nlohmann::ordered_json& value);

  // Key and value together.
  JsonWriter& Member(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Member(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Member(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Member(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Member(std::string_view key, bool value) { return Key(key).Bool(value); }

 private:
  // The comma before a value or key that follows another in its container.
  void Separate() {
    if (comma_) out_ += ',';
    comma_ = false;
  }

  std::string& out_;
  bool comma_ = false;
};

}  // namespace hubweb
