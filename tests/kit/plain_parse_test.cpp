// The plain JSON reader: the same value as nlohmann's parser, number types
// included, or nothing (then the caller parses with nlohmann).
#include "hubutils/jsondecode/plain_parse.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using hubutils::jsondecode::Json;
using hubutils::jsondecode::ParsePlain;

TEST(PlainJson, ReadsWhatNlohmannReadsWithTheSameTypes) {
  for (const char* text : {
           R"({"code":0,"msg":"","data":{"embedding":[0.1,-0.25,1e-7,3E+2,-0.0]}})",
           R"([0,-0,1,-1,18446744073709551615,-9223372036854775808])",
           R"([18446744073709551616,-9223372036854775809,1.7976931348623157e308,4.9e-324])",
           " \t\r\n[ true , false , null , \"a b\x7f\" , { } , [ ] ]\n",
           R"({"a":1,"b":{"c":[{"d":"e"}]},"a":2})",  // the last of duplicate keys
           "7",
       }) {
    auto got = ParsePlain(text);
    ASSERT_TRUE(got) << text;
    const Json want = Json::parse(text);
    EXPECT_EQ(want.dump(), got->dump()) << text;
    std::function<void(const Json&, const Json&)> same_types = [&](const Json& a, const Json& b) {
      ASSERT_EQ(a.type(), b.type()) << text << ": " << a.dump();
      if (a.is_structured()) {
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) same_types(*ia, *ib);
      }
    };
    same_types(want, *got);
  }
}

TEST(PlainJson, LeavesEverythingElseToNlohmann) {
  std::string deep(65, '['), deep_ok(64, '[');
  deep += std::string(65, ']');
  deep_ok += std::string(64, ']');
  EXPECT_TRUE(ParsePlain(deep_ok)) << "64 levels are plain";
  for (const std::string& text : {
           deep,
           std::string(R"({"k":"a\"b"})"),     // an escape
           std::string("[\"\xc3\xa9\"]"),      // non-ASCII
           std::string("[\"a\tb\"]"),          // a control character
           std::string("[1e400]"),             // beyond double
           std::string("[1,]"), std::string("{\"a\":1,}"), std::string("[01]"), std::string("[1.]"),
           std::string("[.5]"), std::string("[-]"), std::string("[1e]"), std::string("[tru]"),
           std::string("{\"a\" 1}"), std::string("{1:2}"), std::string("[1] x"), std::string(""),
           std::string("[\"open"), std::string("\xef\xbb\xbf[1]"),  // a byte-order mark
       }) {
    EXPECT_FALSE(ParsePlain(text)) << text;
  }
}

// Emptied from the inside out, however deep: levels past the reader's limit
// are left to nlohmann's teardown, not recursed into.
TEST(PlainJson, DiscardEmptiesAValueOfAnyDepth) {
  Json nested = Json::parse(R"({"a":[1,[2,{"b":[3.5,"x"]}]],"c":"x","d":{}})");
  hubutils::jsondecode::Discard(nested);
  EXPECT_EQ(nested, Json::object());
  Json deep = Json::parse(std::string(100000, '[') + std::string(100000, ']'));
  hubutils::jsondecode::Discard(deep);
  EXPECT_EQ(deep, Json::array());
  Json scalar = "kept";
  hubutils::jsondecode::Discard(scalar);
  EXPECT_EQ(scalar, "kept");
}

}  // namespace
