#pragma once
// One search of the search page: the request's filters and keyword become
// an index query, whose ids are read back from the library (only the
// requester's photos), ordered, and answered with their tags, a day-by-day
// timeline and, on request, the filter bar.
//
// Thread-safe: no state between calls; the stores and the index are.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "core/model/req/search.h"
#include "core/model/vo/suggest_filter.h"
#include "core/model/vo/timeline.h"
#include "core/model/vo/user_photo.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/search_filter.h"
#include "core/storage/entity/tag.h"
#include "hubmodel/error.h"
#include "hubweb/json_writer.h"

namespace search {

// JSON (ordered_json): "list" (null when not set), "idList" (null when not
// set), "timeline" (null when empty), "total", "filterBar" (null when
// empty).
struct SearchResultsResp {
  std::optional<std::vector<vo::UserPhoto>> List;  // not set in the "simple" view
  std::optional<std::vector<int64_t>> IdList;      // set only in the "simple" view
  std::vector<vo::TimelineStat> Timeline;
  uint64_t Total = 0;
  std::vector<vo::SuggestFilter> FilterBar;
};

// The answer's JSON text: the photo list straight to text (it may hold
// 10,000 photos), the rest as documents.
void WriteJson(hubweb::JsonWriter& w, const SearchResultsResp& v);

// The answer to `req` for the user. Up to `req.Limit` ids (0: 10000) are
// picked by the index in its order; the photos are answered newest first
// by date-time text, equal date-times by id ascending. The keyword also
// matches the user's tags and, without a person filter, persons whose names
// contain it. Tag, timeline, person and album read failures only leave
// those parts empty.
//
// Errors: the index query's (logged "query user photo id list error: %s";
// "context canceled" once `stop` is requested) and the photo read's (logged
// "ListUserPhotoBoByUserIdAndUserPhotoIds list error: %s").
hubmodel::Result<SearchResultsResp> ListSearchResults(std::stop_token stop, int64_t userId,
                                                      const req::SearchResultsReq& req);

// The filter record of the request's filters, applied in order (a text
// field takes the last value; unknown names are ignored). "album_name" and
// "photo_tag" name the user's album or tag; a name the user has none of
// restricts nothing (a failed lookup is logged and restricts nothing too).
entity::SearchFilter buildQueryEntity(int64_t userId, const std::vector<req::SearchFilter>& filters);

// The anti-filter record of the request's anti-filters (the last of a name
// wins; unknown names are ignored).
entity::AntiSearchFilter buildAntiQueryEntity(const std::vector<req::SearchFilter>& antiFilters);

// The tags of those user photos by user photo id, newest link first; photos
// without tags have no entry. A read failure is logged and gives no tags.
std::unordered_map<int64_t, std::vector<entity::UserTag>> batchGetTags(std::span<const int64_t> userPhotoIds);

// The days of those user photos, newest first; empty when the count fails
// (logged "query user photo id list error: %s").
std::vector<vo::TimelineStat> buildTimeline(const dao::Context& ctx, std::span<const int64_t> userPhotoIds);

}  // namespace search
