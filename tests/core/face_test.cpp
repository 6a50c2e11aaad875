/*
 * Pins the results of the face helpers, the smart category table and the AI package list to fixed
 * values. Many tests run a local table of cases through a function and name the failing case in
 * the message. Box results are compared through one shared helper with a small tolerance, while
 * float texts are checked on writing, on a full round trip and on reading. For categories and
 * packages one test checks the table itself and another the lookup by name or by digest. The tests
 * share no mutable state, so their order does not matter.
 */
#include "core/common/face.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/common/ai_pkg.h"
#include "core/common/smart_category.h"

namespace common {
namespace {

// Both predicates are asked about each code, and no code here is expected to satisfy both. Code 0
// belongs to the abort group, while -1, 200 and 20601 belong to neither.
TEST(FaceCodeTest, SkipAndAbortCodes) {
  struct Case {
    int64_t code;
    bool skip;
    bool abort;
  };
  const Case cases[] = {
      {0, false, true},      {4004, true, false},   {-1, false, false},    {20101, true, false},
      {20402, true, false},  {4012, true, false},   {4033, true, false},   {20102, false, true},
      {20511, false, true},  {20704, false, true},  {20601, false, false}, {200, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldSkipFaceCode(c.code), c.skip) << c.code;
    EXPECT_EQ(ShouldBreakdownFaceCode(c.code), c.abort) << c.code;
  }
}

TEST(FaceCodeTest, PriorityListCoversEveryAbortCode) {
  // The set drops repeated codes, so equal sizes on the next line mean that no code is listed
  // twice.
  std::set<int64_t> seen(kFaceErrorPriority.begin(), kFaceErrorPriority.end());
  EXPECT_EQ(seen.size(), kFaceErrorPriority.size());
  for (int64_t code : kFaceErrorPriority)
    EXPECT_TRUE(ShouldSkipFaceCode(code) || ShouldBreakdownFaceCode(code)) << code;
  // A pass ended by an abort always has a code to report.
  for (int64_t code : kBreakdownFaceCodes) EXPECT_TRUE(seen.count(code)) << code;
  // The two ends fix the direction of the list: 20102, an abort code, comes first and 4012, a skip
  // code, comes last.
  EXPECT_EQ(kFaceErrorPriority.front(), 20102);
  EXPECT_EQ(kFaceErrorPriority.back(), 4012);
}

void ExpectBox(const BBox& got, const BBox& want) {
  // The tolerance absorbs rounding in results such as 1 - 0.3f. From 16 upwards neighbouring
  // floats lie further apart than 1e-6, so larger pixel coordinates must match exactly.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << "coordinate " << i;
}

TEST(FaceBoxTest, EnlargeKeepsTheCentreInsideThePicture) {
  // The box is 20 by 40 around (20, 30). Times 1.5 it is 30 by 60 around the same centre, which
  // gives x 5 to 35 and y 0 to 60.
  ExpectBox(EnlargeBoundingBox({10, 10, 30, 50}, 100, 100, 1.5f), {5, 0, 35, 60});
  // Doubling gives x 70 to 110 around centre 90. The right edge is cut at 100 and the left edge
  // stays at 70, so the box is clipped and not shifted.
  ExpectBox(EnlargeBoundingBox({80, 70, 100, 90}, 100, 100, 2), {70, 60, 100, 100});
  ExpectBox(EnlargeBoundingBox({0, 0, 640, 480}, 640, 480, 1.2f), {0, 0, 640, 480});
  ExpectBox(EnlargeBoundingBox({20, 20, 40, 40}, 100, 100, 0.5f), {25, 25, 35, 35});
}

// For 90 degrees a box {x1, y1, x2, y2} becomes {y1, 1-x2, y2, 1-x1}: {0.1, 0.2, 0.3, 0.4} turns
// into {0.2, 0.7, 0.4, 0.9}.
TEST(FaceBoxTest, RotateTurnsByQuarters) {
  const BBox box{0.1f, 0.2f, 0.3f, 0.4f};
  struct Case {
    int degrees;
    BBox want;
  };
  // Only whole quarters count: 89 turns nothing, 179 turns once, and 450 is five quarters, which
  // equals one. A negative angle such as -90 leaves the box as it is.
  const Case cases[] = {
      {90, {0.2f, 0.7f, 0.4f, 0.9f}},  {450, {0.2f, 0.7f, 0.4f, 0.9f}}, {180, {0.7f, 0.6f, 0.9f, 0.8f}},
      {270, {0.6f, 0.1f, 0.8f, 0.3f}}, {360, box},                      {0, box},
      {-90, box},                      {89, box},                       {179, {0.2f, 0.7f, 0.4f, 0.9f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    const BBox got = RotateRelatedBBox(box, c.degrees);
    ExpectBox(got, c.want);
    // Turning swaps which corner is the smaller one, so the result must be put back in order with
    // the minimum first.
    EXPECT_LE(got[0], got[2]);
    EXPECT_LE(got[1], got[3]);
  }
}

TEST(FaceBoxTest, RotateClampsIntoUnitRange) {
  ExpectBox(RotateRelatedBBox({-0.1f, 0.2f, 1.2f, 0.4f}, 0), {0, 0.2f, 1, 0.4f});
  // Turned without limits, y would run from 1 - 1.2 = -0.2 to 1 + 0.1 = 1.1, which is cut to 0 and
  // 1.
  ExpectBox(RotateRelatedBBox({-0.1f, 0.2f, 1.2f, 0.4f}, 90), {0.2f, 0, 0.4f, 1});
  // This box is symmetric about the centre, so a half turn would not change it and the case checks
  // the clamping alone.
  ExpectBox(RotateRelatedBBox({-0.5f, -0.5f, 1.5f, 1.5f}, -180), {0, 0, 1, 1});
}

TEST(FaceFloatTextTest, ShortestPlainDecimal) {
  struct Case {
    std::vector<float> values;
    const char* text;
  };
  // The digits are the fewest that still identify the float: 0.1f is stored as roughly
  // 0.10000000149 but written as 0.1. Very large and very small values are filled up with zeros
  // and get no exponent, and an empty list gives an empty text.
  const Case cases[] = {
      {{}, ""},
      {{0.1f, 0.2f, 0.3f, 0.4f}, "0.1,0.2,0.3,0.4"},
      {{20, -3.5f, 0, 1}, "20,-3.5,0,1"},
      {{1e-5f}, "0.00001"},
      {{-1.25e-7f}, "-0.000000125"},
      {{1e20f}, "100000000000000000000"},
      {{1.5e10f}, "15000000000"},
      {{123456.79f}, "123456.79"},
      {{3.4028235e38f}, "340282350000000000000000000000000000000"},
      {{1e-45f}, "0.000000000000000000000000000000000000000000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertFloatSlice2Str(c.values), c.text);
}

TEST(FaceFloatTextTest, TextsReadBackToTheSameFloats) {
  // The fixed seed yields the same sequence on each run, so a failing index can be reproduced.
  std::mt19937 rng(7);
  std::vector<float> values;
  while (values.size() < 5000) {
    // Random bit patterns spread over all exponents, including subnormal values, which a uniform
    // range of numbers would hardly reach.
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (std::isfinite(f)) values.push_back(f);
  }
  const std::string text = ConvertFloatSlice2Str(values);
  EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
  const std::vector<float> back = ConvertStr2FloatSlice(text);
  ASSERT_EQ(back.size(), values.size());
  // The bits are compared because == would take -0.0 and 0.0 as equal.
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(values[i])) << i;
}

TEST(FaceFloatTextTest, ReadingLeavesOutPartsThatAreNoNumbers) {
  struct Case {
    const char* text;
    std::vector<float> want;
  };
  // A part counts only if it is a number from end to end: " 0.2" and "2x" are dropped, and so is
  // 1e99, which no float can hold. Brackets around the list are ignored. Dropped parts leave no
  // gap, so the result can be shorter than the list in the text.
  const Case cases[] = {
      {"[0.1,0.2]", {0.1f, 0.2f}},
      {"0.1, 0.2", {0.1f}},
      {"[[1,2]]", {1, 2}},
      {"1,,abc,2x,3", {1, 3}},
      {"-1.5,+2,+-1,+", {-1.5f, 2}},
      {" 1,2 ", {}},
      {"[", {}},
      {"", {}},
      {"[]", {}},
      {"1e3,0.5", {1000, 0.5f}},
      {"1e99", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertStr2FloatSlice(c.text), c.want) << '"' << c.text << '"';
}

TEST(SmartCategoryTest, TableHasBothGroupsInOrder) {
  const auto& table = SmartCategories();
  // Stops here on a wrong size, because the checks below index up to 161.
  ASSERT_EQ(table.size(), 162u);
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].MainName, i < 124 ? "scene" : "information") << i;
  EXPECT_EQ(table[0].Name, "湖泊");
  EXPECT_EQ(table[18].Name, "夜景");
  EXPECT_EQ(table[55].Name, "船");
  EXPECT_EQ(table[123].Name, "钓鱼");
  EXPECT_EQ(table[124].Name, "聊天记录");
  EXPECT_EQ(table[131].Name, "草稿");
  EXPECT_EQ(table[161].Name, "身份证");

  // Tracks the maximum so that the upper bound of 1.29 is known to be reached and not merely
  // respected.
  float largest1024 = 0;
  for (const SmartCategory& c : table) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.DisplayMinCnt, c.Name == "身份证" ? 5 : 0);
    EXPECT_GE(c.SearchDistance768, 1.21f);
    EXPECT_LE(c.SearchDistance768, 1.25f);
    EXPECT_GE(c.SearchDistance1024, 1.21f);
    EXPECT_LE(c.SearchDistance1024, 1.29f);
    largest1024 = std::max(largest1024, c.SearchDistance1024);
  }
  EXPECT_EQ(largest1024, 1.29f);
}

TEST(SmartCategoryTest, MapFindsEveryNameExactly) {
  const auto& byName = SmartCategoryMap();
  // A name used twice would collapse into one map entry and make the map smaller than the table.
  EXPECT_EQ(byName.size(), SmartCategories().size());  // names are unique

  struct Row {
    const char* name;
    const char* group;
    int minCnt;
    float d768;
    float d1024;
  };
  const Row telling[] = {
      {"湖泊", "scene", 0, 1.24f, 1.28f},          {"船", "scene", 0, 1.24f, 1.29f},
      {"夜景", "scene", 0, 1.225f, 1.26f},         {"草稿", "information", 0, 1.235f, 1.245f},
      {"身份证", "information", 5, 1.21f, 1.21f},
  };
  for (const Row& r : telling) {
    const SmartCategory* c = FindSmartCategory(r.name);
    ASSERT_NE(c, nullptr) << r.name;
    EXPECT_EQ(c->Name, r.name);
    EXPECT_EQ(c->MainName, r.group);
    EXPECT_EQ(c->DisplayMinCnt, r.minCnt);
    EXPECT_EQ(c->SearchDistance768, r.d768);
    EXPECT_EQ(c->SearchDistance1024, r.d1024);
  }
  for (const char* name : {"PPT", "酒吧KTV", "聚会聚餐", "登山徒步"}) EXPECT_NE(FindSmartCategory(name), nullptr) << name;
  // Matching is exact: case, a trailing space and a part of a longer name such as 酒吧KTV all make
  // the lookup fail.
  for (const char* name : {"ppt", "酒吧", "KTV", "不存在", "", "湖泊 "}) EXPECT_EQ(FindSmartCategory(name), nullptr) << name;
}

TEST(AIPkgTest, FourPackagesInOrder) {
  const auto pkgs = AIPkgs();
  ASSERT_EQ(pkgs.size(), 4u);
  const char* names[] = {"General", "GeneralV1.0.1", "Medium", "Large"};
  const char* types[] = {"face", "face", "img-txt-rec", "img-txt-rec"};
  std::set<std::string_view> digests;
  for (size_t i = 0; i < pkgs.size(); ++i) {
    EXPECT_EQ(pkgs[i].ModelName, names[i]);
    EXPECT_EQ(pkgs[i].ModelType, types[i]);
    // The stored digest must be 32 lower-case hex digits.
    ASSERT_EQ(pkgs[i].MD5.size(), 32u);
    EXPECT_EQ(pkgs[i].MD5.find_first_not_of("0123456789abcdef"), std::string_view::npos) << pkgs[i].MD5;
    digests.insert(pkgs[i].MD5);
  }
  EXPECT_EQ(digests.size(), 4u);
}

TEST(AIPkgTest, LookupByDigestIgnoresCase) {
  for (const AIPkg& pkg : AIPkgs()) {
    // Upper-casing happens in a separate string, so the table entry is left alone.
    std::string upper(pkg.MD5);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
    for (const std::string& digest : {std::string(pkg.MD5), upper}) {
      auto found = FindAIPkgByMD5(digest);
      ASSERT_TRUE(found) << digest;
      EXPECT_EQ(found->ModelName, pkg.ModelName);
    }
  }
  const std::string general(kAIPkgGeneralMD5);
  // A well-formed digest, the MD5 of empty input, that belongs to none of the packages. The lines
  // after it try an empty digest, one digit too few and one too many.
  EXPECT_FALSE(FindAIPkgByMD5("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(FindAIPkgByMD5(""));
  EXPECT_FALSE(FindAIPkgByMD5(general.substr(0, 31)));
  EXPECT_FALSE(FindAIPkgByMD5(general + "0"));
}

}  // namespace
}  // namespace common
