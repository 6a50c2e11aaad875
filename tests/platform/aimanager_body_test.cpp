// Request bodies of the AI-manager client: sorted keys at every depth and
// 32-bit floats in their shortest form, checked against bytes written by hand.
#include "inferclient/json_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The values start as 32-bit floats but nlohmann's json holds them as doubles, so 0.65f is kept as
// 0.6499999761581421; the body must go back to float precision to read 0.65. The same holds for
// the computed product, written 0.324.
TEST(AiManagerBody, SortedKeysAndShortestFloat32) {
  struct Case {
    json value;
    std::string text;
  } cases[] = {
      {json{{"srvName", "s"}, {"method", "m"}, {"body", {{"resolution", 2500}, {"image", "/a.jpg"}, {"confidence", 0.65f}}}},
       R"({"body":{"confidence":0.65,"image":"/a.jpg","resolution":2500},"method":"m","srvName":"s"})"},
      {json{{"eps", 0.36f}}, R"({"eps":0.36})"},
      {json{{"eps", 0.36f * 0.9f}}, R"({"eps":0.324})"},
      {json{{"eps", 1.0f}}, R"({"eps":1})"},
      {json{{"eps", -0.5f}}, R"({"eps":-0.5})"},
      {json{{"eps", 0.0f}}, R"({"eps":0})"},
      {json{{"eps", 1e-7f}}, R"({"eps":1e-7})"},
      {json{{"eps", 2.5e-6f}}, R"({"eps":0.0000025})"},
      {json{{"eps", 3.4e38f}}, R"({"eps":3.4e+38})"},
      {json(nullptr), "null"},
      {json{{"txt", "a \"dog\"\n\xff"}}, "{\"txt\":\"a \\\"dog\\\"\\n\xEF\xBF\xBD\"}"},
      {json{{"list", {3, 1.5f, "x", true}}}, R"({"list":[3,1.5,"x",true]})"},
  };
  // The notation changes with size: 1e-7 keeps its exponent while 2.5e-6 is written out as
  // 0.0000025. The lone byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD,
  // rather than as an error.
  for (const Case& c : cases) {
    auto text = aimanager::MarshalBody(c.value);
    ASSERT_TRUE(text) << c.text << ": " << text.error().Text();
    EXPECT_EQ(c.text, *text);
  }
}

TEST(AiManagerBody, NonFiniteFloatsAreAnError) {
  // The NaN sits one object down, so the check has to reach nested values too.
  auto nan = aimanager::MarshalBody(json{{"body", {{"eps", std::nanf("")}}}});
  ASSERT_FALSE(nan);
  EXPECT_EQ("json: unsupported value: NaN", nan.error().Text());
  EXPECT_FALSE(aimanager::MarshalBody(json{{"eps", std::numeric_limits<float>::infinity()}}));
}

}  // namespace
