// The records a search request becomes and the tags of a result, against a
// photo.db made by the real schema scripts.
#include "core/search/search_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubdb/db.h"
#include "storage/storage_fixture.h"

namespace search_results_test {
namespace {

using req::SearchFilter;

// Moves its three arguments into the aggregate in field order. Nesting calls builds sub-filters:
// F("photo_date", "2023", {F("2022", "12")}) carries the year 2022 with the month 12 below the
// value 2023.
SearchFilter F(std::string name, std::string value, std::vector<SearchFilter> sub = {}) {
  return SearchFilter{std::move(name), std::move(value), std::move(sub)};
}

class SearchResults : public storagetest::LibraryTest {
 protected:
  // The base set-up runs before the inserts because Sql dereferences the inherited photo_. The
  // cases ask as user 1. Tag 13 and album 22 belong to user 2, so "Other" and "Theirs" exist in
  // the tables and can be left out only because of their owner.
  void SetUp() override {
    LibraryTest::SetUp();
    Sql("INSERT INTO user_tag (id, user_id, name) VALUES (11, 1, 'Holiday'), (12, 1, 'Family'), (13, 2, 'Other');"
        "INSERT INTO user_album (id, name, user_id) VALUES (21, 'Trip', 1), (22, 'Theirs', 2);");
  }
  // ASSERT_TRUE may stand only in a function returning void, and on failure it leaves this
  // function alone, not the calling test. The statement text is printed with the failure.
  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }
};

// Each case compares the whole record. A field not named in `want` keeps its default, so a filter
// that also sets some other field fails its case.
TEST_F(SearchResults, FiltersBecomeTheFilterRecordInRequestOrder) {
  using E = entity::SearchFilter;
  struct Case {
    const char* name;
    std::vector<SearchFilter> filters;
    E want;
  } cases[] = {
      {"is_collect with any value means favourites", {F("is_collect", "0")}, {.UserId = 1, .IsCollect = "1"}},
      {"file types",
       {F("file_type", "gif"), F("file_type", "raw"), F("file_type", "live_photo")},
       {.UserId = 1, .FileType = "gif", .IsRaw = "1", .IsLive = "1"}},
      {"photo and video are categories; the last wins",
       {F("file_type", "photo"), F("file_type", "video")},
       {.UserId = 1, .Category = "video"}},
      {"jpeg restricts nothing", {F("file_type", "jpeg")}, {.UserId = 1}},
      {"year alone", {F("photo_date", "2023")}, {.UserId = 1, .PhotoYear = "2023"}},
      {"the last sub-filter wins over the value",
       {F("photo_date", "2023", {F("2022", "12"), F("2021", "6")})},
       {.UserId = 1, .PhotoYear = "2021", .PhotoMonth = "6"}},
      {"a sub-filter without a name leaves the value to the year",
       {F("photo_date", "2023", {F("", "5")})},
       {.UserId = 1, .PhotoYear = "2023", .PhotoMonth = "5"}},
      {"place",
       {F("photo_location", "中国", {F("中国", "杭州")})},
       {.UserId = 1, .CountryName = "中国", .City = "杭州"}},
      {"make and model lower-cased",
       {F("make_model", "", {F("Canon", "EOS R5")})},
       {.UserId = 1, .Model = "eos r5", .Make = "canon"}},
      {"make alone lower-cased", {F("make_model", "ÉCLAIR")}, {.UserId = 1, .Make = "éclair"}},
      {"the user's album by exact name", {F("album_name", "Trip")}, {.UserId = 1, .AlbumId = "21"}},
      {"another user's album or none restricts nothing",
       {F("album_name", "Theirs"), F("album_name", "trip")},
       {.UserId = 1}},
      {"tags are appended, unknown and other users' ones skipped",
       {F("photo_tag", "Holiday"), F("photo_tag", "Nope"), F("photo_tag", "Other"), F("photo_tag", "Family")},
       {.UserId = 1, .TagIds = {"11", "12"}}},
      {"shooting values and folder, last wins",
       {F("exposure_time", "1/50"), F("exposure_time", "1/100"), F("ISO_speed_ratings", "200"), F("focal_length", "35"),
        F("fumber", "2.8"), F("file_dir", "/vol1/1000/a")},
       {.UserId = 1,
        .ExposureTime = "1/100",
        .ISOSpeedRatings = "200",
        .FocalLength = "35",
        .Fumber = "2.8",
        .FileDir = "/vol1/1000/a"}},
      {"persons are appended", {F("person", "7"), F("person", "9")}, {.UserId = 1, .PersonIds = {"7", "9"}}},
      {"unknown and case-changed names are ignored",
       {F("nope", "x"), F("Photo_Tag", "Holiday"), F("", "")},
       {.UserId = 1}},
  };
  // The 1 is the asking user: it comes back as UserId and decides which album and tag names are
  // found. EXPECT_EQ lets the remaining cases run after a mismatch, and c.name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(search::buildQueryEntity(1, c.filters), c.want) << c.name;
}

// Takes no user id, and "21" passes through as given. In the "last of a name wins" case not_tag
// goes from "1" to "0", so NotTag ends at its default and only AntiTagId = "4" remains to be
// expected.
TEST_F(SearchResults, AntiFiltersBecomeTheAntiFilterRecord) {
  using A = entity::AntiSearchFilter;
  struct Case {
    const char* name;
    std::vector<SearchFilter> anti;
    A want;
  } cases[] = {
      {"flags only for exactly 1",
       {F("not_album", "1"), F("not_tag", "true"), F("not_geo", "1")},
       {.NotAlbum = true, .NotGeo = true}},
      {"the last of a name wins",
       {F("not_tag", "1"), F("not_tag", "0"), F("anti_tag_id", "3"), F("anti_tag_id", "4")},
       {.AntiTagId = "4"}},
      {"album", {F("anti_album_id", "21")}, {.AntiAlbumId = "21"}},
      {"unknown names are ignored", {F("not_person", "1"), F("tag", "1")}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search::buildAntiQueryEntity(c.anti), c.want) << c.name;
}

// Photo 100 has links 1, 3 and 4. Read from the highest link id down, 4 is dropped, 3 gives Family
// and 1 gives Holiday, the reverse of insertion order.
TEST_F(SearchResults, TagsOfAResultNewestLinkFirst) {
  Sql("INSERT INTO user_photo_tag (id, user_photo_id, tag_id) VALUES (1, 100, 11), (2, 101, 12), (3, 100, 12),"
      " (4, 100, 99), (5, 102, 11);");
  auto tags = search::batchGetTags(std::vector<int64_t>{100, 101, 103});
  // tags[id] adds an empty entry for an id that is absent, which would change the map's size. The
  // size is therefore checked before the first call.
  auto names = [&](int64_t id) {
    std::vector<std::string> out;
    for (const auto& t : tags[id]) out.push_back(t.Name);
    return out;
  };
  // Two entries, for 100 and 101. Photo 103 was asked for but has no link, so it gets no entry,
  // and photo 102 has a link but was not asked for.
  EXPECT_EQ(tags.size(), 2u);
  // Link 4 names a tag that is gone: skipped.
  EXPECT_EQ(names(100), (std::vector<std::string>{"Family", "Holiday"}));
  EXPECT_EQ(names(101), (std::vector<std::string>{"Family"}));
  EXPECT_TRUE(search::batchGetTags(std::vector<int64_t>{}).empty());
}

// Serialises an answer to text, so the tests compare the exact bytes, including key order, which
// comparing parsed JSON would not show.
std::string Written(const search::SearchResultsResp& v) {
  std::string out;
  hubweb::JsonWriter w(out);
  search::WriteJson(w, v);
  return out;
}

TEST_F(SearchResults, AnswerJsonKeepsKeyOrderAndNulls) {
  search::SearchResultsResp empty;
  // An engaged but empty list is written as [], while the lists left unset are written as null.
  // The second answer shows the reverse, with List unset and the others filled.
  empty.List.emplace();
  EXPECT_EQ(Written(empty),
            R"({"list":[],"idList":null,"timeline":null,"total":0,"filterBar":null})");
  search::SearchResultsResp simple;
  simple.IdList = std::vector<int64_t>{3, 1};
  // In order: year, month, day and number of items, so this is two items on 1 May 2023.
  simple.Timeline = {{2023, 5, 1, 2}};
  simple.Total = 2;
  // The empty last member is the list of sub-filters, and it is written as null, not as [].
  simple.FilterBar = {{"album_name", "Trip", "", {}}};
  EXPECT_EQ(
      Written(simple),
      R"({"list":null,"idList":[3,1],"timeline":[{"year":2023,"month":5,"day":1,"itemCount":2}],"total":2,)"
      R"("filterBar":[{"filterName":"album_name","filterValue":"Trip","filterBindingValue":"","subFilters":null}]})");
}

}  // namespace
}  // namespace search_results_test
