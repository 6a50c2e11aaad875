#pragma once
// A dictionary word segmenter for Chinese text: a word graph over the
// dictionary's words and the most probable route through it (sum of the log
// frequencies). The built-in dictionary is compiled into the program;
// LoadDict replaces it with a file of the same format ("word freq [tag]"
// lines in UTF-8).
//
// Thread-safe: Cut may run on any number of threads; LoadDict takes the
// segmenter exclusively for the swap only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

namespace search_index {

class Segmenter {
 public:
  struct Segment {
    size_t start = 0;  // byte offsets into the input: [start, end)
    size_t end = 0;
  };

  // The process's one segmenter, with the built-in dictionary until
  // LoadDict replaces it.
  static Segmenter& Process();

  // Replaces the dictionary with the file's. An unreadable or empty file is
  // an error and keeps the dictionary held.
  hubmodel::Status LoadDict(const std::string& path);

  // The segments of `text` in normal mode, in order; together they cover
  // every byte of the input once.
  std::vector<Segment> Cut(std::string_view text) const;
};

}  // namespace search_index
