#pragma once
// The two text analyzers of the full-text index, "cn_analyzer" (Chinese
// words and everything else, by the process's segmenter) and
// "file_name_analyzer" (file names split at their separators), with the
// registry that names them for the index mapping and the query builder.
//
// The tokenizers are pure functions of their input, safe from any thread.
// The registry is filled once at start-up (RegisterAnalyzers) and read
// concurrently after.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

namespace search_index {

struct Token {
  std::string term;
  size_t start = 0;  // byte offsets into the input: [start, end)
  size_t end = 0;
  int position = 0;  // 1-based
};

// "cn_tokenizer": the segments of the process segmenter (normal mode), each
// reduced to its letters and numbers (Unicode L and N), with the segment's
// offsets. A segment with none left is dropped but still uses up its
// position. No case folding: "Beach" and "beach" are different terms.
std::vector<Token> CnTokenize(std::string_view text);

// "file_name_tokenizer": fields between runs of '-', '.', '_' and ' ',
// lower-cased (full Unicode, root locale; bytes that are not UTF-8 unchanged),
// positions 1, 2, ...; offsets are computed from the terms' lengths (each
// token starts one byte after the previous end), not measured, and stop at
// the input's end where a lower-cased term is longer than its field ("İ").
std::vector<Token> FileNameTokenize(std::string_view text);

using Analyzer = std::vector<Token> (*)(std::string_view);

// Registers the tokenizers "cn_tokenizer" and "file_name_tokenizer", then the
// analyzers "cn_analyzer" and "file_name_analyzer", each looking its
// tokenizer up by name. Calling it again changes nothing.
void RegisterAnalyzers();

// The analyzer registered under `name`; an error naming it when there is
// none (before RegisterAnalyzers, or an unknown name).
hubmodel::Result<Analyzer> LookupAnalyzer(std::string_view name);

}  // namespace search_index
