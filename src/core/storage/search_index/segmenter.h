#pragma once
// A dictionary word segmenter for Chinese text: a word graph over the
// dictionary's words and the most probable route through it (sum of the log
// frequencies). The built-in dictionary is compiled into the program and
// parsed on the first Cut that needs it; LoadDict replaces it with a file of
// the same format ("word freq [tag]" lines in UTF-8; the tag is ignored).
//
// What a segment is:
// - A run of Han characters goes through the word graph. A Han character
//   that no dictionary word on the best route covers is a segment of its own
//   (no statistical guess joins unknown characters). Dictionary words that
//   mix Han with other letters ("T恤") are never matched, as they span two
//   runs.
// - A run of other letters and numbers (Unicode L and N, any script but Han,
//   with the combining marks that follow them) is one segment: "iPhone15".
// - Every other character (punctuation, blanks, symbols) is a segment of its
//   own, and so is every byte that is not part of valid UTF-8.
//
// Thread-safe: Cut may run on any number of threads; LoadDict takes the
// segmenter exclusively for the swap only.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

namespace search_index {

struct SegmenterDict;  // the parsed word list (segmenter.cpp)

class Segmenter {
 public:
  struct Segment {
    size_t start = 0;  // byte offsets into the input: [start, end)
    size_t end = 0;
  };

  // The process's one segmenter, with the built-in dictionary until
  // LoadDict replaces it.
  static Segmenter& Process();

  // Replaces the dictionary with the file's. An unreadable file, a line that
  // is not "word freq [tag]" or a file without words is an error and keeps
  // the dictionary held.
  hubmodel::Status LoadDict(const std::string& path);

  // The segments of `text` in normal mode, in order; together they cover
  // every byte of the input once.
  std::vector<Segment> Cut(std::string_view text) const;

 private:
  std::shared_ptr<const SegmenterDict> Current() const;

  mutable std::mutex mu_;
  std::shared_ptr<const SegmenterDict> loaded_;  // null: the built-in dictionary
};

}  // namespace search_index
