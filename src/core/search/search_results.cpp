/*
 * Answers one search request and writes the answer as JSON. ListSearchResults turns the filters,
 * the keyword and the anti-filters into query records, asks the index for photo ids, reads those
 * photos from the database and sorts them. From the sorted rows it derives the id list, which then
 * feeds the tags, the timeline and the filter bar, and finally either the ids or the converted
 * photos go into the answer. Failures of the index query or the photo read end the search, while
 * those caught in the helpers are logged and leave their part empty. No state is kept between
 * calls.
 */
#include "core/search/search_results.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>

#include "core/common/common.h"
#include "core/model/converter/timeline_converter.h"
#include "core/model/converter/user_photo_converter.h"
#include "core/search/search_suggest.h"
#include "core/service/user_photo_tag_service.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/filters.h"
#include "core/storage/dao/person.h"
#include "core/storage/dao/user_album.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_tag.h"
#include "core/storage/search_index/photo_search_query.h"
#include "core/util/text/text.h"
#include "hublog/log.h"
#include "hubutils/slicex/fragment.h"

namespace search {
namespace {

constexpr int64_t kDefaultLimit = 10000;
constexpr int kFuzzyTagLimit = 100;

// The text of a failure a store raised.
std::string raisedText() {
  // Works only when called from within a catch block, since std::current_exception is null
  // anywhere else.
  auto err = common::ErrFromRecover(std::current_exception());
  return err ? err->Text() : "unknown failure";
}

// For "photo_date", "photo_location" and "make_model": each sub-filter sets
// the pair (its name, its value), the last one wins; without any, the
// first of the pair is the filter's value.
void setPair(const req::SearchFilter& f, std::string& first, std::string& second, bool lower) {
  auto form = [lower](const std::string& s) { return lower ? text::ToLower(s) : s; };
  // With the sub-filters (2023, 5) and (2024, 3) the pair ends as 2024 and 3. A plain "2024"
  // without sub-filters sets the year and leaves the month alone.
  for (const auto& sub : f.SubFilters) {
    first = form(sub.FilterName);
    second = form(sub.FilterValue);
  }
  if (first.empty()) first = form(f.FilterValue);
}

// The values go to different fields, so "gif" followed by "video" sets both the file type and the
// category instead of replacing one with the other. Unknown values change nothing.
void applyFileType(const std::string& value, entity::SearchFilter& q) {
  if (value == "gif") {
    q.FileType = "gif";
  } else if (value == "raw") {
    q.IsRaw = "1";
  } else if (value == "photo" || value == "video") {
    q.Category = value;
  } else if (value == "live_photo") {
    q.IsLive = "1";
  }
}

std::vector<std::string> decimalIds(const auto& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(std::to_string(r.Id));
  return ids;
}

// Tag matching merely widens a keyword search, so a failed lookup gives no ids and the search goes
// on. This store raises its errors, whereas the person store below returns them; hence the two
// ways of handling.
std::vector<std::string> fuzzyTagIds(int64_t userId, const std::string& keyword) {
  try {
    return decimalIds(dao::UserTagDao.SearchByUserIdAndName(userId, keyword, kFuzzyTagLimit));
  } catch (...) {
    hublog::Errorf("SearchByUserIdAndName userId:%d err:%v", userId, raisedText());
    return {};
  }
}

std::vector<std::string> fuzzyPersonIds(int64_t userId, const std::string& keyword) {
  auto persons = dao::personDao.FuzzyListByUserIdAndName(userId, keyword);
  if (!persons) {
    hublog::Errorf("FuzzyListByUserIdAndName userId:%d err:%v", userId, persons.error().Text());
    return {};
  }
  return decimalIds(*persons);
}

// The album holding most of the photos of each fragment of the result.
std::vector<entity::UserAlbum> mostUsedAlbums(std::span<const int64_t> ids) {
  std::vector<entity::UserAlbum> albums;
  for (auto part : hubutils::slicex::Fragments(ids, dao::kDefaultFragmentSize)) {
    if (part.empty()) continue;
    // The try block sits inside the loop so that a failing fragment loses its own album and keeps
    // those found in the others.
    try {
      auto most = dao::GetMostUserPhotoAlbumName(part, 1);
      albums.insert(albums.end(), most.begin(), most.end());
    } catch (...) {
      hublog::Errorf("getMostUserPhotoAlbumName err:%v", raisedText());
    }
  }
  return albums;
}

}  // namespace

// About what one photo's view takes as text, so that the answer's text is
// not copied over and over while it grows.
constexpr size_t kPhotoTextBytes = 1024;

void WriteJson(hubweb::JsonWriter& w, const SearchResultsResp& v) {
  // For 10,000 photos this reserves 10,240,000 bytes up front. It is an estimate and sets no limit
  // on the text.
  if (v.List) w.Reserve(v.List->size() * kPhotoTextBytes);
  w.BeginObject().Key("list");
  // The key is already written, so a value has to follow in either case; null keeps the answer's
  // shape the same for both views.
  if (v.List) {
    w.BeginArray();
    for (const vo::UserPhoto& photo : *v.List) vo::WriteJson(w, photo);
    w.EndArray();
  } else {
    w.Null();
  }
  // A set but empty id list is written as [], an unset one as null. Both branches are spelled as
  // ordered_json to give the conditional one type.
  w.Key("idList").Value(v.IdList ? nlohmann::ordered_json(*v.IdList) : nlohmann::ordered_json(nullptr));
  w.Key("timeline").Value(v.Timeline.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.Timeline));
  w.Key("total").Value(nlohmann::ordered_json(v.Total));
  w.Key("filterBar").Value(vo::SuggestFilterList(v.FilterBar));
  w.EndObject();
}

// Tags and persons accumulate, so two "photo_tag" filters add two ids. Fields such as the folder
// or the focal length hold one value, which a later filter overwrites.
entity::SearchFilter buildQueryEntity(int64_t userId, const std::vector<req::SearchFilter>& filters) {
  entity::SearchFilter q;
  q.UserId = userId;
  for (const auto& f : filters) {
    const std::string& name = f.FilterName;
    const std::string& value = f.FilterValue;
    if (name == "is_collect") {
      q.IsCollect = "1";
    } else if (name == "file_type") {
      applyFileType(value, q);
    } else if (name == "photo_date") {
      setPair(f, q.PhotoYear, q.PhotoMonth, false);
    } else if (name == "photo_location") {
      setPair(f, q.CountryName, q.City, false);
    } else if (name == "make_model") {
      // The one pair that is lower-cased; dates and places keep the spelling of the request.
      setPair(f, q.Make, q.Model, true);
    } else if (name == "album_name") {
      try {
        if (auto album = dao::UserAlbumDao.SelectByUserIdAlbumName(userId, value)) {
          // ListSearchResults reads an empty album id as "no album chosen" and then offers albums
          // in the filter bar, which also happens when the name matched none.
          q.AlbumId = std::to_string(album->Id);
        }
      } catch (...) {
        hublog::Errorf("SelectByUserIdAlbumName name:%s err:%v", value, raisedText());
      }
    } else if (name == "photo_tag") {
      try {
        if (auto tag = dao::UserTagDao.SelectByUserIdAndName(userId, value)) {
          q.TagIds.push_back(std::to_string(tag->Id));
        }
      } catch (...) {
        hublog::Errorf("SelectByUserIdAndName name:%s err:%v", value, raisedText());
      }
    } else if (name == "exposure_time") {
      q.ExposureTime = value;
    } else if (name == "ISO_speed_ratings") {
      q.ISOSpeedRatings = value;
    } else if (name == "focal_length") {
      q.FocalLength = value;
    } else if (name == "fumber") {
      q.Fumber = value;
    } else if (name == "person") {
      // A non-empty person list also stops ListSearchResults from matching persons by keyword.
      q.PersonIds.push_back(value);
    } else if (name == "file_dir") {
      q.FileDir = value;
    }
  }
  return q;
}

entity::AntiSearchFilter buildAntiQueryEntity(const std::vector<req::SearchFilter>& antiFilters) {
  entity::AntiSearchFilter a;
  for (const auto& f : antiFilters) {
    const std::string& name = f.FilterName;
    if (name == "not_album") {
      // Assigned rather than only switched on, so a later "not_album" with any value but "1" turns
      // it off again.
      a.NotAlbum = f.FilterValue == "1";
    } else if (name == "not_tag") {
      a.NotTag = f.FilterValue == "1";
    } else if (name == "not_geo") {
      a.NotGeo = f.FilterValue == "1";
    } else if (name == "anti_tag_id") {
      a.AntiTagId = f.FilterValue;
    } else if (name == "anti_album_id") {
      a.AntiAlbumId = f.FilterValue;
    }
  }
  return a;
}

std::unordered_map<int64_t, std::vector<entity::UserTag>> batchGetTags(std::span<const int64_t> userPhotoIds) {
  auto tags = service::UserPhotoTagService::BatchGetTags(userPhotoIds);
  // An empty map stands for a failed read as well as for photos without tags; the caller treats
  // the two alike.
  if (!tags) {
    hublog::Errorf("batchGetTags err:%v", tags.error());
    return {};
  }
  return std::move(*tags);
}

std::vector<vo::TimelineStat> buildTimeline(const dao::Context& ctx, std::span<const int64_t> userPhotoIds) {
  auto counts = dao::UserPhotoDao.StatTimelineByUserPhotoId(ctx, userPhotoIds);
  if (counts.err) {
    hublog::Errorf("query user photo id list error: %s", counts.err->Text());
    return {};
  }
  return converter::BuildTimeline(counts.rows);
}

hubmodel::Result<SearchResultsResp> ListSearchResults(std::stop_token stop, int64_t userId,
                                                      const req::SearchResultsReq& req) {
  // Has to come before the keyword step, which checks whether the filters already chose persons.
  entity::SearchFilter query = buildQueryEntity(userId, req.Filters);
  if (!req.Keyword.empty()) {
    query.FuzzyTagIds = fuzzyTagIds(userId, req.Keyword);
    if (query.PersonIds.empty()) query.FuzzyPersonIds = fuzzyPersonIds(userId, req.Keyword);
  }
  const entity::AntiSearchFilter anti = buildAntiQueryEntity(req.AntiFilters);
  const int64_t limit = req.Limit == 0 ? kDefaultLimit : req.Limit;

  auto ids = search_index::QueryUserPhotoIdList(stop, &query, anti, req.Keyword, limit, 0);
  if (!ids) {
    hublog::Errorf("query user photo id list error: %s", ids.error().Text());
    return hubmodel::Fail(ids.error());
  }

  // Carries the stop request into the photo read and the timeline count. The tag and album reads
  // below do not take this context.
  const dao::Context ctx = dao::WithStop(dao::Context(), stop);
  std::vector<bo::UserPhoto> rows;
  // With no ids the read is skipped, and the search still succeeds with a total of 0.
  if (!ids->empty()) {
    auto read = dao::ListUserPhotoBoByUserIdAndUserPhotoIds(ctx, userId, *ids);
    if (read.err) {
      hublog::Errorf("ListUserPhotoBoByUserIdAndUserPhotoIds list error: %s", read.err->Text());
      return hubmodel::Fail(*read.err);
    }
    // Ordered through indices: a row is large, so each is moved once.
    std::vector<size_t> order(read.rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Equal date-times fall back to the id, so photos 7 and 3 of the same moment come out as 3, 7.
    // That tie-break makes the order repeatable although std::sort is not stable.
    std::sort(order.begin(), order.end(), [&read](size_t a, size_t b) {
      const bo::UserPhoto& x = read.rows[a];
      const bo::UserPhoto& y = read.rows[b];
      if (x.DateTime != y.DateTime) return x.DateTime > y.DateTime;
      return x.Id < y.Id;
    });
    rows.reserve(order.size());
    // Leaves the read rows moved-from; nothing may compare or use them after this loop.
    for (size_t i : order) rows.push_back(std::move(read.rows[i]));
  }

  // Built from the rows that were read, not from the index's ids. If the index gives 5 ids and the
  // database returns 4 photos, the total is 4 and the tags, timeline and bar cover those 4.
  std::vector<int64_t> resultIds;
  resultIds.reserve(rows.size());
  for (const auto& r : rows) resultIds.push_back(r.Id);

  SearchResultsResp resp;
  resp.Total = resultIds.size();
  const auto tags = batchGetTags(resultIds);
  if (!resultIds.empty()) resp.Timeline = buildTimeline(ctx, resultIds);
  if (req.ShowFilterBar) {
    // Once an album is chosen there is nothing to suggest, so the query for the most used ones is
    // skipped.
    const std::vector<entity::UserAlbum> albums =
        query.AlbumId.empty() ? mostUsedAlbums(resultIds) : std::vector<entity::UserAlbum>{};
    resp.FilterBar = buildFilterBarFromSearchResultList(req.Filters, rows, tags, albums);
  }
  if (req.ViewMode == "simple") {
    // Moved here at the end because the tags, the timeline and the albums above still read it. Any
    // other view mode falls through to the full photo list.
    resp.IdList = std::move(resultIds);
    return resp;
  }
  std::vector<vo::UserPhoto> list;
  list.reserve(rows.size());
  for (const auto& r : rows) {
    auto t = tags.find(r.Id);
    // Stays an empty span for a photo without tags. Otherwise it points into the tag map, which
    // outlives the loop.
    std::span<const entity::UserTag> photoTags;
    if (t != tags.end()) photoTags = t->second;
    list.push_back(converter::UserPhotoConverter::BO2VOWithCondition(r, photoTags, "", true));
  }
  resp.List = std::move(list);
  return resp;
}

}  // namespace search
