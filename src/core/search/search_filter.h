#pragma once
// The search page's filter lists: which values one user's library offers
// (favourites, media types, dates, places, albums, tags, cameras, exposure
// values, persons, folders, the "missing" filters), computed by parallel
// listers and cached per user and flag in memory for an hour.
//
// Thread-safe: every function may be called from any thread. The listers
// only read photo.db, one statement at a time on the plain handle, never
// inside a caller's transaction, so a listing waits for a running
// transaction instead of deadlocking with it.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hubmodel/error.h"

namespace search {

// One filter as sent to the client. Empty members are left out of the JSON.
struct SearchFilter {
  std::string FilterName{};                        // "filterName"
  std::vector<std::string> FilterValues{};         // "filterValues"
  std::vector<std::string> FilterBindingValues{};  // "filterBindingValues": person ids, parallel to the values
  std::vector<SearchFilter> SubFilter{};           // "subFilter": one per value, named after it

  bool operator==(const SearchFilter&) const = default;
};

struct SearchFilterListResp {
  std::vector<SearchFilter> List;  // "list"

  bool operator==(const SearchFilterListResp&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SearchFilter& v);
void to_json(nlohmann::ordered_json& j, const SearchFilterListResp& v);

// A cached answer is shared by every reader: read it, never change it.
using SearchFilterList = std::shared_ptr<const SearchFilterListResp>;

// The user's filters: the full table when `flag` is exactly "1", else the
// short one; the cached answer of "filter_<userId>_<flag>" when there is
// one, otherwise computed and cached for 1 hour. A failing lister is logged
// ("concurrencyListFilters err: %s") and leaves only its filter out; the
// answer is cached all the same. The error is never set.
hubmodel::Result<SearchFilterList> ListSearchFilters(int64_t userId, const std::string& flag);

// Drops the user's cached answers for the flags "" and "1" and the user's
// cached person list. Never fails: a failure inside is logged with its stack.
void FlushFilterCacheByUserId(int64_t userId);

// Drops the user's cached answers for the flags "" and "1" (the person list
// stays); a user id of 0 empties the whole filter cache. Never fails: a
// failure inside is logged with its stack. Called for every photo change.
void flushFilterCache(int64_t userId);

// The listers: the user's filter of that name, or none when it offers
// nothing. Each raises (throws) on a database error.
std::optional<SearchFilter> CollectionFilter(int64_t userId);       // "is_collect"
std::optional<SearchFilter> TypeFilter(int64_t userId);             // "file_type"
std::optional<SearchFilter> PhotoDateTimeFilter(int64_t userId);    // "photo_date"
std::optional<SearchFilter> PhotoLocationFilter(int64_t userId);    // "photo_location"
std::optional<SearchFilter> AlbumFilter(int64_t userId);            // "album_name"
std::optional<SearchFilter> PhotoTagFilter(int64_t userId);         // "photo_tag"
std::optional<SearchFilter> MakeModelFilter(int64_t userId);        // "make_model"
std::optional<SearchFilter> ExposureTimeFilter(int64_t userId);     // "exposure_time"
std::optional<SearchFilter> ISOSpeedRatingsFilter(int64_t userId);  // "ISO_speed_ratings"
std::optional<SearchFilter> FocalLengthFilter(int64_t userId);      // "focal_length"
std::optional<SearchFilter> FumberFilter(int64_t userId);           // "fumber"
std::optional<SearchFilter> PhotoPersonFilter(int64_t userId);      // "person"
std::optional<SearchFilter> PhotoFolderFilter(int64_t userId);      // "file_dir"
std::optional<SearchFilter> NotAlbumFilter(int64_t userId);         // "not_album"
std::optional<SearchFilter> NotTagFilter(int64_t userId);           // "not_tag"
std::optional<SearchFilter> NotGeoFilter(int64_t userId);           // "not_geo"

}  // namespace search
