#include "core/storage/search_index/segmenter.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/storage/search_index/builtin_dict.h"
#include "core/storage/search_index/code_point.h"
#include "hublog/log.h"

namespace search_index {

// Words and their prefixes in one open-addressing table; keys are views into
// the dictionary's text, so a prefix costs a slot and no copy.
struct SegmenterDict {
  struct Slot {
    uint32_t off = 0;
    uint16_t len = 0;  // 0: empty slot
    bool word = false;  // false: only a prefix of longer words
    float log_p = 0;    // log(freq / total) of a word (the frequency while parsing)
  };
  static constexpr size_t kMaxWordBytes = UINT16_MAX;

  std::string owned;  // the loaded file's text; empty for the built-in
  std::string_view text;
  std::vector<Slot> slots;
  size_t used = 0;
  double unknown_log_p = 0;  // a single character that is no word counts as freq 1

  static uint64_t Hash(std::string_view key) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    return h;
  }
  std::string_view Key(const Slot& s) const { return text.substr(s.off, s.len); }

  // The slot of `key`, or null when the dictionary has neither the word nor
  // a longer word it begins.
  const Slot* Find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    size_t mask = slots.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.len == 0) return nullptr;
      if (s.len == key.size() && Key(s) == key) return &s;
    }
  }

  Slot& Insert(uint32_t off, uint16_t len) {
    if ((used + 1) * 10 > slots.size() * 7) Grow();
    std::string_view key = text.substr(off, len);
    size_t mask = slots.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.len == 0) {
        s.off = off;
        s.len = len;
        ++used;
        return s;
      }
      if (s.len == len && Key(s) == key) return s;
    }
  }

  // Room for about `lines` words with their prefixes before the first growth.
  void Reserve(size_t lines) { slots.assign(std::bit_ceil(std::max<size_t>(1024, lines * 2)), Slot{}); }

  void Grow() {
    std::vector<Slot> old = std::move(slots);
    slots.assign(std::max<size_t>(1024, old.size() * 2), Slot{});
    size_t mask = slots.size() - 1;
    for (const Slot& s : old) {
      if (s.len == 0) continue;
      size_t i = Hash(Key(s)) & mask;
      while (slots[i].len != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  }
};

namespace {

using hubmodel::Error;
using hubmodel::Fail;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Parses "word freq [tag]" lines of `dict->text`; blank lines are skipped, a
// leading byte-order mark is ignored.
hubmodel::Status Parse(SegmenterDict* dict) {
  std::string_view text = dict->text;
  if (text.size() > std::numeric_limits<uint32_t>::max()) return Fail(Error("dictionary larger than 4 GiB"));
  dict->Reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  size_t line_no = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    size_t line_start = at;
    at = eol + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::pair<size_t, size_t>> fields;  // offset in line, length
    for (size_t i = 0; i < line.size();) {
      if (IsBlank(line[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < line.size() && !IsBlank(line[j])) ++j;
      fields.emplace_back(i, j - i);
      i = j;
    }
    if (fields.empty()) continue;
    auto bad = [&](std::string_view why) {
      return Fail(Error("dictionary line " + std::to_string(line_no) + ": " + std::string(why)));
    };
    if (fields.size() < 2 || fields.size() > 3) return bad("not \"word freq [tag]\"");
    std::string_view freq_text = line.substr(fields[1].first, fields[1].second);
    uint32_t freq = 0;
    auto [end, ec] = std::from_chars(freq_text.data(), freq_text.data() + freq_text.size(), freq);
    if (ec != std::errc() || end != freq_text.data() + freq_text.size()) {
      return bad("frequency \"" + std::string(freq_text) + "\" is not a number");
    }
    if (fields[0].second > SegmenterDict::kMaxWordBytes) return bad("word longer than 65535 bytes");
    auto off = static_cast<uint32_t>(line_start + fields[0].first);
    std::string_view word = text.substr(off, fields[0].second);
    for (size_t p = 0; p < word.size();) {
      p += NextCodePoint(word, p).len;
      SegmenterDict::Slot& slot = dict->Insert(off, static_cast<uint16_t>(p));
      if (p == word.size()) {
        // A word of frequency 0 is no word, as if it were missing.
        slot.word = freq > 0;
        slot.log_p = static_cast<float>(freq);
      }
    }
  }
  double total = 0;
  for (const auto& s : dict->slots) {
    if (s.word) total += s.log_p;
  }
  if (total == 0) return Fail(Error("dictionary holds no word"));
  double log_total = std::log(total);
  for (auto& s : dict->slots) {
    if (s.word) s.log_p = static_cast<float>(std::log(static_cast<double>(s.log_p)) - log_total);
  }
  dict->unknown_log_p = -log_total;
  return {};
}

std::shared_ptr<const SegmenterDict> BuiltinDict() {
  static const std::shared_ptr<const SegmenterDict> dict = [] {
    auto d = std::make_shared<SegmenterDict>();
    d->text = BuiltinDictText();
    if (auto st = Parse(d.get()); !st) {
      // Only a broken build gets here: every Han character is then alone.
      hublog::Errorf("built-in dictionary: %v", st.error().Text());
      *d = SegmenterDict{};
    }
    return d;
  }();
  return dict;
}

enum class Kind { kHan, kWord, kMark, kOther };

// Han characters go through the word graph, letters and numbers of other
// scripts form words with the combining marks that follow them.
Kind Classify(UChar32 c) {
  if (c < 0) return Kind::kOther;
  if (c < 0x80) {
    bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return alnum ? Kind::kWord : Kind::kOther;
  }
  if (c >= 0x4E00 && c <= 0x9FFF) return Kind::kHan;
  UErrorCode err = U_ZERO_ERROR;
  if (uscript_getScript(c, &err) == USCRIPT_HAN && U_SUCCESS(err)) return Kind::kHan;
  uint32_t gc = U_GET_GC_MASK(c);
  if (gc & (U_GC_L_MASK | U_GC_N_MASK)) return Kind::kWord;
  return gc & U_GC_M_MASK ? Kind::kMark : Kind::kOther;
}

// The most probable route through the word graph of the Han run whose
// characters start at `starts` (the last entry is the run's end).
void CutHan(const SegmenterDict& dict, std::string_view text, const std::vector<size_t>& starts,
            std::vector<Segmenter::Segment>* out) {
  size_t n = starts.size() - 1;
  std::vector<double> best(n + 1, 0);
  std::vector<size_t> next(n + 1, n);
  for (size_t i = n; i-- > 0;) {
    const SegmenterDict::Slot* single = dict.Find(text.substr(starts[i], starts[i + 1] - starts[i]));
    best[i] = (single && single->word ? single->log_p : dict.unknown_log_p) + best[i + 1];
    next[i] = i + 1;
    // On equal probability the longer word wins.
    for (size_t j = i + 2; j <= n; ++j) {
      const SegmenterDict::Slot* s = dict.Find(text.substr(starts[i], starts[j] - starts[i]));
      if (!s) break;
      if (!s->word) continue;
      double p = s->log_p + best[j];
      if (p >= best[i]) {
        best[i] = p;
        next[i] = j;
      }
    }
  }
  for (size_t i = 0; i < n; i = next[i]) out->push_back({starts[i], starts[next[i]]});
}

}  // namespace

Segmenter& Segmenter::Process() {
  static Segmenter segmenter;
  return segmenter;
}

hubmodel::Status Segmenter::LoadDict(const std::string& path) {
  auto dict = std::make_shared<SegmenterDict>();
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(Error("open dictionary " + path + ": " + std::strerror(errno)));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return Fail(Error("read dictionary " + path + ": " + std::strerror(errno)));
    dict->owned = std::move(buf).str();
  }
  dict->text = dict->owned;
  if (auto st = Parse(dict.get()); !st) return Fail(Error::Wrap(st.error(), path));
  std::lock_guard lock(mu_);
  loaded_ = std::move(dict);
  return {};
}

std::shared_ptr<const SegmenterDict> Segmenter::Current() const {
  {
    std::lock_guard lock(mu_);
    if (loaded_) return loaded_;
  }
  return BuiltinDict();
}

std::vector<Segmenter::Segment> Segmenter::Cut(std::string_view text) const {
  std::vector<Segment> out;
  if (text.empty()) return out;
  std::shared_ptr<const SegmenterDict> dict = Current();
  std::vector<size_t> han;  // starts of the pending Han run's characters
  auto flush_han = [&](size_t end) {
    if (han.empty()) return;
    han.push_back(end);
    CutHan(*dict, text, han, &out);
    han.clear();
  };
  for (size_t at = 0; at < text.size();) {
    CodePoint cp = NextCodePoint(text, at);
    Kind kind = Classify(cp.c);
    if (kind == Kind::kHan) {
      han.push_back(at);
      at += cp.len;
      continue;
    }
    flush_han(at);
    size_t start = at;
    at += cp.len;
    while (kind == Kind::kWord && at < text.size()) {
      CodePoint more = NextCodePoint(text, at);
      Kind next = Classify(more.c);
      if (next != Kind::kWord && next != Kind::kMark) break;
      at += more.len;
    }
    out.push_back({start, at});
  }
  flush_han(text.size());
  return out;
}

}  // namespace search_index
