// The pure steps of the search by meaning: the "keyword:threshold" form, the
// punctuation taken off, effective dimensions, the distances chosen, the
// similar-photo id list and the anti-album filter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/common/smart_category.h"
#include "core/search/magic_search.h"

namespace {

using search::KeywordThreshold;

// The text splits into keyword and threshold when it has exactly one colon followed by a whole,
// finite number above zero. Otherwise the full text comes back as the keyword with threshold 0, so
// 0 means that no threshold was given. "cat:0" therefore stays "cat:0", "cat:1.1:2" fails on its
// second colon and "cat:1e60" fails because it does not fit a float. The keyword part may be
// empty, as ":1.1" shows.
TEST(MagicSearchKeyword, ThresholdFormTakesExactlyOneColonAndAPositiveNumber) {
  struct Case {
    const char* keyword;
    KeywordThreshold want;
  } cases[] = {
      {"cat:1.1", {"cat", 1.1f}},
      {"cat:1.35", {"cat", 1.35f}},
      {"cat:+2", {"cat", 2.0f}},
      {"cat:1e-1", {"cat", 0.1f}},
      {"猫:0.5", {"猫", 0.5f}},
      {":1.1", {"", 1.1f}},
      {"cat:0", {"cat:0", 0}},
      {"cat:-1", {"cat:-1", 0}},
      {"cat:x", {"cat:x", 0}},
      {"cat:", {"cat:", 0}},
      {"cat:1.1x", {"cat:1.1x", 0}},
      {"cat: 1.1", {"cat: 1.1", 0}},
      {"cat:1.1:2", {"cat:1.1:2", 0}},
      {"a:b:1.1", {"a:b:1.1", 0}},
      {"cat:inf", {"cat:inf", 0}},
      {"cat:nan", {"cat:nan", 0}},
      {"cat:1e60", {"cat:1e60", 0}},
      {"cat", {"cat", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search::parseKeywordThreshold(c.keyword), c.want) << c.keyword;
  }
}

TEST(MagicSearchKeyword, ThresholdIsTheNearest32BitFloat) {
  // 1.23 as a float is not 1.23 as a double: the search compares with the
  // float's value.
  const float t = search::parseKeywordThreshold("a:1.23").Threshold;
  EXPECT_EQ(t, 1.23f);
  // Widening a float to double keeps its value exactly, so a difference here comes from the
  // rounding to 32 bits during the parse.
  EXPECT_NE(static_cast<double>(t), 1.23);
}

// A refused text gives nullopt, which stays distinct from a parsed 0. One leading plus is
// accepted, a blank or trailing text is not, and 3e39 is refused because the largest float is
// about 3.4e38. Negative numbers pass, so the demand for a positive threshold is not made in this
// function.
TEST(MagicSearchKeyword, ParseFloat32ReadsWholeFiniteNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<float> want;
  } cases[] = {
      {"0.9", 0.9f}, {"-0.5", -0.5f}, {"+1", 1.0f}, {"2", 2.0f}, {"1E2", 100.0f}, {"", std::nullopt},
      {"x", std::nullopt}, {"1.0abc", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt},
      {"Infinity", std::nullopt}, {"NaN", std::nullopt}, {"3e39", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search::parseFloat32(c.text), c.want) << '"' << c.text << '"';
  }
}

// The first row holds all 32 ASCII punctuation characters. Blank, tab and DEL are not punctuation
// and stay, as do the bytes of multi-byte UTF-8 characters, including full-width punctuation. The
// literal with \x7f is split in two because a hex escape would otherwise take the d and e of "del"
// as further digits.
TEST(MagicSearchKeyword, OnlyAsciiPunctuationIsRemoved) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", ""},
      {"cat:0", "cat0"},
      {"cat:x", "catx"},
      {"hot-dog's", "hotdogs"},
      {"a b\tc", "a b\tc"},
      {"猫，狗。「鸟」！", "猫，狗。「鸟」！"},
      {"“quoted”…", "“quoted”…"},
      {"日出(sunrise)", "日出sunrise"},
      {"tab\x7f" "del", "tab\x7f" "del"},
  };
  for (const auto& c : cases) EXPECT_EQ(search::removePunct(c.in), c.want) << c.in;
}

// Builds a vector whose first nonZero components are 0.01, 0.02 and so on, with zeros after them.
// Vec(1024, 768) ends its data at index 767 with 7.68; a nonZero above size is cut off by the loop
// condition.
std::vector<float> Vec(std::size_t size, std::size_t nonZero) {
  std::vector<float> v(size, 0.0f);
  for (std::size_t i = 0; i < nonZero && i < size; ++i) v[i] = 0.01f * static_cast<float>(i + 1);
  return v;
}

// The result is the position after the last non-zero component, rounded up to a multiple of 256.
// Rounding lets a vector of 768 whose last component happens to be zero still count as 768, while
// 769 already gives 1024. The result can exceed the vector's length: 257 used components out of
// 300 give 512.
TEST(MagicSearchVector, EffectiveDimensionDropsTrailingZerosAndRoundsUpTo256) {
  struct Case {
    const char* name;
    std::vector<float> v;
    int64_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"all zero", Vec(1024, 0), 0},
      {"768", Vec(768, 768), 768},
      {"768 padded to 1024", Vec(1024, 768), 768},
      {"1024, last not zero", Vec(1024, 1024), 1024},
      {"768 with its last component zero", Vec(1024, 767), 768},
      {"769 of 1024", Vec(1024, 769), 1024},
      {"512", Vec(512, 512), 512},
      {"1", Vec(1024, 1), 256},
      {"257", Vec(300, 257), 512},
      {"longer than 1024", Vec(1100, 1030), 1280},
  };
  for (const auto& c : cases) EXPECT_EQ(search::effectiveDimension(c.v), c.want) << c.name;

  // A zero inside the vector counts; only the trailing ones are dropped.
  std::vector<float> inner = Vec(1024, 1024);
  inner[800] = 0;
  EXPECT_EQ(search::effectiveDimension(inner), 1024);
  std::vector<float> negZero = Vec(1024, 768);
  // Negative zero equals 0.0f in a float comparison although its sign bit is set. A check of the
  // raw bytes would count this component and give 1024.
  negZero[1023] = -0.0f;
  EXPECT_EQ(search::effectiveDimension(negZero), 768);
}

// Dimension 1024 has its own distance; the smaller dimensions tried here share the one for 768. A
// category's distance replaces the default only when it is above zero, so both 0 and -1 fall back
// to 1.25 or 1.23.
TEST(MagicSearchVector, DefaultThresholdByDimensionAndCategory) {
  const common::SmartCategory* lake = common::FindSmartCategory("湖泊");
  // The table below dereferences lake, so the test has to stop here when the category is not
  // found.
  ASSERT_NE(lake, nullptr);
  // The category rows expect these values unchanged, which holds only while they are positive; an
  // unset distance would make the function fall back to its default.
  ASSERT_GT(lake->SearchDistance768, 0);
  ASSERT_GT(lake->SearchDistance1024, 0);
  const common::SmartCategory unset{"none set", "scene", 0, 0, 0};
  const common::SmartCategory negative{"negative", "scene", 0, -1.0f, -1.0f};
  struct Case {
    const char* name;
    int64_t dim;
    const common::SmartCategory* category;
    float want;
  } cases[] = {
      {"1024, no category", 1024, nullptr, 1.25f},
      {"768, no category", 768, nullptr, 1.23f},
      {"512, no category", 512, nullptr, 1.23f},
      {"1024, category", 1024, lake, lake->SearchDistance1024},
      {"768, category", 768, lake, lake->SearchDistance768},
      {"256, category", 256, lake, lake->SearchDistance768},
      {"1024, category without distances", 1024, &unset, 1.25f},
      {"768, category without distances", 768, &unset, 1.23f},
      {"1024, negative distances", 1024, &negative, 1.25f},
      {"768, negative distances", 768, &negative, 1.23f},
  };
  for (const auto& c : cases) EXPECT_EQ(search::defaultThreshold(c.dim, c.category), c.want) << c.name;
}

// Dimension 0, which effectiveDimension returns for an empty or all-zero vector, takes the same
// value as 768 and is not an error.
TEST(MagicSearchVector, SimilarThresholdByDimension) {
  EXPECT_EQ(search::similarThreshold(1024), 0.93f);
  EXPECT_EQ(search::similarThreshold(768), 0.90f);
  EXPECT_EQ(search::similarThreshold(512), 0.90f);
  EXPECT_EQ(search::similarThreshold(0), 0.90f);
}

// The given photo leads the list and the hits follow in their own order, each id at its first
// place. For photo 5 the hits 3, 9, 3, 1, 9 become 5, 3, 9, 1, and a hit on 5 itself adds nothing.
TEST(MagicSearchSimilar, GivenPhotoFirstAndEveryOtherOnce) {
  struct Case {
    const char* name;
    int64_t photo;
    std::vector<int64_t> hits, want;
  } cases[] = {
      {"no hits", 5, {}, {5}},
      {"in order", 5, {3, 9, 1}, {5, 3, 9, 1}},
      {"repeats keep the first", 5, {3, 9, 3, 1, 9}, {5, 3, 9, 1}},
      {"the photo itself among the hits", 5, {3, 5, 9}, {5, 3, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(search::similarIds(c.photo, c.hits), c.want) << c.name;
}

// The last filter with the exact name decides even when its value is not an integer: "7" followed
// by "abc" gives 0 and does not fall back to 7. A result of 0 thus covers no filter, a literal
// zero and an unreadable value alike, while negative ids pass through.
TEST(MagicSearchAntiFilter, LastAntiAlbumIdAsAnInteger) {
  using F = req::SearchFilter;
  struct Case {
    const char* name;
    std::vector<F> filters;
    int64_t want;
  } cases[] = {
      {"none", {}, 0},
      {"one", {{"anti_album_id", "7", {}}}, 7},
      {"the last wins", {{"anti_album_id", "7", {}}, {"anti_album_id", "9", {}}}, 9},
      {"the last is not a number", {{"anti_album_id", "7", {}}, {"anti_album_id", "abc", {}}}, 0},
      {"other names ignored", {{"anti_tag_id", "3", {}}, {"not_album", "1", {}}}, 0},
      {"zero", {{"anti_album_id", "0", {}}}, 0},
      {"negative", {{"anti_album_id", "-4", {}}}, -4},
      {"trailing text", {{"anti_album_id", "7x", {}}}, 0},
      {"empty", {{"anti_album_id", "", {}}}, 0},
      {"name is exact", {{"Anti_Album_Id", "7", {}}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(search::antiAlbumId(c.filters), c.want) << c.name;
}

}  // namespace
