#pragma once
// The explore page's views of one user's library that need no search: the
// recent additions (a per-day timeline of the last 30 days and the photos
// of a period), the places, the tags, and a random handful of favourites.
//
// Stateless apart from the country-name manager it asks; safe from any
// thread. Each call reads photo.db afresh. A database failure of a read is
// returned as the error (the stores raise; it is caught here).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/manager/key_language_manager.h"
#include "core/model/vo/explore.h"
#include "core/model/vo/timeline.h"
#include "core/model/vo/user_photo.h"
#include "hubmodel/error.h"

namespace service {

// The poster address common::BuildImageSmallUrl gives each of those cover
// user photos, by user photo id; a cover whose row or photo is gone (deleted
// since the statistics named it) has no entry. The rows and then the photos
// are read in fragments of 1500 ids. Raises a database failure of a
// single-fragment read.
std::unordered_map<int64_t, std::string> PosterUrls(std::span<const int64_t> coverIds);

class ExploreService {
 public:
  // The process-wide instance, with manager::KeyLanguageManager::Instance().
  static ExploreService& Instance();
  // `names` gives the country names and must outlive the service.
  explicit ExploreService(manager::KeyLanguageManager& names);

  // One entry per day on which the user's photos were added since local
  // midnight 30 days ago (days of created_at in UTC), newest day first; []
  // when none.
  hubmodel::Result<std::vector<vo::TimelineStat>> RecentPhotoTimeLine(int64_t userId) const;

  // The user's photos added between `start` and `end` (colon layout
  // "2024:01:31 23:59:59", read as UTC; both ends included), newest user
  // photo first, skipping `offset`, at most `limit`; views with their tags
  // and thumbnail addresses. Errors: 400 "invalid start/end time" when
  // either text does not parse; a tag read's error unchanged.
  hubmodel::Result<vo::Page<vo::UserPhoto>> RecentPhotoList(int64_t userId, std::string_view start,
                                                            std::string_view end, int64_t offset, int64_t limit) const;

  // The user's places (country and non-empty city) with their photo counts,
  // most photos first, skipping `offset`, at most `limit` (-1: all, and no
  // offset). The country shows its "zh-CN" name, or its code when it has
  // none; the poster is the place's newest photo's small thumbnail, "" when
  // that photo is gone.
  hubmodel::Result<vo::Page<vo::GeoStat>> Geos(int64_t userId, int64_t offset, int64_t limit) const;

  // The user's tags with their photo counts, most photos first; paging and
  // poster as Geos.
  hubmodel::Result<vo::Page<vo::UserTagStat>> Tags(int64_t userId, int64_t offset, int64_t limit) const;

  // Up to `limit` of the user's favourites whose thumbnails are made and
  // that are no GIF, in random order; views without tags, with thumbnail
  // addresses. [] when none.
  hubmodel::Result<std::vector<vo::UserPhoto>> RecommendedPhotos(int64_t userId, int64_t limit) const;

 private:
  manager::KeyLanguageManager& names_;
};

}  // namespace service
