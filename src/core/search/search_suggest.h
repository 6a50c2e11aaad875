#pragma once
// The search page's ready-made filter choices: the filter bar of a result
// list (the commonest values of the results, quota per filter name) and the
// suggestions for a typed keyword (the user's filter values containing it,
// plus the media type or favourites the keyword names).
//
// Thread-safe: both functions keep nothing between calls and only read the
// fixed tables and the cached filter lists.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/bo/user_photo.h"
#include "core/model/req/search.h"
#include "core/model/vo/suggest_filter.h"
#include "core/storage/entity/album.h"
#include "core/storage/entity/tag.h"
#include "hubmodel/error.h"

namespace search {

// The filter bar of a result list: for each filter name of the bar's table
// in order, the most frequent values among `rows` (in result order) that
// the request's `filters` do not already select, up to the name's quotas;
// "album_name" first lists `albums` in the given order. Tags come from
// `tagsByUserPhotoId` (user photo id to its tags, in list order); a country
// code without a localised name is logged ("country not found: %s") and
// offers no place. Equal counts are in no defined order.
std::vector<vo::SuggestFilter> buildFilterBarFromSearchResultList(
    const std::vector<req::SearchFilter>& filters, const std::vector<bo::UserPhoto>& rows,
    const std::unordered_map<int64_t, std::vector<entity::UserTag>>& tagsByUserPhotoId,
    const std::vector<entity::UserAlbum>& albums);

// The choices for `keyword` (not empty) from the user's filter list for
// `flag` (see ListSearchFilters): values containing it (case ignored),
// replaced by the values of the media type or favourites it names. One
// matched filter gives its values (at most 10 choices), several give the
// bar's quotas in the bar's order. A keyword longer than 256 bytes or that
// is not a valid pattern names nothing (logged "regexp.Compile inputWord:%s
// err:%v"); the plain matching still runs. An error of the filter list is
// logged ("ListSearchFilters err:%v") and returned.
hubmodel::Result<vo::SuggestFilterResp> SuggestFilters(int64_t userId, const std::string& keyword,
                                                       const std::string& flag);

}  // namespace search
