// The JSON writer against nlohmann's dump with the replace handler, the form
// every answer of the API is written in.
#include "hubweb/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using hubweb::AppendJsonString;
using hubweb::JsonWriter;

// AppendJsonString adds to whatever the buffer holds, so it gets an empty one and the result is
// the quoted text alone.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string Dumped(std::string_view s) {
  // -1 asks for the compact form and false leaves non-ASCII text unescaped. With replace, invalid
  // UTF-8 turns into U+FFFD, where the default handler would throw.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonString, EscapesAndReplacesByHand) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A broken sequence gives one mark for as many bytes as could still have begun a character: F0
  // 9F 98 gives one, but ED A0 80 gives three, since A0 cannot follow ED. The literals are split
  // after \xFF and \xBA because a hex escape would swallow the next letter as a digit, and the
  // length 8 keeps the NUL from cutting its string short.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a \"q\" \\ /", R"("a \"q\" \\ /")"},
      {std::string("\b\f\n\r\t\0\x01\x1f", 8), R"("\b\f\n\r\t\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"人脸识别 \xF0\x9F\x98\x80", "\"人脸识别 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a" + fffd + "b\""},
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},              // overlong: two lone bytes
      {"\xE4\xBA", "\"" + fffd + "\""},                    // cut at the end: one
      {"\xE4\xBA" "a", "\"" + fffd + "a\""},               // cut before ASCII: the ASCII stays
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // past U+10FFFF
      {"\xF0\x9F\x98\n", "\"" + fffd + "\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << Dumped(c.in);
    EXPECT_EQ(Quoted(c.in), Dumped(c.in));
  }
}

// Every string of up to four bytes over the bytes where the rules change.
TEST(JsonString, SameAsNlohmannOnEveryShortStringOfBoundaryBytes) {
  const std::vector<unsigned char> bytes = {0x00, 0x08, 0x1f, 0x20, '"',  '\\', 'a',  0x7f, 0x80, 0x8f,
                                            0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                            0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  const size_t n = bytes.size();
  size_t differ = 0;
  std::string s;
  // The table holds 30 bytes, which gives 30 + 900 + 27000 + 810000 = 837930 strings. The count
  // grows with the fourth power of the table's size.
  for (size_t len = 1; len <= 4; ++len) {
    size_t count = 1;
    for (size_t k = 0; k < len; ++k) count *= n;
    for (size_t code = 0; code < count; ++code) {
      s.clear();
      // The digits of code in base n pick the bytes, lowest digit first. With n = 30, len = 2 and
      // code = 32 the digits are 2 and 1, giving 0x1f and then 0x08.
      for (size_t k = 0, rest = code; k < len; ++k, rest /= n) s += static_cast<char>(bytes[rest % n]);
      // The increment runs only when the texts differ, so differ counts them all, while just the
      // first five are reported in detail.
      if (Quoted(s) == Dumped(s) || ++differ > 5) continue;
      std::string hex;
      // The bytes are listed as decimal numbers.
      for (unsigned char c : s) hex += std::to_string(c) + " ";
      ADD_FAILURE() << "bytes " << hex << ": " << Quoted(s) << " vs " << Dumped(s);
    }
  }
  EXPECT_EQ(differ, 0u);
}

TEST(JsonWriter, WritesWhatADocumentDumps) {
  // Text already in the buffer must survive, and must not earn the first element a comma.
  std::string out = "prefix:";
  JsonWriter w(out);
  // The chain visits the places where a comma is due or must be absent: first elements, elements
  // after an empty container, and a key after a closed array.
  w.BeginObject()
      .Member("id", "t\"1")
      .Member("n", std::numeric_limits<int64_t>::min())
      .Member("m", -7)
      .Member("ok", true)
      .Member("no", false)
      .Key("list")
      .BeginArray()
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Int(std::numeric_limits<int64_t>::max())
      .EndArray()
      .Key("after")
      .BeginObject()
      .Member("k", "")
      .EndObject()
      .EndObject();
  // ordered_json keeps the order of insertion. Plain json sorts its keys, which would put "after"
  // first and not match the writer.
  nlohmann::ordered_json want = {{"id", "t\"1"},
                                 {"n", std::numeric_limits<int64_t>::min()},
                                 {"m", -7},
                                 {"ok", true},
                                 {"no", false},
                                 {"list", {nullptr, nlohmann::ordered_json::object(), nlohmann::ordered_json::array(),
                                           std::numeric_limits<int64_t>::max()}},
                                 {"after", {{"k", ""}}}};
  EXPECT_EQ(out, "prefix:" + want.dump());
}

}  // namespace
