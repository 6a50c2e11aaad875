// The word segmenter: the most probable route over the built-in dictionary,
// the segments of non-Han text, and dictionaries loaded from files.
#include "core/storage/search_index/segmenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using search_index::Segmenter;

std::vector<std::string> Words(const Segmenter& seg, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& s : seg.Cut(text)) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  ASSERT_TRUE(f.flush());
}

using V = std::vector<std::string>;

// Frequencies of the built-in dictionary decide each case: 清华大学 922
// beats 清华 1057 + 大学 20025; 研究 35029 + 生命 6986 beat 研究生 1816 +
// 命 11603; 南京市 2046 + 长江大桥 3858 beat 南京 + 市长 + 江 + 大桥;
// 今天天气 is a word of its own.
TEST(Segmenter, BuiltinDictionaryTakesTheMostProbableRoute) {
  struct Case {
    std::string text;
    V words;
  } cases[] = {
      {"我来到北京清华大学", {"我", "来到", "北京", "清华大学"}},
      {"研究生命的起源", {"研究", "生命", "的", "起源"}},
      {"南京市长江大桥", {"南京市", "长江大桥"}},
      {"今天天气很好", {"今天天气", "很", "好"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Words(Segmenter::Process(), c.text), c.words) << c.text;
}

TEST(Segmenter, OtherTextKeepsWordsAndNumbersTogetherAndSplitsTheRest) {
  struct Case {
    std::string text;
    V words;
  } cases[] = {
      {"", {}},
      {"iPhone15 Pro!", {"iPhone15", " ", "Pro", "!"}},
      {"2023-05-06", {"2023", "-", "05", "-", "06"}},
      {"拍照，今天 2023!!", {"拍照", "，", "今天", " ", "2023", "!", "!"}},
      {"Cafe\xCC\x81 ete\xCC\x81", {"Cafe\xCC\x81", " ", "ete\xCC\x81"}},
      {"Привет мир", {"Привет", " ", "мир"}},
      {"abc北京", {"abc", "北京"}},
      {"\t\n", {"\t", "\n"}},
      // A Han character and a letter next to each other stay apart.
      {"T恤", {"T", "恤"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Words(Segmenter::Process(), c.text), c.words) << c.text;
}

TEST(Segmenter, InvalidBytesAreSegmentsOfOneByte) {
  struct Case {
    std::string text;
    V words;
  } cases[] = {
      {"\xFF", {"\xFF"}},
      {"ab\xFF\xFE" "cd", {"ab", "\xFF", "\xFE", "cd"}},
      // The first two bytes of 中, then a whole 北京.
      {"\xE4\xB8" "北京", {"\xE4", "\xB8", "北京"}},
      {"北京\xE4\xB8", {"北京", "\xE4", "\xB8"}},
      // An encoded surrogate and an overlong '/'.
      {"\xED\xA0\x80" "\xC0\xAF", {"\xED", "\xA0", "\x80", "\xC0", "\xAF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Words(Segmenter::Process(), c.text), c.words) << c.text;
}

TEST(Segmenter, SegmentsCoverTheInputInOrder) {
  std::string text = "我们去海滩拍照，Beach party 2023!\xFF 南京市长江大桥 \xE4\xB8";
  size_t at = 0;
  for (const auto& s : Segmenter::Process().Cut(text)) {
    EXPECT_EQ(s.start, at);
    EXPECT_LT(s.start, s.end);
    at = s.end;
  }
  EXPECT_EQ(at, text.size());
}

class LoadedDict : public ::testing::Test {
 protected:
  testproc::TempDir dir_;
  Segmenter seg_;
};

TEST_F(LoadedDict, FileReplacesTheBuiltinDictionary) {
  // Here 研究生 outweighs 研究 + 生命, unlike in the built-in dictionary; 起源
  // is missing, so its characters are cut alone. The tag is optional.
  Write(dir_ / "s_1.txt", "\xEF\xBB\xBF研究生 1000 n\r\n命 1000\n\n研究 1 vn\n生命 1\n的 10 uj\n");
  ASSERT_TRUE(seg_.LoadDict(dir_ / "s_1.txt"));
  EXPECT_EQ(Words(seg_, "研究生命的起源"), (V{"研究生", "命", "的", "起", "源"}));
  EXPECT_EQ(Words(Segmenter::Process(), "研究生命的起源"), (V{"研究", "生命", "的", "起源"}));
}

TEST_F(LoadedDict, BadFileIsAnErrorAndKeepsTheDictionaryHeld) {
  Write(dir_ / "good.txt", "研究生 1000\n命 1000\n");
  ASSERT_TRUE(seg_.LoadDict(dir_ / "good.txt"));
  Write(dir_ / "empty.txt", "\n\n");
  Write(dir_ / "no_freq.txt", "研究 5\n生命\n");
  Write(dir_ / "bad_freq.txt", "研究 5x\n");
  Write(dir_ / "negative.txt", "研究 -5\n");
  Write(dir_ / "zero.txt", "研究 0\n");
  Write(dir_ / "extra.txt", "研究 5 n more\n");
  struct Case {
    std::string file;
    std::string text;  // part of the error
  } cases[] = {
      {"missing.txt", "missing.txt"},
      {"empty.txt", "no word"},
      {"no_freq.txt", "line 2"},
      {"bad_freq.txt", "5x"},
      {"negative.txt", "line 1"},
      {"zero.txt", "no word"},
      {"extra.txt", "line 1"},
  };
  for (const auto& c : cases) {
    auto st = seg_.LoadDict(dir_ / c.file);
    ASSERT_FALSE(st) << c.file;
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
    EXPECT_EQ(Words(seg_, "研究生命"), (V{"研究生", "命"})) << c.file;
  }
}

// Cuts running while the dictionary is swapped see the one or the other,
// never a dictionary freed under them.
TEST_F(LoadedDict, CutsDuringLoadsSeeOneWholeDictionary) {
  Write(dir_ / "long.txt", "研究生 1000\n命 1000\n");
  Write(dir_ / "short.txt", "研究 1000\n生命 1000\n");
  std::atomic<bool> stop = false;
  std::atomic<int> odd = 0;
  std::vector<std::thread> cutters;
  for (int t = 0; t < 4; ++t) {
    cutters.emplace_back([&] {
      while (!stop) {
        V w = Words(seg_, "研究生命");
        if (w != V{"研究生", "命"} && w != V{"研究", "生命"}) ++odd;
      }
    });
  }
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seg_.LoadDict(dir_ / (i % 2 ? "long.txt" : "short.txt")));
  stop = true;
  for (auto& t : cutters) t.join();
  EXPECT_EQ(odd, 0);
  EXPECT_EQ(Words(seg_, "研究生命"), (V{"研究生", "命"}));
}

TEST_F(LoadedDict, DirectoryIsUnreadable) {
  auto st = seg_.LoadDict(dir_.path());
  EXPECT_FALSE(st);
  EXPECT_EQ(Words(seg_, "研究生命"), (V{"研究", "生命"}));
}

}  // namespace
