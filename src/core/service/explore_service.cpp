/*
 * Builds the explore views of one user's library: a timeline and list of recent photos, statistics
 * by city and by tag, and a random selection. Each method runs its queries inside guarded, which
 * turns exceptions into error results, and then converts the rows into view objects. The two
 * statistics share PosterUrls, which resolves their cover photos in a batch, and the two photo
 * lists share views. Apart from the reference to the language manager, the service holds no state
 * between calls.
 */
#include "core/service/explore_service.h"

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "core/common/common.h"
#include "core/common/data_paths.h"
#include "core/model/converter/timeline_converter.h"
#include "core/model/converter/user_photo_converter.h"
#include "core/service/user_photo_tag_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/sdatetime/sdatetime.h"

namespace service {
namespace {

// Geos asks for country names in this language whatever the requester's own language is.
constexpr std::string_view kCountryLanguage = "zh-CN";

// Runs `read`, turning what the stores raise into the error.
template <class F>
auto guarded(F&& read) -> decltype(read()) {
  // An error that `read` returns passes through unchanged; only exceptions are converted. The
  // lambda must return a hubmodel::Result, because the failure built below has to convert to the
  // same type.
  try {
    return read();
  } catch (...) {
    auto err = common::ErrFromRecover(std::current_exception());
    return hubmodel::Fail(err ? *err : hubmodel::Error("unknown failure"));
  }
}

// Text that does not parse gives no value instead of 0, so that the caller can refuse it and not
// query from a wrong time.
std::optional<int64_t> unixMs(std::string_view text) {
  auto t = sdatetime::ToTime(text);
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}

std::string posterOf(const std::unordered_map<int64_t, std::string>& urls, int64_t coverId) {
  // A cover without a URL gives an empty string, so its statistics row is still listed, just
  // without a picture.
  auto u = urls.find(coverId);
  return u == urls.end() ? std::string() : u->second;
}

// The listing reads leave out the user id; every row is the requester's.
std::vector<vo::UserPhoto> views(std::vector<bo::UserPhoto>& rows, int64_t userId, const TagsByUserPhoto& tags) {
  std::vector<vo::UserPhoto> out;
  out.reserve(rows.size());
  for (bo::UserPhoto& row : rows) {
    // Changes the caller's rows in place, and must come before the conversion, which takes the
    // whole row.
    row.UserId = userId;
    // The span stays empty for a photo without tags. Otherwise it points into `tags`, which
    // therefore has to outlive the conversion.
    std::span<const entity::UserTag> own;
    if (auto t = tags.find(row.Id); t != tags.end()) own = t->second;
    out.push_back(converter::UserPhotoConverter::BO2VOWithCondition(row, own, "", true));
  }
  return out;
}

}  // namespace

std::unordered_map<int64_t, std::string> PosterUrls(std::span<const int64_t> coverIds) {
  std::unordered_map<int64_t, std::string> urls;
  if (coverIds.empty()) return urls;
  // Joins in memory with two batch queries: user photo to photo id, then photo id to UUID. Several
  // user photos may share one photo, so the set asks for each photo once.
  std::unordered_map<int64_t, int64_t> photoOf;
  std::set<int64_t> photoIds;
  for (const entity::UserPhoto& up : dao::UserPhotoDao.ListByIds(coverIds)) {
    photoOf.emplace(up.Id, up.PhotoId);
    photoIds.insert(up.PhotoId);
  }
  if (photoIds.empty()) return urls;
  std::unordered_map<int64_t, std::string> uuidOf;
  for (entity::Photo& p : dao::PhotoDao.ListByIds(std::vector<int64_t>(photoIds.begin(), photoIds.end()))) {
    uuidOf.emplace(p.Id, std::move(p.UUID));
  }
  for (const auto& [id, photoId] : photoOf) {
    // The URL is built from the user photo's id and the photo's UUID. A cover whose photo row is
    // gone is left out of the result, which posterOf then reads as empty.
    if (auto u = uuidOf.find(photoId); u != uuidOf.end()) urls.emplace(id, common::BuildImageSmallUrl(id, u->second));
  }
  return urls;
}

ExploreService& ExploreService::Instance() {
  // Allocated once and not deleted, so no destructor runs at exit while other threads or static
  // objects might still use the service.
  static ExploreService* instance = new ExploreService(manager::KeyLanguageManager::Instance());
  return *instance;
}

ExploreService::ExploreService(manager::KeyLanguageManager& names) : names_(names) {}

hubmodel::Result<std::vector<vo::TimelineStat>> ExploreService::RecentPhotoTimeLine(int64_t userId) const {
  return guarded([&]() -> hubmodel::Result<std::vector<vo::TimelineStat>> {
    return converter::BuildTimeline(dao::UserPhotoDao.StatCreatedAtTimelineByUserId(userId));
  });
}

hubmodel::Result<vo::Page<vo::UserPhoto>> ExploreService::RecentPhotoList(int64_t userId, std::string_view start,
                                                                          std::string_view end, int64_t offset,
                                                                          int64_t limit) const {
  const std::optional<int64_t> from = unixMs(start);
  const std::optional<int64_t> to = unixMs(end);
  // Both times are checked before the store is touched, so a bad request costs no query.
  if (!from || !to) return hubmodel::Fail(hubmodel::bizerror::BadRequest("invalid start/end time"));
  return guarded([&]() -> hubmodel::Result<vo::Page<vo::UserPhoto>> {
    std::vector<bo::UserPhoto> rows = dao::UserPhotoDao.ListByUserIdCreatedAt(userId, *from, *to, offset, limit);
    vo::Page<vo::UserPhoto> page;
    // An empty page is a success, and returning here saves the tag query.
    if (rows.empty()) return page;
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const bo::UserPhoto& r : rows) ids.push_back(r.Id);
    auto tags = UserPhotoTagService::BatchGetTags(ids);
    // A failed tag lookup fails the whole list; photos are not returned as if they had no tags.
    if (!tags) return hubmodel::Fail(tags.error());
    page.List = views(rows, userId, *tags);
    return page;
  });
}

hubmodel::Result<vo::Page<vo::GeoStat>> ExploreService::Geos(int64_t userId, int64_t offset, int64_t limit) const {
  return guarded([&]() -> hubmodel::Result<vo::Page<vo::GeoStat>> {
    const std::vector<bo::GeoStat> rows = dao::UserPhotoDao.StatCityByUserIdOrderByCnt(userId, offset, limit);
    vo::Page<vo::GeoStat> page;
    if (rows.empty()) return page;
    // The sets remove repeats: three cities of one country ask for that country's name once.
    std::set<int64_t> covers;
    std::set<std::string> codes;
    for (const bo::GeoStat& r : rows) {
      covers.insert(r.FirstUserPhotoId);
      codes.insert(r.CountryCode);
    }
    const auto urls = PosterUrls(std::vector<int64_t>(covers.begin(), covers.end()));
    const std::vector<std::string> codeList(codes.begin(), codes.end());
    const std::map<std::string, std::string> names = names_.GetCountryNames(kCountryLanguage, codeList);
    page.List.reserve(rows.size());
    for (const bo::GeoStat& r : rows) {
      auto name = names.find(r.CountryCode);
      // A missing or empty translation falls back to the country code, so the row keeps a label.
      const bool named = name != names.end() && !name->second.empty();
      page.List.push_back(
          vo::GeoStat{named ? name->second : r.CountryCode, r.City, r.ItemCount, posterOf(urls, r.FirstUserPhotoId)});
    }
    return page;
  });
}

hubmodel::Result<vo::Page<vo::UserTagStat>> ExploreService::Tags(int64_t userId, int64_t offset, int64_t limit) const {
  return guarded([&]() -> hubmodel::Result<vo::Page<vo::UserTagStat>> {
    const std::vector<bo::UserTagStat> rows = dao::UserPhotoDao.StatTagByUserIdOrderByCnt(userId, offset, limit);
    vo::Page<vo::UserTagStat> page;
    if (rows.empty()) return page;
    std::set<int64_t> covers;
    // Tags may share a cover photo; the set keeps its id from being looked up twice.
    for (const bo::UserTagStat& r : rows) covers.insert(r.FirstUserPhotoId);
    const auto urls = PosterUrls(std::vector<int64_t>(covers.begin(), covers.end()));
    page.List.reserve(rows.size());
    for (const bo::UserTagStat& r : rows) {
      page.List.push_back(vo::UserTagStat{r.Name, r.ItemCount, posterOf(urls, r.FirstUserPhotoId)});
    }
    return page;
  });
}

hubmodel::Result<std::vector<vo::UserPhoto>> ExploreService::RecommendedPhotos(int64_t userId, int64_t limit) const {
  return guarded([&]() -> hubmodel::Result<std::vector<vo::UserPhoto>> {
    std::vector<bo::UserPhoto> rows = dao::UserPhotoDao.ListRandomlyByUserIdIsCollectHasThumbnail(userId, 1, 1, limit);
    // The empty tag table means these photos are converted without tags, and no tag query is made.
    return views(rows, userId, {});
  });
}

}  // namespace service
