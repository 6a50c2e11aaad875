/*
 * Works out which filter values a user's library offers to the search page and keeps the finished
 * answers in memory. ListSearchFilters tries the cache; on a miss the flag picks one of two
 * function tables, whose listers run in parallel and whose results are gathered in table order,
 * cached and handed out as one shared object. The listers turn database rows into a SearchFilter
 * directly, through ValuesFilter for a single column or through TwoLevel for grouped values. The
 * cache is the one piece of state defined here that outlives a call, and the two flush functions
 * empty it, so a data change shows up only after a flush or expiry.
 */
#include "core/search/search_filter.h"

#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "core/common/common.h"
#include "core/common/file_types.h"
#include "core/manager/key_language_manager.h"
#include "core/model/vo/json_object.h"
#include "core/storage/dao/filters.h"
#include "core/storage/dao/person.h"
#include "core/storage/dao/user_album.h"
#include "core/storage/dao/user_tag.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "hubmodel/failure.h"
#include "hubutils/cache/expiring_cache.h"
#include "hubutils/parallel/for_each_index.h"

namespace search {

// Sub-filters are SearchFilter values too, so the same leaving-out applies at the second level.
void to_json(nlohmann::ordered_json& j, const SearchFilter& v) {
  vo::JsonObject o(j, 4);
  if (!v.FilterName.empty()) o.Add("filterName", v.FilterName);
  if (!v.FilterValues.empty()) o.Add("filterValues", v.FilterValues);
  if (!v.FilterBindingValues.empty()) o.Add("filterBindingValues", v.FilterBindingValues);
  if (!v.SubFilter.empty()) o.Add("subFilter", v.SubFilter);
}

// Unlike the members of a single filter, the list is added without an emptiness check, so the key
// is present even when no lister offered anything.
void to_json(nlohmann::ordered_json& j, const SearchFilterListResp& v) {
  vo::JsonObject(j, 1).Add("list", v.List);
}

namespace {

using FilterLister = std::optional<SearchFilter> (*)(int64_t userId);

// Table order is answer order.
constexpr std::array<FilterLister, 16> kFullListers = {
    CollectionFilter, TypeFilter, PhotoDateTimeFilter, PhotoLocationFilter, AlbumFilter, PhotoTagFilter,
    MakeModelFilter, ExposureTimeFilter, ISOSpeedRatingsFilter, FocalLengthFilter, FumberFilter,
    PhotoPersonFilter, PhotoFolderFilter, NotAlbumFilter, NotTagFilter, NotGeoFilter,
};
// Leaves out make and model, the four exposure values and the folders. With any flag but "1" those
// six can therefore not turn up in keyword suggestions either, because SuggestFilters searches
// this same answer.
constexpr std::array<FilterLister, 10> kShortListers = {
    CollectionFilter, TypeFilter, PhotoDateTimeFilter, PhotoLocationFilter, AlbumFilter,
    PhotoTagFilter, PhotoPersonFilter, NotAlbumFilter, NotTagFilter, NotGeoFilter,
};

constexpr std::chrono::hours kEntryLifetime{1};
constexpr size_t kMaxStackBytes = 1024;

using FilterCache = hubutils::cache::ExpiringCache<SearchFilterList>;

// A function-local static is built on first use, and the language makes that first use safe when
// several threads arrive together.
FilterCache& Cache() {
  using std::chrono::minutes;
  static FilterCache cache(minutes(30), "search-filter-cache-sweep", minutes(30));
  return cache;
}

// User 42 gives "filter_42_1" for the flag "1" and "filter_42_" for the empty flag. Reading,
// storing and deleting must all build the key here, or a flush would miss the stored entry.
std::string Key(int64_t userId, std::string_view flag) {
  return "filter_" + std::to_string(userId) + "_" + std::string(flag);
}

void DropUserEntries(int64_t userId) {
  Cache().Delete(Key(userId, ""));
  Cache().Delete(Key(userId, "1"));
}

// The flushes never fail their callers: what they raise is logged with the
// stack and dropped.
void LogFlushFailure(const char* format, const std::exception_ptr& caught) {
  std::string stack = hublog::CurrentStackTrace();
  // Cuts by bytes to keep one log entry bounded.
  if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
  hublog::Errorf(format, hubmodel::DescribeFailure(caught).error.Text(), stack);
}

// Each task writes only the slot of its own index, so the vector needs no lock and the answer's
// order does not depend on which lister finishes first. The vector must keep its size while the
// tasks run, since they hold a reference to it.
SearchFilterList concurrencyListFilters(int64_t userId, std::span<const FilterLister> listers) {
  std::vector<std::optional<SearchFilter>> slots(listers.size());
  hubutils::parallel::ForEachIndex(listers.size(), listers.size(), [&](size_t i) {
    try {
      slots[i] = listers[i](userId);
    } catch (...) {
      // Caught inside the task so that one failing lister leaves its slot empty while the others
      // go on. Nothing is logged when the exception converts to no error.
      if (auto err = common::ErrFromRecover(std::current_exception())) {
        hublog::Errorf("concurrencyListFilters err: %s", err->Text());
      }
    }
  });
  auto resp = std::make_shared<SearchFilterListResp>();
  // Closes the gaps: if slots 0 and 2 are filled and slot 1 is empty, the list holds two filters
  // in that order.
  for (auto& slot : slots) {
    if (slot) resp->List.push_back(std::move(*slot));
  }
  // The object becomes const on return; all changes to it have to happen before this point because
  // the cache and its readers share it.
  return resp;
}

SearchFilterList listSearchFiltersFromIndex(int64_t userId, const std::string& flag) {
  SearchFilterList resp = flag == "1" ? concurrencyListFilters(userId, kFullListers)
                                      : concurrencyListFilters(userId, kShortListers);
  // Stored after the listers have finished, so readers see complete answers. No lock spans the
  // computation: two callers that miss together both run the listers.
  Cache().Set(Key(userId, flag), resp, kEntryLifetime);
  return resp;
}

SearchFilter Flag(const char* name) { return SearchFilter{.FilterName = name, .FilterValues = {"1"}}; }

// The non-empty values of one column, or none when there is no row at all.
template <class Member>
std::optional<SearchFilter> ValuesFilter(std::string_view name, const std::vector<entity::Photo>& rows, Member field) {
  // No rows means no filter, but rows whose values are all empty still give a filter that carries
  // just its name. Row order is kept and duplicates are not removed here.
  if (rows.empty()) return std::nullopt;
  SearchFilter f{.FilterName = std::string(name)};
  for (const auto& row : rows) {
    if (!(row.*field).empty()) f.FilterValues.push_back(row.*field);
  }
  return f;
}

// The column name serves twice, as the column to read and as the filter name sent to the client,
// so renaming one renames the other. The member pointer must belong to the same column.
std::optional<SearchFilter> ShootingFilter(int64_t userId, std::string_view column, std::string entity::Photo::*field) {
  return ValuesFilter(column, dao::ListExistPhotoShootingInfoOrderCast(userId, column), field);
}

// Values in first-seen order, each with its own second-level values.
class TwoLevel {
 public:
  // Appends `first` unless it is the last one appended.
  void AddFirst(const std::string& first) {
    // Compares with the last value only, so rows must come grouped: 2024, 2024, 2023 gives two
    // values, while 2024, 2023, 2024 would give three.
    if (values_.empty() || values_.back() != first) values_.push_back(first);
    // Registers the value even if no second-level value follows, and keeps a list that already
    // exists.
    subs_.try_emplace(first);
  }
  void AddSecond(const std::string& first, std::string second) { subs_[first].push_back(std::move(second)); }

  // Callable on an rvalue only, because it empties the collector. The loop has to run before the
  // values are moved out. Years 2024 and 2023 give two values and two sub-filters in the same
  // order, named "2024" and "2023" and holding their months.
  SearchFilter Build(const char* name) && {
    SearchFilter f{.FilterName = name};
    for (const auto& v : values_) f.SubFilter.push_back(SearchFilter{.FilterName = v, .FilterValues = subs_[v]});
    f.FilterValues = std::move(values_);
    return f;
  }

 private:
  std::vector<std::string> values_;
  std::map<std::string, std::vector<std::string>> subs_;
};

}  // namespace

hubmodel::Result<SearchFilterList> ListSearchFilters(int64_t userId, const std::string& flag) {
  // A cached entry holding a null pointer counts as a miss and is computed again.
  if (auto hit = Cache().Get(Key(userId, flag)); hit && *hit) return *hit;
  return listSearchFiltersFromIndex(userId, flag);
}

void FlushFilterCacheByUserId(int64_t userId) {
  try {
    // Both steps share one try block: if the first raises, the person list is not cleaned up.
    DropUserEntries(userId);
    dao::personDao.CleanupPersonListCache(userId);
  } catch (...) {
    LogFlushFailure("handle FlushFilterCacheByUserId error : %v\nStack trace:\n%s", std::current_exception());
  }
}

void flushFilterCache(int64_t userId) {
  try {
    if (userId == 0) {
      Cache().Flush();
    } else {
      DropUserEntries(userId);
    }
  } catch (...) {
    LogFlushFailure("handle flushFilterCache error : %v\nStack trace:\n%s", std::current_exception());
  }
}

std::optional<SearchFilter> CollectionFilter(int64_t userId) {
  if (!dao::CheckCollectedPhotoIsExist(userId)) return std::nullopt;
  return Flag("is_collect");
}

// Gives a filter even for a user without files, then holding no values. Categories come first,
// followed by "live_photo", "gif" and "raw".
std::optional<SearchFilter> TypeFilter(int64_t userId) {
  SearchFilter f{.FilterName = "file_type", .FilterValues = dao::CheckExistCategory(userId)};
  if (dao::CheckLivePhotoTypeIsExist(userId)) f.FilterValues.emplace_back("live_photo");
  // Flags rather than direct appends, since several raw extensions in one library must still give
  // a single "raw".
  bool gif = false;
  bool raw = false;
  const auto& raws = common::RawExtensions();
  for (const auto& type : dao::CheckExistPhotoType(userId)) {
    if (type == "gif") gif = true;
    if (raws.contains(type)) raw = true;
  }
  if (gif) f.FilterValues.emplace_back("gif");
  if (raw) f.FilterValues.emplace_back("raw");
  return f;
}

std::optional<SearchFilter> PhotoDateTimeFilter(int64_t userId) {
  TwoLevel dates;
  for (const auto& row : dao::ListExistPhotosYearMonth(userId)) {
    // Year and month are plain decimals without padding, so March is "3". The filter bar formats
    // its dates the same way.
    std::string year = std::to_string(row.Year);
    dates.AddFirst(year);
    dates.AddSecond(year, std::to_string(row.Month));
  }
  return std::move(dates).Build("photo_date");
}

std::optional<SearchFilter> PhotoLocationFilter(int64_t userId) {
  TwoLevel places;
  auto& names = manager::KeyLanguageManager::Instance();
  for (const auto& row : dao::ListExistPhotosLocationInfoList(userId)) {
    // A row without a country code is dropped even if it names a city, as a city needs a
    // first-level value to hang under.
    if (row.CountryCode.empty()) continue;
    std::string country = names.GetCountryName("zh-CN", row.CountryCode);
    if (country.empty()) {
      hublog::Errorf("ReCountryName not found CountryCode:%s", row.CountryCode);
      continue;
    }
    places.AddFirst(country);
    // A country whose rows have no city stays selectable, with an empty sub-filter.
    if (!row.City.empty()) places.AddSecond(country, row.City);
  }
  return std::move(places).Build("photo_location");
}

std::optional<SearchFilter> AlbumFilter(int64_t userId) {
  auto albums = dao::UserAlbumDao.ListByOwnerUserId(userId);
  if (albums.empty()) return std::nullopt;
  SearchFilter f{.FilterName = "album_name"};
  for (auto& a : albums) f.FilterValues.push_back(std::move(a.Name));
  return f;
}

std::optional<SearchFilter> PhotoTagFilter(int64_t userId) {
  auto tags = dao::UserTagDao.ListByUserId(userId);
  if (tags.empty()) return std::nullopt;
  SearchFilter f{.FilterName = "photo_tag"};
  for (auto& t : tags) f.FilterValues.push_back(std::move(t.Name));
  return f;
}

std::optional<SearchFilter> MakeModelFilter(int64_t userId) {
  auto rows = dao::ListExistPhotoModelAndMake(userId);
  if (rows.empty()) return std::nullopt;
  TwoLevel cameras;
  // AddFirst alone would repeat a make that returns later. Rows X/a, Y/b, X/c give the values X,
  // Y, with a and c under X.
  std::set<std::string, std::less<>> seen;
  for (const auto& row : rows) {
    if (row.Make.empty()) continue;
    // A make comes back once per model, not always next to itself.
    if (seen.insert(row.Make).second) cameras.AddFirst(row.Make);
    if (!row.Model.empty()) cameras.AddSecond(row.Make, row.Model);
  }
  return std::move(cameras).Build("make_model");
}

std::optional<SearchFilter> ExposureTimeFilter(int64_t userId) {
  return ValuesFilter("exposure_time", dao::ListExistPhotoExposureTime(userId), &entity::Photo::ExposureTime);
}

std::optional<SearchFilter> ISOSpeedRatingsFilter(int64_t userId) {
  return ShootingFilter(userId, dao::kShootingIsoSpeedRatings, &entity::Photo::ISOSpeedRatings);
}

std::optional<SearchFilter> FocalLengthFilter(int64_t userId) {
  return ShootingFilter(userId, dao::kShootingFocalLength, &entity::Photo::FocalLength);
}

std::optional<SearchFilter> FumberFilter(int64_t userId) {
  return ShootingFilter(userId, dao::kShootingFumber, &entity::Photo::Fumber);
}

std::optional<SearchFilter> PhotoPersonFilter(int64_t userId) {
  auto persons = dao::personDao.ListPersonWithStatInCache(userId, 0, false);
  if (!persons) {
    hublog::Errorf("ListPersonWithStatInCache error: %v", persons.error().Text());
    return std::nullopt;
  }
  if (!*persons || (*persons)->empty()) return std::nullopt;
  SearchFilter f{.FilterName = "person"};
  for (const auto& p : **persons) {
    // Name and id are pushed together so that index i means the same person in both lists; an
    // empty name must therefore keep its place.
    f.FilterValues.push_back(p.Name);
    f.FilterBindingValues.push_back(std::to_string(p.ID));
  }
  return f;
}

std::optional<SearchFilter> PhotoFolderFilter(int64_t userId) {
  return ValuesFilter("file_dir", dao::ListExistPhotoFolder(userId), &entity::Photo::FileDir);
}

std::optional<SearchFilter> NotAlbumFilter(int64_t userId) {
  if (!dao::CheckNotAlbumPhotoIsExist(userId)) return std::nullopt;
  // The value "1" is what buildAntiQueryEntity compares against to switch this restriction on, and
  // the same holds for the two filters below.
  return Flag("not_album");
}

std::optional<SearchFilter> NotTagFilter(int64_t userId) {
  if (!dao::CheckNotTagPhotoIsExist(userId)) return std::nullopt;
  return Flag("not_tag");
}

std::optional<SearchFilter> NotGeoFilter(int64_t userId) {
  if (!dao::CheckNotGeoPhotoIsExist(userId)) return std::nullopt;
  return Flag("not_geo");
}

}  // namespace search
