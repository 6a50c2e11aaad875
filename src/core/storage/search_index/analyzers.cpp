/*
 * Cuts text into index terms in two ways and lets callers pick one by name. Registration fills the
 * tokenizer map, then resolves each analyzer to its tokenizer's function and stores that function
 * under the analyzer's name, so a lookup takes one step. Registration locks the registry
 * exclusively and lookups share it; tokenizing itself never touches it.
 */
#include "core/storage/search_index/analyzers.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "core/storage/search_index/code_point.h"
#include "core/storage/search_index/segmenter.h"
#include "core/util/text/text.h"
#include "hublog/log.h"

namespace search_index {

namespace {

// All four are ASCII, so a byte-wise scan cannot cut a multi-byte UTF-8 character.
bool IsSeparator(char c) { return c == '-' || c == '.' || c == '_' || c == ' '; }

struct TokenizerRow {
  std::string_view name;
  Analyzer tokenize;
};
constexpr TokenizerRow kTokenizers[] = {
    {"file_name_tokenizer", FileNameTokenize},
    {"cn_tokenizer", CnTokenize},
};

// Each analyzer is its tokenizer alone, without token filters.
struct AnalyzerRow {
  std::string_view name;
  std::string_view tokenizer;
};
constexpr AnalyzerRow kAnalyzers[] = {
    {"file_name_analyzer", "file_name_tokenizer"},
    {"cn_analyzer", "cn_tokenizer"},
};

struct Registry {
  std::shared_mutex mu;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, Analyzer, std::less<>> tokenizers;
  std::map<std::string, Analyzer, std::less<>> analyzers;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Takes no lock, because its callers already hold mu, which is not recursive.
hubmodel::Result<Analyzer> Find(const std::map<std::string, Analyzer, std::less<>>& names, std::string_view kind,
                                std::string_view name) {
  auto it = names.find(name);
  if (it == names.end()) {
    return hubmodel::Fail(hubmodel::Error("no " + std::string(kind) + " registered as \"" + std::string(name) + "\""));
  }
  return it->second;
}

}  // namespace

std::vector<Token> CnTokenize(std::string_view text) {
  std::vector<Segmenter::Segment> segments = Segmenter::Process().Cut(text);
  std::vector<Token> tokens;
  tokens.reserve(segments.size());
  int position = 0;
  for (const Segmenter::Segment& seg : segments) {
    // Counted before the empty test, so dropped segments leave a gap: if "海边，日落" is cut into three
    // segments, the terms get positions 1 and 3.
    ++position;
    std::string_view piece = text.substr(seg.start, seg.end - seg.start);
    std::string term;
    for (size_t at = 0; at < piece.size();) {
      CodePoint cp = NextCodePoint(piece, at);
      // The sign test comes first because an invalid byte yields -1, which has no category to look
      // up.
      if (cp.c >= 0 && (U_GET_GC_MASK(cp.c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) term.append(piece.substr(at, cp.len));
      at += cp.len;
    }
    if (!term.empty()) tokens.push_back({std::move(term), seg.start, seg.end, position});
  }
  return tokens;
}

std::vector<Token> FileNameTokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t start = 0;
  for (size_t at = 0; at < text.size();) {
    if (IsSeparator(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string term = text::ToLower(text.substr(at, end - at));
    // A few capitals lower-case to longer texts ("İ" to "i̇"); the offsets,
    // computed from the terms, are kept inside the input.
    size_t term_end = start + term.size();
    tokens.push_back({std::move(term), std::min(start, text.size()), std::min(term_end, text.size()),
                      static_cast<int>(tokens.size()) + 1});
    // Assumes one separator byte: "IMG_01.jpg" gives [0,3), [4,6) and [7,10), while in "a--b" the
    // second term gets [2,3).
    start = term_end + 1;
    at = end;
  }
  return tokens;
}

void RegisterAnalyzers() {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  // Tokenizers go first, since the next loop looks them up in this map.
  for (const TokenizerRow& row : kTokenizers) r.tokenizers.insert_or_assign(std::string(row.name), row.tokenize);
  for (const AnalyzerRow& row : kAnalyzers) {
    auto tokenizer = Find(r.tokenizers, "tokenizer", row.tokenizer);
    // An unknown tokenizer costs only its own analyzer; the remaining rows are still registered.
    if (!tokenizer) {
      hublog::Errorf("analyzer %s: %v", row.name, tokenizer.error().Text());
      continue;
    }
    r.analyzers.insert_or_assign(std::string(row.name), *tokenizer);
  }
}

hubmodel::Result<Analyzer> LookupAnalyzer(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  // Returns a copy of the function pointer, so it stays usable after the lock is released.
  return Find(r.analyzers, "analyzer", name);
}

}  // namespace search_index
