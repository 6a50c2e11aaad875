#pragma once
// The segmenter's built-in dictionary: the text of the dictionary file the
// build was made with (tools/dict_embed_gen), "word freq [tag]" lines.

#include <string_view>

namespace search_index {

std::string_view BuiltinDictText();

}  // namespace search_index
