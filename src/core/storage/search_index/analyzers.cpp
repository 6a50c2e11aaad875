// Provisional tokenizers until the dictionary segmenter lands: Chinese text
// is cut at every character that is not a letter or a number, which keeps
// the token rules (offsets, positions, no case folding) without words.

#include "core/storage/search_index/analyzers.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace search_index {
namespace {

bool IsLetterOrNumber(UChar32 c) { return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

std::string Lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool IsFileNameSeparator(char c) { return c == '-' || c == '.' || c == '_' || c == ' '; }

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Analyzer, std::less<>> tokenizers;
  std::map<std::string, Analyzer, std::less<>> analyzers;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

std::vector<Token> CnTokenize(std::string_view text) {
  std::vector<Token> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int position = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (!IsLetterOrNumber(c)) continue;
    int32_t end = i;
    while (end < n) {
      int32_t next = end;
      U8_NEXT(s, next, n, c);
      if (!IsLetterOrNumber(c)) break;
      end = next;
    }
    i = end;
    out.push_back(Token{std::string(text.substr(start, end - start)), static_cast<size_t>(start),
                        static_cast<size_t>(end), ++position});
  }
  return out;
}

std::vector<Token> FileNameTokenize(std::string_view text) {
  std::vector<Token> out;
  size_t offset = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (IsFileNameSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !IsFileNameSeparator(text[j])) ++j;
    Token t;
    t.term = Lower(text.substr(i, j - i));
    t.start = offset;
    t.end = offset + t.term.size();
    t.position = static_cast<int>(out.size()) + 1;
    offset = t.end + 1;
    out.push_back(std::move(t));
    i = j;
  }
  return out;
}

void RegisterAnalyzers() {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.tokenizers["file_name_tokenizer"] = FileNameTokenize;
  r.tokenizers["cn_tokenizer"] = CnTokenize;
  // Each analyzer is its tokenizer alone, found by name as the mapping names it.
  r.analyzers["file_name_analyzer"] = r.tokenizers.find("file_name_tokenizer")->second;
  r.analyzers["cn_analyzer"] = r.tokenizers.find("cn_tokenizer")->second;
}

hubmodel::Result<Analyzer> LookupAnalyzer(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.analyzers.find(name);
  if (it == r.analyzers.end()) return hubmodel::Fail(hubmodel::Error("no analyzer named " + std::string(name)));
  return it->second;
}

}  // namespace search_index
