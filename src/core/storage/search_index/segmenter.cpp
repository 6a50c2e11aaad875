// Provisional segmenter until the dictionary segmenter lands: it checks that
// a dictionary file can be read but cuts every input as one segment.

#include "core/storage/search_index/segmenter.h"

#include <fstream>

namespace search_index {

Segmenter& Segmenter::Process() {
  static Segmenter s;
  return s;
}

hubmodel::Status Segmenter::LoadDict(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return hubmodel::Fail(hubmodel::Error("open " + path + ": cannot read the dictionary"));
  if (in.peek() == std::ifstream::traits_type::eof()) {
    return hubmodel::Fail(hubmodel::Error("dictionary " + path + " is empty"));
  }
  return {};
}

std::vector<Segmenter::Segment> Segmenter::Cut(std::string_view text) const {
  if (text.empty()) return {};
  return {Segment{0, text.size()}};
}

}  // namespace search_index
