// The two analyzers of the full-text index and the registry that names them.
#include "core/storage/search_index/analyzers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using search_index::Analyzer;
using search_index::Token;

struct Want {
  std::string term;
  size_t start, end;
  int position;
};

void ExpectTokens(const std::vector<Token>& got, const std::vector<Want>& want, std::string_view text) {
  ASSERT_EQ(got.size(), want.size()) << text;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].term, want[i].term) << text << " #" << i;
    EXPECT_EQ(got[i].start, want[i].start) << text << " #" << i;
    EXPECT_EQ(got[i].end, want[i].end) << text << " #" << i;
    EXPECT_EQ(got[i].position, want[i].position) << text << " #" << i;
  }
}

// Analyzers are looked up after RegisterAnalyzers, as the index does.
Analyzer Registered(std::string_view name) {
  search_index::RegisterAnalyzers();
  auto a = search_index::LookupAnalyzer(name);
  EXPECT_TRUE(a) << name;
  return a ? *a : nullptr;
}

// Each segment uses up a position; punctuation and blanks leave no token.
TEST(CnAnalyzer, DropsPunctuationAndBlanksButCountsTheirPositions) {
  Analyzer cn = Registered("cn_analyzer");
  ASSERT_NE(cn, nullptr);
  std::string text = "我们去海滩拍照，今天 2023 天气很好!";
  // 我们 0-6, 去 6-9, 海滩 9-15, 拍照 15-21, ， 21-24, 今天 24-30, ' ' 30,
  // 2023 31-35, ' ' 35, 天气 36-42, 很 42-45, 好 45-48, ! 48.
  ExpectTokens(cn(text),
               {{"我们", 0, 6, 1},
                {"去", 6, 9, 2},
                {"海滩", 9, 15, 3},
                {"拍照", 15, 21, 4},
                {"今天", 24, 30, 6},
                {"2023", 31, 35, 8},
                {"天气", 36, 42, 10},
                {"很", 42, 45, 11},
                {"好", 45, 48, 12}},
               text);
}

TEST(CnAnalyzer, KeepsCaseAndFiltersInsideSegments) {
  Analyzer cn = Registered("cn_analyzer");
  ASSERT_NE(cn, nullptr);
  struct Case {
    std::string text;
    std::vector<Want> tokens;
  } cases[] = {
      {"Beach beach", {{"Beach", 0, 5, 1}, {"beach", 6, 11, 3}}},
      // The combining accent stays in the segment but leaves the term; the
      // offsets are the segment's.
      {"Cafe\xCC\x81!", {{"Cafe", 0, 6, 1}}},
      {"\xFF北京\xFE", {{"北京", 1, 7, 2}}},
      {"，。! ", {}},
      {"", {}},
  };
  for (const auto& c : cases) ExpectTokens(cn(c.text), c.tokens, c.text);
}

TEST(FileNameAnalyzer, SplitsAtSeparatorsLowerCasesAndComputesOffsets) {
  Analyzer fn = Registered("file_name_analyzer");
  ASSERT_NE(fn, nullptr);
  struct Case {
    std::string text;
    std::vector<Want> tokens;
  } cases[] = {
      {"IMG_2023-05.JPG", {{"img", 0, 3, 1}, {"2023", 4, 8, 2}, {"05", 9, 11, 3}, {"jpg", 12, 15, 4}}},
      // b stands at byte 3; the computed offset is 2.
      {"a--b", {{"a", 0, 1, 1}, {"b", 2, 3, 2}}},
      {"Beach_Party-2023.HEIC", {{"beach", 0, 5, 1}, {"party", 6, 11, 2}, {"2023", 12, 16, 3}, {"heic", 17, 21, 4}}},
      {"--.x_ ", {{"x", 0, 1, 1}}},
      {"._- ", {}},
      {"", {}},
      {"ÉTÉ 海滩.Jpg", {{"été", 0, 5, 1}, {"海滩", 6, 12, 2}, {"jpg", 13, 16, 3}}},
      // Invalid bytes pass unchanged.
      {"A\xFF" "B.C", {{"a\xFF" "b", 0, 3, 1}, {"c", 4, 5, 2}}},
      // İ (2 bytes) lower-cases to i and a combining dot (3 bytes): the
      // computed offsets would leave the input, and stop at its end.
      {"İ", {{"i\xCC\x87", 0, 2, 1}}},
      {"İ.a", {{"i\xCC\x87", 0, 3, 1}, {"a", 4, 4, 2}}},
  };
  for (const auto& c : cases) ExpectTokens(fn(c.text), c.tokens, c.text);
}

// Other tests of the program register the analyzers: the lookup runs in a
// fresh run of the program that registers nothing.
TEST(AnalyzerRegistry, LookupBeforeRegisteringFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto a = search_index::LookupAnalyzer("cn_analyzer");
        bool named = !a && a.error().Text().find("\"cn_analyzer\"") != std::string::npos;
        std::_Exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AnalyzerRegistry, EachAnalyzerIsItsTokenizer) {
  search_index::RegisterAnalyzers();
  search_index::RegisterAnalyzers();  // a second call changes nothing
  struct Row {
    std::string_view name;
    Analyzer tokenizer;
  } rows[] = {
      {"cn_analyzer", search_index::CnTokenize},
      {"file_name_analyzer", search_index::FileNameTokenize},
  };
  for (const auto& r : rows) {
    auto a = search_index::LookupAnalyzer(r.name);
    ASSERT_TRUE(a) << r.name;
    EXPECT_EQ(*a, r.tokenizer) << r.name;
  }
  for (std::string_view name : {"cn_tokenizer", "keyword", ""}) {
    auto a = search_index::LookupAnalyzer(name);
    ASSERT_FALSE(a) << name;
    EXPECT_NE(a.error().Text().find("\"" + std::string(name) + "\""), std::string::npos) << a.error().Text();
  }
}

}  // namespace
