// The search page's filter lists against a photo.db made by the real schema
// scripts: the values of each filter, the two tables, the per-user cache and
// its flushes, a failing lister, and listing while a transaction holds the
// library's one connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/search/search_filter.h"
#include "core/storage/dao/person.h"
#include "hubdb/db.h"
#include "hubtime/clock.h"
#include "storage/listing_fixture.h"

namespace {

using nlohmann::ordered_json;
using search::SearchFilter;
using search::SearchFilterList;
using storagetest::Shot;
using Values = std::vector<std::string>;

// The lists are compared whole, so the order counts too. The short table is this one without
// make_model, exposure_time, ISO_speed_ratings, focal_length, fumber and file_dir; what remains
// keeps the same relative order.
const Values kFullNames = {"is_collect", "file_type", "photo_date", "photo_location", "album_name", "photo_tag",
                           "make_model", "exposure_time", "ISO_speed_ratings", "focal_length", "fumber", "person",
                           "file_dir", "not_album", "not_tag", "not_geo"};
const Values kShortNames = {"is_collect", "file_type", "photo_date", "photo_location", "album_name",
                            "photo_tag", "person", "not_album", "not_tag", "not_geo"};

// Tests check a list in two ways: by its JSON text, where the order of values counts and an empty
// field is absent, and by comparing two SearchFilterList handles, which tells whether both are the
// same cached object and not whether their contents are equal.
class SearchFilters : public storagetest::ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    dao::internal::MakePersonCache();
    // The caches are the process's: nothing of an earlier test may answer.
    search::flushFilterCache(0);
    // Person lists are cached apart from the filter lists, so flushing the filter cache alone
    // would let a list computed here still show an earlier test's persons.
    dao::personDao.CleanupPersonListCache(0);
  }
  // The test clock belongs to the process, so a time pinned by one test has to be released here or
  // the next test would run on it.
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    ListingTest::TearDown();
  }

  // Checks both the call's result and the pointer inside it. On failure the test is marked failed
  // but goes on with an empty response, so callers may dereference what they get; Find then
  // returns null for every name.
  SearchFilterList List(int64_t user, const std::string& flag) {
    auto got = search::ListSearchFilters(user, flag);
    EXPECT_TRUE(got);
    EXPECT_TRUE(got && *got);
    return got && *got ? *got : std::make_shared<search::SearchFilterListResp>();
  }
  static Values Names(const SearchFilterList& resp) {
    Values names;
    for (const auto& f : resp->List) names.push_back(f.FilterName);
    return names;
  }
  // Returns the first match, or null. The pointer leads into the response's own list, so it must
  // not be used after the last handle to that response is gone.
  static const SearchFilter* Find(const SearchFilterList& resp, const std::string& name) {
    for (const auto& f : resp->List) {
      if (f.FilterName == name) return &f;
    }
    return nullptr;
  }
  // The filter's JSON text, "" when the list has no filter of that name.
  static std::string Text(const SearchFilterList& resp, const std::string& name) {
    const SearchFilter* f = Find(resp, name);
    // ordered_json keeps the keys in the order they are written, which lets the tests compare
    // against literal text. A filter dumps at least its braces, so "" can only mean that it is
    // absent.
    return f ? ordered_json(*f).dump() : "";
  }
  // Runs on the system database, not on photo.db. A failing ASSERT leaves only this helper; the
  // calling test carries on.
  void System(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*system_).ExecBatch(sql)) << sql; }
  // Gives a country code its zh-CN name, the text photo_location offers in place of the code. Both
  // arguments are pasted into the SQL, so they must not contain a single quote.
  void Country(const std::string& code, const std::string& name) {
    System("INSERT INTO key_language (key, value, language, module) VALUES ('" + code + "', '" + name +
           "', 'zh-CN', 'iso3166')");
  }
  // Status 0 makes a person that is listed, 1 a hidden one. Returns the new row's id, or 0 after a
  // failed insert.
  int64_t Person(const std::string& name, int64_t status = 0, int64_t user = 1) {
    auto r = Photo().Exec("INSERT INTO person (user_id, name, status) VALUES (?, ?, ?)",
                          hubdb::MakeArgs(user, name, status));
    EXPECT_TRUE(r);
    return r ? r->last_insert_id : 0;
  }
};

// These three filters stay even without values, and then the filterValues key is left out
// altogether. The other filters of both tables vanish when the library is empty.
TEST_F(SearchFilters, EmptyLibraryOffersTheThreeFixedFiltersWithoutValues) {
  for (const char* flag : {"", "0", "1", "x"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(ordered_json(*List(1, flag)).dump(),
              R"({"list":[{"filterName":"file_type"},{"filterName":"photo_date"},{"filterName":"photo_location"}]})");
  }
}

TEST_F(SearchFilters, FlagOneGivesTheFullTableOtherFlagsTheShortOneInOrder) {
  Country("FR", "法国");
  auto ids = Seed({{.dir = "/vol1/1000/b", .date = "2024-05-10 10:00:00", .type = "gif", .city = "Paris",
                    .country = "FR", .geo = "Rue X", .isCollect = 1, .isLive = 1, .exposure = "1/60",
                    .fumber = "2.8"},
                   {.dir = "/vol1/1000/a", .type = "cr2", .exposure = "1/1000", .fumber = "11"},
                   {.dir = "/vol1/1000/a", .type = "mp4", .category = "video", .exposure = "1/2", .fumber = "1.8"},
                   {.dir = "/vol1/1000/z", .type = "png", .userId = 2}});
  // Photos 1 to 3 of user 1 get ISO 100, 200, 300 and focal lengths 59, 58, 57. User 2's photo 4
  // gets 400 and 56, which must not turn up in user 1's lists.
  Exec("UPDATE photo SET make = 'Canon', model = 'R5', ISO_speed_ratings = CAST(id * 100 AS TEXT), "
       "focal_length = CAST(60 - id AS TEXT)");
  int64_t mine = Album("Trip", std::vector<int64_t>{ids[0]});
  Album("Shared", std::vector<int64_t>{ids[1]});
  // Only albums whose source is 'user' are offered, so "Shared" has to be missing from album_name
  // below.
  Exec("UPDATE user_album SET source = CASE id WHEN " + std::to_string(mine) + " THEN 'user' ELSE 'share' END");
  Tag("beach", std::vector<int64_t>{ids[0]});
  int64_t ann = Person("Ann");
  Face(ids[0], ann);

  auto full = List(1, "1");
  EXPECT_EQ(Names(full), kFullNames);
  EXPECT_EQ(Names(List(1, "")), kShortNames);
  EXPECT_EQ(Names(List(1, "true")), kShortNames);

  EXPECT_EQ(Text(full, "is_collect"), R"({"filterName":"is_collect","filterValues":["1"]})");
  const SearchFilter* types = Find(full, "file_type");
  ASSERT_NE(types, nullptr);
  // The categories come first, in an order this test leaves open, hence the sort. The last three
  // values are the extra kinds, and their order is fixed.
  Values categories(types->FilterValues.begin(), types->FilterValues.end() - 3);
  std::sort(categories.begin(), categories.end());
  EXPECT_EQ(categories, (Values{"photo", "video"}));
  EXPECT_EQ(Values(types->FilterValues.end() - 3, types->FilterValues.end()), (Values{"live_photo", "gif", "raw"}));
  EXPECT_EQ(Text(full, "album_name"), R"({"filterName":"album_name","filterValues":["Trip"]})");
  EXPECT_EQ(Text(full, "photo_tag"), R"({"filterName":"photo_tag","filterValues":["beach"]})");
  EXPECT_EQ(Text(full, "make_model"),
            R"({"filterName":"make_model","filterValues":["Canon"],)"
            R"("subFilter":[{"filterName":"Canon","filterValues":["R5"]}]})");
  // Sorted by the value of the fraction: as text, 1/2 would come before 1/60. The same holds for
  // fumber below, where text order would put 11 before 2.8.
  EXPECT_EQ(Text(full, "exposure_time"), R"({"filterName":"exposure_time","filterValues":["1/1000","1/60","1/2"]})");
  EXPECT_EQ(Text(full, "ISO_speed_ratings"),
            R"({"filterName":"ISO_speed_ratings","filterValues":["100","200","300"]})");
  EXPECT_EQ(Text(full, "focal_length"), R"({"filterName":"focal_length","filterValues":["57","58","59"]})");
  EXPECT_EQ(Text(full, "fumber"), R"({"filterName":"fumber","filterValues":["1.8","2.8","11"]})");
  // Two photos share /vol1/1000/a, which is listed once and before b although b was seeded first.
  // User 2's folder z is left out.
  EXPECT_EQ(Text(full, "file_dir"), R"({"filterName":"file_dir","filterValues":["/vol1/1000/a","/vol1/1000/b"]})");
  EXPECT_EQ(Text(full, "photo_location"),
            R"({"filterName":"photo_location","filterValues":["法国"],)"
            R"("subFilter":[{"filterName":"法国","filterValues":["Paris"]}]})");
  for (const char* missing : {"not_album", "not_tag", "not_geo"}) {
    EXPECT_EQ(Text(full, missing), std::string(R"({"filterName":")") + missing + R"(","filterValues":["1"]})");
  }
}

TEST_F(SearchFilters, YearsNewestFirstWithTheirMonthsAndYearZero) {
  auto ids = Seed({{.date = "2023-05-01 00:00:00"},
                   {.date = "2024-02-09 00:00:00"},
                   {.date = "2024-11-30 00:00:00"},
                   {.date = "2024-02-01 00:00:00"},
                   {.date = "2022-01-01 00:00:00"}});
  // The filter reads the year and month columns, not the date: the photo of 2022 now counts as
  // year 0, month 0, and 2022 disappears from the list.
  Exec("UPDATE user_photo SET year = 0, month = 0 WHERE id = " + std::to_string(ids[4]));
  // Months are ordered as numbers, newest first: 11 comes before 2, which descending text order
  // would reverse. The two photos of February 2024 give a single "2".
  EXPECT_EQ(Text(List(1, ""), "photo_date"),
            R"({"filterName":"photo_date","filterValues":["2024","2023","0"],"subFilter":[)"
            R"({"filterName":"2024","filterValues":["11","2"]},{"filterName":"2023","filterValues":["5"]},)"
            R"({"filterName":"0","filterValues":["0"]}]})");
}

TEST_F(SearchFilters, PlacesByLocalisedNameCodesWithoutNameLoggedAndSkipped) {
  Country("FR", "法国");
  Country("JP", "日本");
  Seed({{.city = "Paris", .country = "FR"},
        {.city = "Lyon", .country = "FR"},
        {.city = "", .country = "FR"},
        {.city = "Nowhere", .country = "QQ"},
        {.city = "Osaka", .country = "JP"},
        {.city = "Lost", .country = ""}});
  // The French photo without a city adds no empty entry beside Lyon and Paris. A code without a
  // name takes its city with it, so "Nowhere" is missing, and so is "Lost", whose country is
  // empty.
  EXPECT_EQ(Text(List(1, ""), "photo_location"),
            R"({"filterName":"photo_location","filterValues":["法国","日本"],"subFilter":[)"
            R"({"filterName":"法国","filterValues":["Lyon","Paris"]},)"
            R"({"filterName":"日本","filterValues":["Osaka"]}]})");
  EXPECT_NE(ErrorLog().find("ReCountryName not found CountryCode:QQ"), std::string::npos);
}

TEST_F(SearchFilters, EmptyValuesWhereTheyCountAndDroppedWhereTheyDoNot) {
  Seed({{.dir = "/vol1/1000/a", .category = "", .fumber = ""}, {.dir = "", .category = "photo", .fumber = "4"}});
  // The odd id becomes a Nikon with model Z1, the even one has an empty make but still a model,
  // Z2.
  Exec("UPDATE photo SET make = CASE id % 2 WHEN 0 THEN '' ELSE 'Nikon' END, model = 'Z' || id");
  auto full = List(1, "1");
  const SearchFilter* types = Find(full, "file_type");
  ASSERT_NE(types, nullptr);
  // The whole list is compared here: with no live, gif or raw photo seeded, none of the extra
  // kinds is added after the categories.
  Values categories = types->FilterValues;
  std::sort(categories.begin(), categories.end());
  EXPECT_EQ(categories, (Values{"", "photo"})) << "an empty category is offered as it is";
  EXPECT_EQ(Text(full, "file_dir"), R"({"filterName":"file_dir","filterValues":["/vol1/1000/a"]})");
  EXPECT_EQ(Text(full, "fumber"), R"({"filterName":"fumber","filterValues":["4"]})");
  // Rows without any value still give the filter, with no values.
  EXPECT_EQ(Text(full, "exposure_time"), R"({"filterName":"exposure_time"})");
  const SearchFilter* cameras = Find(full, "make_model");
  ASSERT_NE(cameras, nullptr);
  EXPECT_EQ(cameras->FilterValues, Values{"Nikon"});
  ASSERT_EQ(cameras->SubFilter.size(), 1u);
  EXPECT_EQ(cameras->SubFilter[0].FilterValues.size(), 1u) << "the model of the make-less photo is not Nikon's";
}

TEST_F(SearchFilters, MakesInFirstSeenOrderEachWithItsModels) {
  SeedMany(4, {});
  // By model: A1 (Sony), B2 (Canon), C3 (Sony), D4 (Canon).
  Exec("UPDATE photo SET model = CASE id % 4 WHEN 1 THEN 'A1' WHEN 2 THEN 'B2' WHEN 3 THEN 'C3' ELSE 'D4' END, "
       "make = CASE id % 2 WHEN 1 THEN 'Sony' ELSE 'Canon' END");
  // Sony leads because it is met first, with A1; sorting by make would put Canon in front.
  EXPECT_EQ(Text(List(1, "1"), "make_model"),
            R"({"filterName":"make_model","filterValues":["Sony","Canon"],"subFilter":[)"
            R"({"filterName":"Sony","filterValues":["A1","C3"]},{"filterName":"Canon","filterValues":["B2","D4"]}]})");
}

TEST_F(SearchFilters, PersonsNamedFirstUnnamedWithTheirIdsHiddenLeftOut) {
  auto ids = SeedMany(3, {});
  int64_t unnamed = Person("");
  int64_t ann = Person("Ann");
  int64_t hidden = Person("Hid", 1);
  int64_t other = Person("Bob", 0, 2);
  Face(ids[0], unnamed);
  Face(ids[1], unnamed);
  Face(ids[2], ann);
  Face(ids[0], hidden);
  Face(ids[0], other, 2);
  // Ann comes first with one face against two for the unnamed person, so having a name outweighs
  // the face count. filterBindingValues runs parallel to filterValues and holds the ids as text,
  // the only way to tell which person an empty name stands for.
  EXPECT_EQ(Text(List(1, ""), "person"), R"({"filterName":"person","filterValues":["Ann",""],)"
                                         R"("filterBindingValues":[")" +
                                             std::to_string(ann) + R"(",")" + std::to_string(unnamed) + R"("]})");
}

TEST_F(SearchFilters, FailingListerLeavesOnlyItsFilterOutAndTheAnswerIsCached) {
  // Together the two photos give every short filter a value: the first has the tag, album, face
  // and geo, the second lacks them all. Any name missing from the first answer is therefore due to
  // the renamed tables.
  auto ids = Seed({{.geo = "Rue X", .isCollect = 1}, {.geo = ""}});
  Tag("beach", std::vector<int64_t>{ids[0]});
  Album("Trip", std::vector<int64_t>{ids[0]});
  Exec("UPDATE user_album SET source = 'user'");
  Face(ids[0], Person("Ann"));
  // Renaming makes the tag and person queries fail while keeping the rows, so the tables can be
  // put back later in the test.
  Exec("ALTER TABLE user_tag RENAME TO user_tag_gone");
  Exec("ALTER TABLE person RENAME TO person_gone");

  auto first = List(1, "");
  Values expected = kShortNames;
  std::erase(expected, "photo_tag");
  std::erase(expected, "person");
  EXPECT_EQ(Names(first), expected);
  EXPECT_NE(ErrorLog().find("concurrencyListFilters err: "), std::string::npos);
  EXPECT_NE(ErrorLog().find("ListPersonWithStatInCache error: "), std::string::npos);

  Exec("ALTER TABLE user_tag_gone RENAME TO user_tag");
  Exec("ALTER TABLE person_gone RENAME TO person");
  EXPECT_EQ(List(1, ""), first) << "the incomplete answer is kept for its hour";
  // Pins the clock at the present, slightly after the answer was cached. At 59 minutes the entry
  // is still valid; one minute more makes a full hour and it has expired.
  hubtime::SetNowForTest(hubtime::SystemNow());
  hubtime::AdvanceForTest(std::chrono::minutes(59));
  EXPECT_EQ(List(1, ""), first);
  hubtime::AdvanceForTest(std::chrono::minutes(1));
  EXPECT_EQ(Names(List(1, "")), kShortNames) << "after the hour the list is computed again";
}

TEST_F(SearchFilters, FlushesDropTheUsersEmptyAndFullEntriesOnly) {
  Seed({{}, {.userId = 2}});
  auto empty = List(1, "");
  auto full = List(1, "1");
  auto zero = List(1, "0");
  auto other = List(2, "");
  EXPECT_EQ(List(1, ""), empty) << "a hit hands out the cached object";
  EXPECT_NE(empty, zero) << "each flag text has its own entry";

  // A list computed after this change begins with is_collect, while one still cached does not.
  // That is how the checks below tell fresh answers from old ones.
  Exec("UPDATE user_photo SET is_collect = 1");
  search::FlushFilterCacheByUserId(1);
  EXPECT_NE(List(1, ""), empty);
  EXPECT_NE(List(1, "1"), full);
  EXPECT_EQ(Names(List(1, "1"))[0], "is_collect");
  EXPECT_EQ(List(1, "0"), zero) << "no flush of the user reaches filter_1_0";
  EXPECT_EQ(List(2, ""), other);

  // Fetched again because the flush above replaced the entry; compared with the old handle, the
  // next check would pass even if flushFilterCache(1) did nothing.
  empty = List(1, "");
  search::flushFilterCache(1);
  EXPECT_NE(List(1, ""), empty);
  EXPECT_EQ(List(1, "0"), zero);
  EXPECT_EQ(List(2, ""), other);

  // User 0 stands for everybody: this also drops the "0" entry and user 2's list, which both
  // flushes for user 1 left in place.
  search::flushFilterCache(0);
  EXPECT_NE(List(1, "0"), zero);
  EXPECT_EQ(Names(List(1, "0"))[0], "is_collect");
  EXPECT_NE(List(2, ""), other);
}

TEST_F(SearchFilters, OnlyTheFlushByUserIdDropsTheCachedPersonList) {
  auto ids = SeedMany(1, {});
  int64_t id = Person("Ann");
  Face(ids[0], id);
  // This first listing fills both caches, the filter list and the person list behind it, before
  // the name changes in the table.
  EXPECT_EQ(Find(List(1, ""), "person")->FilterValues, Values{"Ann"});
  Exec("UPDATE person SET name = 'Anna'");

  // The filter list is computed anew here, but from the person list that is still cached, so the
  // old name comes back.
  search::flushFilterCache(1);
  EXPECT_EQ(Find(List(1, ""), "person")->FilterValues, Values{"Ann"}) << "the person list is still the cached one";
  search::FlushFilterCacheByUserId(1);
  EXPECT_EQ(Find(List(1, ""), "person")->FilterValues, Values{"Anna"});
}

TEST_F(SearchFilters, ListingWaitsForATransactionOnTheOneConnection) {
  SeedMany(1, {});
  // With a limit of one and the idle connections from seeding closed, the transaction begun next
  // holds the only connection there is.
  photo_->SetMaxOpenConns(1);
  photo_->CloseIdle();
  auto tx = hubdb::Tx::Begin(*photo_);
  ASSERT_TRUE(hubdb::Client(tx).Exec("UPDATE user_photo SET is_collect = 1"));
  // The listers cannot read before the transaction gives its connection back,
  // so the answer holds the transaction's change.
  auto listing = std::async(std::launch::async, [] { return search::ListSearchFilters(1, ""); });
  ASSERT_TRUE(tx->Commit());
  auto got = listing.get();
  ASSERT_TRUE(got && *got);
  // is_collect appears only because the listing saw the committed update; a read from before it
  // would have left that filter out. The result is the same whether the listing starts before or
  // after the commit.
  EXPECT_EQ(Names(*got), (Values{"is_collect", "file_type", "photo_date", "photo_location", "not_album", "not_tag",
                                 "not_geo"}));
}

}  // namespace
