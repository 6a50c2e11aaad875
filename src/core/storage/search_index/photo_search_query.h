#pragma once
// The search of one user's photo index: a filter record, an anti-filter
// record and a keyword become one query built from index terms only (no
// client text reaches a query parser), answered as user photo ids.
//
// Stateless and thread-safe: each call reads through a reader handle of its
// own.

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/storage/entity/search_filter.h"
#include "hubmodel/error.h"

namespace search_index {

// The ids of the photos that match every clause of `in` and `anti` and, when
// `keyword` is not empty, the keyword: in the index's order (date-time
// newest first, then the id descending as text, photos without a date-time
// last), `size` of them from offset `from`. No clause at all matches
// nothing.
//
// The keyword matches a composite-field token equal to one of its tokens or
// longer by exactly one character, a file-name token, the file type as
// given, the whole make, model or folder lower-cased, or one of the fuzzy tag
// and person ids of `in`.
//
// Errors: "in is nil" for a null `in`; the index's get-or-create error; a
// search failure; "context canceled" when `stop` is requested before or
// during the search. A document id that is not a decimal number is logged
// ("ID(%s) convert to int error:%v") and skipped.
hubmodel::Result<std::vector<int64_t>> QueryUserPhotoIdList(std::stop_token stop, const entity::SearchFilter *in,
                                                            const entity::AntiSearchFilter &anti,
                                                            std::string_view keyword, int64_t size, int64_t from);

}  // namespace search_index
