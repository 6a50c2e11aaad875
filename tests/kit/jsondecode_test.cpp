// The kit's strict JSON decoder: what a mismatch names, null list items under
// each policy, and the field types the platform records alone do not use.
#include "hubutils/jsondecode/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace decode_test {

namespace jd = hubutils::jsondecode;
using jd::Json;

// Both members keep their initial values when a key is absent, so decoding {} yields an empty list
// and false.
struct Box {
  std::vector<float> Corners;
  bool Shown = false;
};
struct Frame {
  // The optional keeps "no value" apart from zero: null or a missing key leaves it empty, while 0
  // is stored.
  std::optional<int64_t> Volume;
  std::vector<Box> Boxes;
};

// A box must be an object; a frame is strict about its null boxes.
void Value(const Json& j, Box& out) {
  // This check knows no key. For a bad list item the error ends up naming the list that holds it,
  // so {"boxes":[7]} reports "boxes"; at the top level, as with [], the key stays empty.
  jd::ExpectObject(j);
  jd::Field(j, "corners", out.Corners);
  jd::Field(j, "shown", out.Shown);
}
void Value(const Json& j, Frame& out) {
  jd::ExpectObject(j);
  jd::Field(j, "volume", out.Volume);
  // Under kStrict a null item is handed to the Box overload, where ExpectObject rejects it. The
  // default policy would turn it into a default Box instead.
  jd::Field(j, "boxes", out.Boxes, jd::NullItems::kStrict);
}

Frame Decode(const char* text) {
  Frame f;
  Value(Json::parse(text), f);
  return f;
}

TEST(JsonDecode, ReadsOptionalsFloatsAndBools) {
  Frame f = Decode(R"({"volume":0,"boxes":[{"corners":[0.1,null,2],"shown":true},{}]})");
  ASSERT_TRUE(f.Volume.has_value()) << "a present zero is a value";
  EXPECT_EQ(0, *f.Volume);
  ASSERT_EQ(2u, f.Boxes.size());
  EXPECT_EQ((std::vector<float>{0.1f, 0.0f, 2.0f}), f.Boxes[0].Corners) << "null items are zero by default";
  EXPECT_TRUE(f.Boxes[0].Shown);
  EXPECT_TRUE(f.Boxes[1].Corners.empty());
  EXPECT_FALSE(f.Boxes[1].Shown);

  Frame none = Decode(R"({"volume":null})");
  EXPECT_FALSE(none.Volume.has_value()) << "null leaves an optional empty";
  EXPECT_TRUE(none.Boxes.empty());
}

// The innermost key wins: a bad "shown" inside "boxes" is reported as "shown". The number
// 9223372036854775808 is 2^63, one above the largest int64_t, so it is refused for its size and
// not for its type.
TEST(JsonDecode, AMismatchNamesTheInnermostKeyAndTheWantedType) {
  struct Case {
    const char* text;
    std::string what, key, got;
    jd::Want want, item;
  } cases[] = {
      {R"({"boxes":[{"shown":1}]})", "expected a boolean, got number", "shown", "number", jd::Want::kBool,
       jd::Want::kObject},
      {R"({"boxes":[{"corners":["1"]}]})", "expected a number, got string", "corners", "string", jd::Want::kNumber,
       jd::Want::kObject},
      {R"({"boxes":[{"corners":{}}]})", "expected a list, got object", "corners", "object", jd::Want::kList,
       jd::Want::kNumber},
      {R"({"boxes":[null]})", "expected an object, got null", "boxes", "null", jd::Want::kObject, jd::Want::kObject},
      {R"({"boxes":[7]})", "expected an object, got number", "boxes", "number", jd::Want::kObject, jd::Want::kObject},
      {R"({"volume":true})", "expected an integer, got boolean", "volume", "boolean", jd::Want::kInteger,
       jd::Want::kObject},
      {R"({"volume":9223372036854775808})", "expected a smaller integer, got number", "volume", "number",
       jd::Want::kSmallerInteger, jd::Want::kObject},
      {R"([])", "expected an object, got array", "", "array", jd::Want::kObject, jd::Want::kObject},
  };
  for (const Case& c : cases) {
    try {
      Decode(c.text);
      ADD_FAILURE() << c.text << " decoded";
    } catch (const jd::DecodeError& e) {
      EXPECT_EQ(c.what, e.what()) << c.text;
      EXPECT_EQ(c.key, e.Key()) << c.text;
      EXPECT_EQ(c.got, e.Got()) << c.text;
      EXPECT_EQ(c.want, e.Wanted()) << c.text;
      // Item() is compared only when a list was wanted; in the other rows the item column merely
      // fills the struct.
      if (c.want == jd::Want::kList) {
        EXPECT_EQ(c.item, e.Item()) << c.text;
      }
    }
  }
}

TEST(JsonDecode, TheZeroPolicySkipsNullItemsTheStrictOneHandsThemOn) {
  std::vector<Box> boxes;
  // The null item keeps its place as a default Box, so the size is 2 and the second box stays at
  // index 1.
  jd::Field(Json::parse(R"({"b":[null,{"shown":true}]})"), "b", boxes);
  ASSERT_EQ(2u, boxes.size());
  EXPECT_FALSE(boxes[0].Shown);
  EXPECT_TRUE(boxes[1].Shown);

  std::vector<float> values;
  EXPECT_THROW(jd::Field(Json::parse(R"({"v":[1,null]})"), "v", values, jd::NullItems::kStrict), jd::DecodeError);
  std::vector<std::vector<int>> nested;
  EXPECT_THROW(jd::Field(Json::parse(R"({"v":[[1,null]]})"), "v", nested, jd::NullItems::kStrict), jd::DecodeError)
      << "the policy reaches nested lists";
  // With the default policy a null becomes the zero value of its own level: 0 inside the inner
  // list, an empty list in the outer one.
  jd::Field(Json::parse(R"({"v":[[1,null],null]})"), "v", nested);
  EXPECT_EQ((std::vector<std::vector<int>>{{1, 0}, {}}), nested);
}

}  // namespace decode_test
