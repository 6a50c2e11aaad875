/*
 * Chooses which filters to offer next, either from a finished search or from a typed keyword. For
 * the filter bar, buildFilterBarFromSearchResultList counts the values found in the result's
 * photos, leaves out what the request already selects and takes the best-ranked ones. For a
 * keyword, SuggestFilters searches the user's cached filter lists for the text, adds what a
 * recognized media or favourites word stands for, and shapes the hits by how many filters matched.
 * Both paths use the table kFilterBar for order and limits. Counters and name lookups live for one
 * call.
 */
#include "core/search/search_suggest.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/common/file_types.h"
#include "core/manager/key_language_manager.h"
#include "core/search/search_filter.h"
#include "core/util/text/text.h"
#include "hublog/log.h"

namespace search {
namespace {

// The bar's filter names in output order, with how many of the best-ranked
// positions may give first-level (plain) and second-level (sub) choices.
struct BarRow {
  std::string_view name;
  // The two limits are applied differently. The bar built from photos uses them as positions in
  // one ranking that mixes both levels, while keyword suggestions apply them to two separate
  // lists.
  size_t plain;
  size_t sub;
};
constexpr std::array<BarRow, 9> kFilterBar = {{
    {"is_collect", 1, 0},
    {"file_type", 1, 0},
    {"photo_location", 1, 2},
    {"photo_date", 1, 2},
    {"person", 3, 0},
    {"album_name", 2, 0},
    {"file_dir", 3, 0},
    {"photo_tag", 2, 0},
    {"make_model", 1, 1},
}};

// Longest keyword compiled as a pattern; RE2 keeps the match linear, the cap
// keeps the compile small.
constexpr size_t kMaxPatternBytes = 256;
// Most choices one matched filter gives.
constexpr size_t kOnlyOneTypeLimit = 10;

// Filter bar ------------------------------------------------------------

// A counted key: the name, the value and, for a second-level choice, the
// sub-value. Kept apart so that no ';' inside a value can join two keys.
using BarKey = std::tuple<std::string, std::string, std::optional<std::string>>;

struct FilterItemCount {
  vo::SuggestFilter SF;
  int64_t Count = 0;
};

// Counts choices per filter name. The index maps a key to its position in the name's list, which
// works because lists only grow while counting. TakeRanked moves a list out and leaves the index
// behind, so all counting must be finished before the first take.
class FilterBarCounter {
 public:
  explicit FilterBarCounter(const std::vector<req::SearchFilter>& filters) {
    for (const auto& f : filters) {
      // The plain key is added even when sub-filters are present. Choosing 2024 with month 3 thus
      // hides both "2024" and "2024, month 3" from the bar, while month 4 of 2024 can still be
      // offered.
      selected_.emplace(f.FilterName, f.FilterValue, std::nullopt);
      for (const auto& sub : f.SubFilters) selected_.emplace(f.FilterName, sub.FilterName, sub.FilterValue);
    }
  }

  // checkAndCountFilter: counts the plain key and, with a sub-value, the
  // combined key, each unless the request selects it.
  void Count(const std::string& name, const std::string& value, const std::string* sub = nullptr) {
    // Of three photos in country X, two of them in city Y, the plain key X reaches 3 and the
    // combined key X with Y reaches 2.
    count(BarKey{name, value, std::nullopt},
          [&] { return vo::SuggestFilter{.FilterName = name, .FilterValue = value}; });
    if (sub == nullptr) return;
    count(BarKey{name, value, *sub}, [&] {
      // The first-level value is repeated as the sub-filter's name, the same form in which setPair
      // reads a pair back from a request.
      return vo::SuggestFilter{.FilterName = name,
                               .FilterValue = value,
                               .SubFilters = {vo::SuggestFilter{.FilterName = value, .FilterValue = *sub}}};
    });
  }

  // Hands out the items of `name`, highest count first; equal counts keep
  // the order in which they were first seen.
  std::vector<FilterItemCount> TakeRanked(std::string_view name) {
    auto it = items_.find(name);
    if (it == items_.end()) return {};
    std::vector<FilterItemCount> items = std::move(it->second);
    std::stable_sort(items.begin(), items.end(),
                     [](const FilterItemCount& a, const FilterItemCount& b) { return a.Count > b.Count; });
    return items;
  }

 private:
  template <class Make>
  void count(BarKey key, Make make) {
    if (selected_.contains(key)) return;
    // A reference into the key, so it has to be used before the key is moved into the index on the
    // try_emplace line.
    const std::string& name = std::get<0>(key);
    auto& list = items_[name];
    // The current size is the position the new item gets if the key is fresh; for a known key it
    // is ignored and the stored position returned. The index and the list must grow together.
    auto [pos, fresh] = index_.try_emplace(std::move(key), list.size());
    if (fresh) {
      // The choice is built only for a fresh key, so repeated values cost just a lookup and an
      // increment.
      list.push_back(FilterItemCount{make(), 1});
    } else {
      ++list[pos->second].Count;
    }
  }

  std::set<BarKey> selected_;
  std::map<BarKey, size_t> index_;  // key to its place in its name's list
  std::map<std::string, std::vector<FilterItemCount>, std::less<>> items_;
};

// Country names of one bar, each code looked up once.
class CountryNames {
 public:
  // The code's name, "" (logged) when it has none.
  const std::string& Name(const std::string& code) {
    // An empty name is remembered too, so an unknown code is logged once per bar rather than once
    // per photo. References into a std::map survive later insertions, so the returned name stays
    // valid while the object lives.
    auto [it, fresh] = names_.try_emplace(code);
    if (fresh) {
      it->second = manager::KeyLanguageManager::Instance().GetCountryName("zh-CN", code);
      if (it->second.empty()) hublog::Errorf("country not found: %s", code);
    }
    return it->second;
  }

 private:
  std::map<std::string, std::string> names_;
};

// Suggestions -----------------------------------------------------------

constexpr std::array<std::string_view, 5> kExcludedNames = {"is_collect", "fumber", "ISO_speed_ratings", "focal_length",
                                                            "exposure_time"};

// The media-type words and the intent each names. A hash map: the words
// are tried in no defined order.
const std::unordered_map<std::string, std::string>& MediaTypeWords() {
  static const std::unordered_map<std::string, std::string> words = {
      {"照片", "photo"},      {"photos", "photo"},      {"pictures", "photo"},  {"视频", "video"},
      {"Video", "video"},     {"动图", "gif"},          {"RAW", "RAW"},         {"实况", "live_photo"},
      {"Live", "live_photo"}, {"motion", "live_photo"}, {"动态", "live_photo"},
  };
  return words;
}

// What one filter (or one of its sub-filters) offers for a word.
struct MatchRecord {
  std::string FilterName{};
  std::vector<std::string> FilterValues{};
  std::vector<std::string> FilterBindingValues{};  // parallel to FilterValues
  std::vector<MatchRecord> SubFilters{};           // second-level hits, one value each

  bool Empty() const { return FilterValues.empty() && SubFilters.empty(); }
};

using MatchMap = std::map<std::string, MatchRecord>;

// `lowerWord` is already lower-cased.
MatchRecord searchFilter(const SearchFilter& filter, const std::string& lowerWord) {
  MatchRecord out{.FilterName = filter.FilterName};
  for (size_t i = 0; i < filter.FilterValues.size(); ++i) {
    const std::string& value = filter.FilterValues[i];
    // Finds the word anywhere in the value, ignoring case. An empty word is found in every
    // non-empty value; empty values, such as an unnamed person, never match.
    if (value.empty() || text::ToLower(value).find(lowerWord) == std::string::npos) continue;
    out.FilterValues.push_back(value);
    // Pushes an empty string when there is no binding value, to keep both lists the same length.
    out.FilterBindingValues.push_back(i < filter.FilterBindingValues.size() ? filter.FilterBindingValues[i]
                                                                            : std::string());
  }
  for (const SearchFilter& sub : filter.SubFilter) {
    MatchRecord r = searchFilter(sub, lowerWord);
    if (r.Empty()) continue;
    // One record per hit: if the word fits two cities of country X, two records named X result,
    // each with one city. Only the sub-filter's own values are taken over, which suits the two
    // levels TwoLevel builds.
    for (const std::string& v : r.FilterValues) {
      out.SubFilters.push_back(
          MatchRecord{.FilterName = r.FilterName, .FilterValues = {v}, .FilterBindingValues = r.FilterBindingValues});
    }
  }
  return out;
}

MatchMap searchFilterValues(const SearchFilterListResp& list, const std::string& word) {
  const std::string lowerWord = text::ToLower(word);
  MatchMap found;
  for (const SearchFilter& filter : list.List) {
    // "is_collect" is skipped here but can still enter through the recognized intent in
    // SuggestFilters.
    if (std::find(kExcludedNames.begin(), kExcludedNames.end(), filter.FilterName) != kExcludedNames.end()) continue;
    MatchRecord r = searchFilter(filter, lowerWord);
    // Filters without a hit are not stored, because SuggestFilters decides by the size of this
    // map.
    if (!r.Empty()) found[filter.FilterName] = std::move(r);
  }
  return found;
}

// The intent the keyword names as a pattern, or none.
std::optional<std::string> recognizeIntent(const std::string& keyword) {
  const std::string inputWord = text::ToLower(keyword);
  // Checked before compiling, so an overlong keyword costs no pattern at all. It still goes
  // through the plain text search, as does one that is not a valid pattern.
  if (inputWord.size() > kMaxPatternBytes) {
    hublog::Errorf("regexp.Compile inputWord:%s err:%v", inputWord.substr(0, kMaxPatternBytes),
                   "pattern longer than " + std::to_string(kMaxPatternBytes) + " bytes");
    return std::nullopt;
  }
  RE2::Options options;
  // Silences RE2's own error output; the failure is logged below instead.
  options.set_log_errors(false);
  RE2 re(inputWord, options);
  if (!re.ok()) {
    hublog::Errorf("regexp.Compile inputWord:%s err:%v", inputWord, re.error());
    return std::nullopt;
  }
  for (const auto& [word, intent] : MediaTypeWords()) {
    // The keyword is the pattern and the listed word is the text, so part of a word is enough:
    // "pic" fits "pictures" and gives "photo".
    if (RE2::PartialMatch(word, re)) return intent;
  }
  // Reached only when no media word fits, so media types take precedence over favourites.
  if (RE2::PartialMatch("收藏", re)) return "is_collect";
  return std::nullopt;
}

// The index must be below the number of values. The binding value may be missing, as in the
// "is_collect" record that SuggestFilters builds by hand.
void appendFirstLevel(std::vector<vo::SuggestFilter>& out, const MatchRecord& entry, size_t i) {
  out.push_back(vo::SuggestFilter{
      .FilterName = entry.FilterName,
      .FilterValue = entry.FilterValues[i],
      .FilterBindingValue = i < entry.FilterBindingValues.size() ? entry.FilterBindingValues[i] : std::string()});
}

// Needs a sub-record with at least one value; searchFilter creates them with exactly one.
void appendSecondLevel(std::vector<vo::SuggestFilter>& out, const MatchRecord& entry, const MatchRecord& sub) {
  out.push_back(vo::SuggestFilter{
      .FilterName = entry.FilterName,
      .FilterValue = sub.FilterName,
      .SubFilters = {vo::SuggestFilter{.FilterName = sub.FilterName, .FilterValue = sub.FilterValues.front()}}});
}

// First-level values fill the list and second-level hits take what is left: 7 values and 5
// sub-hits give 7 + 3 = 10 choices.
std::vector<vo::SuggestFilter> onlyOneTypeStrategy(const MatchRecord& entry) {
  std::vector<vo::SuggestFilter> out;
  for (size_t i = 0; i < entry.FilterValues.size() && out.size() < kOnlyOneTypeLimit; ++i) {
    appendFirstLevel(out, entry, i);
  }
  for (const MatchRecord& sub : entry.SubFilters) {
    if (out.size() >= kOnlyOneTypeLimit) break;
    appendSecondLevel(out, entry, sub);
  }
  // Guards the JSON dump, which would otherwise be built even when debug logging is off.
  if (hublog::Enabled(hublog::Level::Debug)) {
    hublog::Debugf("onlyOneTypeStrategy resp:%v", vo::SuggestFilterList(out).dump());
  }
  return out;
}

// Used when several filters matched, so each gets a small share: "photo_date" gives at most 1 year
// and 2 months. Added up over the table that is 15 first-level and 5 second-level choices, 20 at
// most. Hits keep the order of the filter list, and names outside the table are passed over.
std::vector<vo::SuggestFilter> handleFilterStrategy(const MatchMap& found) {
  std::vector<vo::SuggestFilter> out;
  for (const BarRow& row : kFilterBar) {
    auto it = found.find(std::string(row.name));
    if (it == found.end()) continue;
    const MatchRecord& entry = it->second;
    for (size_t i = 0; i < entry.FilterValues.size() && i < row.plain; ++i) appendFirstLevel(out, entry, i);
    for (size_t i = 0; i < entry.SubFilters.size() && i < row.sub; ++i) {
      appendSecondLevel(out, entry, entry.SubFilters[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<vo::SuggestFilter> buildFilterBarFromSearchResultList(
    const std::vector<req::SearchFilter>& filters, const std::vector<bo::UserPhoto>& rows,
    const std::unordered_map<int64_t, std::vector<entity::UserTag>>& tagsByUserPhotoId,
    const std::vector<entity::UserAlbum>& albums) {
  FilterBarCounter counter(filters);
  CountryNames countries;
  const auto& raws = common::RawExtensions();
  for (const bo::UserPhoto& row : rows) {
    if (row.IsCollect == 1) counter.Count("is_collect", "1");
    // One photo can count under several file types: a live photo adds to its category and to
    // "live_photo".
    counter.Count("file_type", row.PhotoCategory);
    if (row.IsLive > 0) counter.Count("file_type", "live_photo");
    if (row.PhotoFileType == "gif") counter.Count("file_type", "gif");
    if (raws.contains(row.PhotoFileType)) counter.Count("file_type", "raw");
    if (!row.PhotoCountryCode.empty()) {
      const std::string& country = countries.Name(row.PhotoCountryCode);
      if (!country.empty()) {
        counter.Count("photo_location", country, row.PhotoCity.empty() ? nullptr : &row.PhotoCity);
      }
    }
    // A year of 0 means no usable date and skips the photo here; a month of 0 counts the year
    // alone.
    if (row.Year != 0) {
      const std::string month = std::to_string(row.Month);
      counter.Count("photo_date", std::to_string(row.Year), row.Month != 0 ? &month : nullptr);
    }
    if (auto tags = tagsByUserPhotoId.find(row.Id); tags != tagsByUserPhotoId.end()) {
      for (const entity::UserTag& tag : tags->second) counter.Count("photo_tag", tag.Name);
    }
  }

  std::vector<vo::SuggestFilter> bar;
  for (const BarRow& row : kFilterBar) {
    if (row.name == "album_name") {
      // Albums come from the caller already chosen and are not counted above, so they are added in
      // the given order without the table's limit.
      for (const entity::UserAlbum& album : albums) {
        bar.push_back(vo::SuggestFilter{.FilterName = "album_name", .FilterValue = album.Name});
      }
    }
    std::vector<FilterItemCount> items = counter.TakeRanked(row.name);
    // Both loops look at the same ranking. With X 5, X with city Y 3 and Z 2 under limits 1 and 2,
    // the first loop takes X, and the second looks at the first two positions and takes X with Y.
    // If the request already selects X, the combined key may rank first and the plain loop adds
    // nothing.
    for (size_t i = 0; i < items.size() && i < row.plain; ++i) {
      if (items[i].SF.SubFilters.empty()) bar.push_back(items[i].SF);
    }
    for (size_t i = 0; i < items.size() && i < row.sub; ++i) {
      if (!items[i].SF.SubFilters.empty()) bar.push_back(items[i].SF);
    }
  }
  return bar;
}

hubmodel::Result<vo::SuggestFilterResp> SuggestFilters(int64_t userId, const std::string& keyword,
                                                       const std::string& flag) {
  auto list = ListSearchFilters(userId, flag);
  if (!list) {
    hublog::Errorf("ListSearchFilters err:%v", list.error().Text());
    return hubmodel::Fail(list.error());
  }
  const SearchFilterListResp empty;
  // Refers to the cached object without copying it; the result above keeps it alive for the whole
  // call. A null list is treated as one without filters.
  const SearchFilterListResp& filters = *list ? **list : empty;

  MatchMap found = searchFilterValues(filters, keyword);
  if (auto intent = recognizeIntent(keyword)) {
    if (*intent == "is_collect") {
      found["is_collect"] = MatchRecord{.FilterName = "is_collect", .FilterValues = {"1"}};
    } else {
      // Hits of the intent replace the keyword's own hits for the same filter instead of joining
      // them. Filters found by the keyword alone stay.
      for (auto& [name, entry] : searchFilterValues(filters, *intent)) found[name] = std::move(entry);
    }
  }

  vo::SuggestFilterResp resp;
  // A single matched filter may use the whole list of up to 10 choices. With no match at all the
  // table strategy returns an empty list.
  resp.SuggestFilter = found.size() == 1 ? onlyOneTypeStrategy(found.begin()->second) : handleFilterStrategy(found);
  return resp;
}

}  // namespace search
