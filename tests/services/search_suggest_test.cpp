// The search page's ready-made filter choices: the filter bar over hand-made
// result rows (ranking, quotas, selected keys, albums, country names) and the
// keyword suggestions over a library in a photo.db of the real schema
// (matching, intents, the two output strategies, patterns that do not
// compile or are too long).
#include "core/search/search_suggest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/search/search_filter.h"
#include "core/storage/dao/person.h"
#include "hubdb/db.h"
#include "storage/listing_fixture.h"
#include "support/child_process.h"

namespace search_suggest_test {
namespace {

using nlohmann::ordered_json;
using storagetest::Shot;
using Choices = std::vector<std::string>;

// A choice in short: "name:value", "#binding" when there is one, ">sub"
// for a second-level choice whose sub-filter is named after the value (a
// sub-filter named otherwise shows its name in brackets).
std::string Short(const vo::SuggestFilter& f) {
  std::string s = f.FilterName + ":" + f.FilterValue;
  if (!f.FilterBindingValue.empty()) s += "#" + f.FilterBindingValue;
  // Sub-filters are shown one level deep. Under photo_location:法国 a sub-filter named 法国 with the
  // value Paris adds ">Paris"; named FR instead, it would add ">[FR]Paris", so a wrong link to the
  // parent shows up in the comparison.
  for (const auto& sub : f.SubFilters) {
    s += ">";
    if (sub.FilterName != f.FilterValue) s += "[" + sub.FilterName + "]";
    s += sub.FilterValue;
  }
  return s;
}

// Keeps the order of the list, so comparing two results checks the ranking as well as the content.
Choices Shorts(const std::vector<vo::SuggestFilter>& list) {
  Choices out;
  for (const auto& f : list) out.push_back(Short(f));
  return out;
}

class SuggestTest : public storagetest::ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    dao::internal::MakePersonCache();
    // The caches are the process's: nothing of an earlier test may answer.
    search::flushFilterCache(0);
    dao::personDao.CleanupPersonListCache(0);
    // These are the names the expected places are written in, since rows carry only the code. The
    // code QQ is left out on purpose: a later test relies on it having no name.
    Country("FR", "法国");
    Country("DE", "德国");
    Country("JP", "日本");
  }
  // Goes into system_, not into the photo database. Both arguments are pasted into the statement,
  // so they must be plain text without a single quote.
  void Country(const std::string& code, const std::string& name) {
    ASSERT_TRUE(hubdb::Client(*system_).ExecBatch("INSERT INTO key_language (key, value, language, module) VALUES ('" +
                                                  code + "', '" + name + "', 'zh-CN', 'iso3166')"));
  }
};

// Filter bar ------------------------------------------------------------

struct Row {
  int64_t id = 0;
  // The defaults describe an ordinary jpg photo without date, place or flags, which yields just
  // "file_type:photo". A case therefore spells out only the fields it is about.
  std::string category = "photo";
  std::string type = "jpg";
  // With year 0 no photo_date choice is offered. With a year but month 0 the year is offered
  // without a second level.
  int64_t year = 0;
  int64_t month = 0;
  // Holds a country code such as FR. The bar shows the name stored for it by the fixture's
  // Country, here 法国.
  std::string country{};
  std::string city{};
  int64_t collect = 0;
  int64_t live = 0;
};

// Carries the rows over one by one in the same order. Fields of bo::UserPhoto that Row does not
// have stay at their defaults.
std::vector<bo::UserPhoto> Rows(const std::vector<Row>& rows) {
  std::vector<bo::UserPhoto> out;
  for (const Row& r : rows) {
    bo::UserPhoto p;
    p.Id = r.id;
    p.IsCollect = r.collect;
    p.Year = r.year;
    p.Month = r.month;
    p.IsLive = r.live;
    p.PhotoFileType = r.type;
    p.PhotoCategory = r.category;
    p.PhotoCountryCode = r.country;
    p.PhotoCity = r.city;
    out.push_back(p);
  }
  return out;
}

// `n` copies of `like` with ids from `firstId` on.
std::vector<Row> Times(int n, Row like, int64_t firstId) {
  // `like` is taken by value, so its id can be overwritten on each pass. Times(2, {.year = 2023,
  // .month = 6}, 4) gives rows 4 and 5, and n = 0 gives none. The caller picks `firstId` so that
  // ids of joined groups do not overlap.
  std::vector<Row> out;
  for (int i = 0; i < n; ++i) {
    like.id = firstId + i;
    out.push_back(like);
  }
  return out;
}

// Joins the groups in the order given and changes no ids.
std::vector<Row> Concat(std::initializer_list<std::vector<Row>> parts) {
  std::vector<Row> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A filter of the request.
req::SearchFilter Chosen(std::string name, std::string value, std::vector<req::SearchFilter> subs = {}) {
  // A second-level choice needs a sub-filter named after the value: the month May of 2023 is
  // Chosen("photo_date", "2023", {Chosen("2023", "5")}).
  return req::SearchFilter{
      .FilterName = std::move(name), .FilterValue = std::move(value), .SubFilters = std::move(subs)};
}

using Tags = std::unordered_map<int64_t, std::vector<std::string>>;

// Turns the short test data into the argument types of the filter bar function. Tags are keyed by
// photo id and may name a photo that is not among the rows; albums belong to no photo at all.
std::vector<vo::SuggestFilter> Bar(const std::vector<req::SearchFilter>& filters, const std::vector<Row>& rows,
                                   const Tags& tags = {}, const std::vector<std::string>& albums = {}) {
  std::unordered_map<int64_t, std::vector<entity::UserTag>> tagRows;
  for (const auto& [id, names] : tags) {
    // Only the name is filled in, so tags on different photos can be counted together by nothing
    // but their name.
    for (const auto& name : names) tagRows[id].push_back(entity::UserTag{.Name = name});
  }
  std::vector<entity::UserAlbum> albumRows;
  for (const auto& name : albums) {
    entity::UserAlbum album;
    album.Name = name;
    albumRows.push_back(album);
  }
  return search::buildFilterBarFromSearchResultList(filters, Rows(rows), tagRows, albumRows);
}

using FilterBar = SuggestTest;

// Each case runs on its own rows and compares the complete bar in order. An expected list
// therefore also states what is left out, such as the video category that loses to photo by 1 to 2
// in the first case.
TEST_F(FilterBar, CommonestValuesPerNameWithinTheQuotas) {
  const Row photo{};
  const Row video{.category = "video", .type = "mp4"};
  // Choosing photos takes that choice out of the bar and lets the finer types be offered. Two cr2
  // rows against one video then give raw, where without the filter they would count as photos.
  const req::SearchFilter photosChosen = Chosen("file_type", "photo");
  struct Case {
    const char* name;
    std::vector<req::SearchFilter> filters;
    std::vector<Row> rows;
    // In the case of the two commonest tags, sea counts 3, sun 2 and dog 1. Photo 99 is no row, so
    // its three dogs are ignored; if they counted, dog would reach 4 and lead.
    Tags tags;
    std::vector<std::string> albums;
    // Order matters. The cases fix a favourite before the file type, and the file type before
    // dates, places, albums and tags.
    Choices want;
  } cases[] = {
      {"categories photo, video, photo",
       {},
       {{.id = 1}, {.id = 2, .category = "video"}, {.id = 3}},
       {},
       {},
       {"file_type:photo"}},
      {"an empty category is a value",
       {},
       {{.id = 1, .category = ""}, {.id = 2, .category = ""}, {.id = 3, .category = "video"}},
       {},
       {},
       {"file_type:"}},
      {"raw files once photos are chosen",
       {photosChosen},
       Concat({Times(2, {.type = "cr2"}, 1), Times(1, video, 3)}),
       {},
       {},
       {"file_type:raw"}},
      {"gif files once photos are chosen",
       {photosChosen},
       Concat({Times(2, {.type = "gif"}, 1), Times(1, video, 3)}),
       {},
       {},
       {"file_type:gif"}},
      {"live photos once photos are chosen",
       {photosChosen},
       Concat({Times(2, {.live = 1}, 1), Times(1, video, 3)}),
       {},
       {},
       {"file_type:live_photo"}},
      {"a favourite comes first",
       {},
       {{.id = 1, .collect = 1}, {.id = 2}},
       {},
       {},
       {"is_collect:1", "file_type:photo"}},
      {"a chosen year still offers its months, not itself",
       {Chosen("photo_date", "2023")},
       Concat({Times(3, {.year = 2023, .month = 5}, 1), Times(2, {.year = 2023, .month = 6}, 4),
               Times(1, {.year = 2024, .month = 1}, 6)}),
       {},
       {},
       {"file_type:photo", "photo_date:2023>5", "photo_date:2023>6"}},
      {"a chosen month leaves the other months of its year",
       {Chosen("photo_date", "2023", {Chosen("2023", "5")})},
       Concat({Times(3, {.year = 2023, .month = 5}, 1), Times(2, {.year = 2023, .month = 6}, 4)}),
       {},
       {},
       {"file_type:photo", "photo_date:2023>6"}},
      {"a year without a month has no second level",
       {},
       Times(2, {.year = 2022, .month = 0}, 1),
       {},
       {},
       {"file_type:photo", "photo_date:2022"}},
      // Ranked 法国 6, 法国 Paris 3, 法国 Lyon 2, 日本 1, 日本 Osaka 1: the sub
      // quota counts the best two positions, not the best two cities.
      {"places: the quotas count positions",
       {},
       Concat({Times(3, {.country = "FR", .city = "Paris"}, 1), Times(2, {.country = "FR", .city = "Lyon"}, 4),
               Times(1, {.country = "FR"}, 6), Times(1, {.country = "JP", .city = "Osaka"}, 7)}),
       {},
       {},
       {"file_type:photo", "photo_location:法国", "photo_location:法国>Paris"}},
      {"the two commonest tags of the rows",
       {},
       Times(4, photo, 1),
       {{1, {"sea", "sun"}}, {2, {"sea", "sun"}}, {3, {"sea", "dog"}}, {99, {"dog", "dog", "dog"}}},
       {},
       {"file_type:photo", "photo_tag:sea", "photo_tag:sun"}},
      {"a chosen tag makes room for the next",
       {Chosen("photo_tag", "sea")},
       Times(4, photo, 1),
       {{1, {"sea", "sun"}}, {2, {"sea", "sun"}}, {3, {"sea", "dog"}}},
       {},
       {"file_type:photo", "photo_tag:sun", "photo_tag:dog"}},
      {"albums as given, all of them, in their row",
       {},
       Times(1, photo, 1),
       {{1, {"sea"}}},
       {"Trip", "Home", "Zoo"},
       {"file_type:photo", "album_name:Trip", "album_name:Home", "album_name:Zoo", "photo_tag:sea"}},
      {"a ';' in a value joins no keys",
       {Chosen("photo_tag", "a", {Chosen("a", "b")})},
       Times(1, photo, 1),
       {{1, {"a;b"}}},
       {},
       {"file_type:photo", "photo_tag:a;b"}},
      {"no rows, no albums", {}, {}, {}, {}, {}},
  };
  // The trace adds the case name to a failure, and EXPECT_EQ lets the later cases run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shorts(Bar(c.filters, c.rows, c.tags, c.albums)), c.want);
  }
}

// A chosen plain key is dropped before the quota is counted, so it uses up no position. With 法国
// chosen both Paris and Lyon fit; in the places case above, 法国 was not chosen, took one of the two
// positions and left room for Paris alone.
TEST_F(FilterBar, CombinedKeyCountsEvenWhenItsPlainKeyIsChosen) {
  // Paris 2, Lyon 1: the country itself is chosen, its cities are not.
  auto bar =
      Bar({Chosen("photo_location", "法国")},
          Concat({Times(2, {.country = "FR", .city = "Paris"}, 1), Times(1, {.country = "FR", .city = "Lyon"}, 3)}));
  EXPECT_EQ(Shorts(bar), (Choices{"file_type:photo", "photo_location:法国>Paris", "photo_location:法国>Lyon"}));
  // The two cities are not merged under one country: each is a complete filter of its own that
  // repeats 法国 as its value and as the name of its sub-filter.
  EXPECT_EQ(vo::SuggestFilterList(bar).dump(),
            R"([{"filterName":"file_type","filterValue":"photo","filterBindingValue":"","subFilters":null},)"
            R"({"filterName":"photo_location","filterValue":"法国","filterBindingValue":"",)"
            R"("subFilters":[{"filterName":"法国","filterValue":"Paris","filterBindingValue":"","subFilters":null}]},)"
            R"({"filterName":"photo_location","filterValue":"法国","filterBindingValue":"",)"
            R"("subFilters":[{"filterName":"法国","filterValue":"Lyon","filterBindingValue":"","subFilters":null}]}])");
}

// QQ has the most rows, yet neither the code nor its city Nowhere is offered, and the city Lost
// without a country code is dropped too. The single FR row still gets its place.
TEST_F(FilterBar, CountryWithoutNameIsLoggedOnceAndOffersNoPlace) {
  auto bar = Bar({}, Concat({Times(3, {.country = "QQ", .city = "Nowhere"}, 1), Times(1, {.country = "FR"}, 4),
                             Times(1, {.country = "", .city = "Lost"}, 5)}));
  EXPECT_EQ(Shorts(bar), (Choices{"file_type:photo", "photo_location:法国"}));
  // Once for the three rows of QQ; the row without a code is not looked up.
  EXPECT_EQ(testproc::CountOf(ErrorLog(), "country not found: "), 1u) << ErrorLog();
  EXPECT_NE(ErrorLog().find("country not found: QQ"), std::string::npos);
}

// A plain TEST, since writing the view needs no database.
TEST(SuggestFilterView, AllKeysAlwaysWrittenAndNoChoicesIsNull) {
  EXPECT_EQ(ordered_json(vo::SuggestFilterResp{}).dump(), R"({"keywords":null})");
  // An empty FilterValue is still written as "", so a person without a name keeps every key. Only
  // the missing list of sub-filters becomes null.
  vo::SuggestFilterResp one{.SuggestFilter = {{.FilterName = "person", .FilterValue = "", .FilterBindingValue = "7"}}};
  EXPECT_EQ(ordered_json(one).dump(),
            R"({"keywords":[{"filterName":"person","filterValue":"","filterBindingValue":"7","subFilters":null}]})");
}

// Suggestions -----------------------------------------------------------

class Suggestions : public SuggestTest {
 protected:
  // Adds a person for user 1 and returns the new row id, which the suggestions carry as binding
  // value. EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a
  // value; a failed insert returns 0.
  int64_t Person(const std::string& name) {
    auto r = Photo().Exec("INSERT INTO person (user_id, name, status) VALUES (1, ?, 0)", hubdb::MakeArgs(name));
    EXPECT_TRUE(r);
    return r ? r->last_insert_id : 0;
  }
  // The choices for `keyword`, in short.
  Choices Suggest(const std::string& keyword, const std::string& flag = "") {
    // Asks as user 1, the owner of the persons added above. `flag` is passed on unchanged: with
    // "1" the camera makes and models are searched too, with "" they are not.
    auto got = search::SuggestFilters(1, keyword, flag);
    EXPECT_TRUE(got) << keyword;
    // A failed call yields the single entry "error", which no case expects, so it cannot pass for
    // an empty result.
    return got ? Shorts(got->SuggestFilter) : Choices{"error"};
  }
  // The exact text of the answer, for the few keywords where key order and nulls matter. The flag
  // is always empty here.
  std::string Json(const std::string& keyword) {
    auto got = search::SuggestFilters(1, keyword, "");
    return got ? ordered_json(*got).dump() : "error";
  }
};

// All keywords run against one seeded library, so each row, tag and person below is there for
// certain cases, and adding one can change the answers of others.
TEST_F(Suggestions, KeywordsOverOneLibrary) {
  // Every photo is tagged; only the first is in an album; the last has no
  // address text, so "not_album" and "not_geo" are offered, "not_tag" not.
  auto ids =
      Seed({{.date = "2024-05-10 10:00:00", .city = "Paris", .country = "FR", .geo = "a"},
            {.date = "2023-06-01 10:00:00",
             .type = "mp4",
             .category = "video",
             .city = "Hannover",
             .country = "DE",
             .geo = "b"},
            {.date = "2023-06-02 10:00:00", .type = "gif", .city = "Annecy", .country = "FR", .geo = "c", .isLive = 1},
            {.date = "2024-05-03 10:00:00", .type = "cr2", .city = "Cannes", .country = "FR", .geo = ""},
            {.date = "2024-05-04 10:00:00", .category = "照片", .country = "FR", .geo = "e"}});
  // Seed returns ids of user_photo rows, while make and model are columns of photo, so the row is
  // reached through photo_id.
  Exec(
      "UPDATE photo SET make = 'Canon', model = 'R5', fumber = '2.8' WHERE id = (SELECT photo_id FROM user_photo "
      "WHERE id = " +
      std::to_string(ids[0]) + ")");
  // Leaving the other four photos out of any album is what makes "not_album" available for the
  // keyword "1".
  Album("Trip", std::vector<int64_t>{ids[0]});
  Exec("UPDATE user_album SET source = 'user'");
  // "annual" competes with the cities and persons for "ann". In "smile (2)" the bracket lets the
  // keyword "(", which is no valid pattern, still match as plain text. "ÉTÉ" needs case folding
  // beyond ASCII to answer "été".
  Tag("annual", std::vector<int64_t>{ids[0], ids[4]});
  Tag("smile (2)", std::vector<int64_t>{ids[1]});
  Tag("ÉTÉ", std::vector<int64_t>{ids[2]});
  Tag("海边日落", std::vector<int64_t>{ids[3]});
  // Persons by photo count: Anna 4, Annie 3, Hannah 2, Joann 1.
  const int64_t anna = Person("Anna"), annie = Person("Annie"), hannah = Person("Hannah"), joann = Person("Joann");
  // Face counts set the order of the persons in the "ann" case. Joann contains "ann" as well, but
  // with one photo she comes fourth and only three persons are offered; the keyword "joann" finds
  // her.
  for (int i = 0; i < 4; ++i) Face(ids[i], anna);
  for (int i = 0; i < 3; ++i) Face(ids[i], annie);
  for (int i = 0; i < 2; ++i) Face(ids[i], hannah);
  Face(ids[0], joann);
  // Writes a person's binding value the way Short does, since the row ids are known only at run
  // time.
  const auto id = [](int64_t v) { return "#" + std::to_string(v); };
  // Builds a pattern of exactly 256 bytes that matches the same text as 照片: 6 bytes of UTF-8, 62
  // empty groups of 4 bytes each, and a last empty group of 2, so 6 + 248 + 2.
  std::string intentWithin(std::string("照片"));
  for (int i = 0; i < 62; ++i) intentWithin += "(?:)";
  intentWithin += "()";
  // The limit cases depend on this size. One more "?" keeps the pattern valid but makes it 257
  // bytes, so the length alone separates the two cases.
  ASSERT_EQ(intentWithin.size(), 256u);

  struct Case {
    // A std::string and not a char pointer, because some keywords are put together at run time, up
    // to 100 KiB long.
    std::string keyword;
    std::string flag;
    Choices want;
  } cases[] = {
      {"收藏", "", {"is_collect:1"}},
      // The category "照片" matches the keyword itself; the intent's file
      // types replace it.
      {"照片", "", {"file_type:photo", "file_type:live_photo"}},
      {"视", "", {"file_type:video"}},
      {"动图", "", {"file_type:gif"}},
      {"motion", "", {"file_type:live_photo"}},
      {"^.ideo$", "", {"file_type:video"}},
      {"^V", "", {}},  // lower-cased "^v" misses the word "Video"
      {"(", "", {"photo_tag:smile (2)"}},
      {"ann",
       "",
       {"photo_location:德国>Hannover", "photo_location:法国>Annecy", "person:Anna" + id(anna),
        "person:Annie" + id(annie), "person:Hannah" + id(hannah), "photo_tag:annual"}},
      {"joann", "", {"person:Joann" + id(joann)}},
      {"PARIS", "", {"photo_location:法国>Paris"}},
      {"été", "", {"photo_tag:ÉTÉ"}},
      {"日落", "", {"photo_tag:海边日落"}},
      {"202", "", {"photo_date:2024", "photo_date:2023"}},
      {"1", "", {}},  // "not_album" and "not_geo" together are dropped
      {"canon", "", {}},
      {"canon", "1", {"make_model:Canon"}},
      {"r5", "1", {"make_model:Canon>R5"}},
      {"2.8", "1", {}},  // f-numbers are never matched
      {"zzz", "", {}},
      {"\xff", "", {}},
      {intentWithin, "", {"file_type:photo", "file_type:live_photo"}},
      {intentWithin + "?", "", {}},  // too long to name an intent
      {std::string(1000, '(') + std::string(1000, ')'), "", {}},
      {std::string(100 * 1024, 'a'), "", {}},
  };
  for (const Case& c : cases) {
    // The keyword is cut to 40 bytes so that the very long ones do not flood the failure output.
    SCOPED_TRACE(c.keyword.substr(0, 40) + " flag " + c.flag);
    EXPECT_EQ(Suggest(c.keyword, c.flag), c.want);
  }

  // The cases compare the short form, which leaves out keys and nulls; these three check the full
  // text for a plain choice, a choice with a sub-filter and no choice.
  EXPECT_EQ(
      Json("收藏"),
      R"({"keywords":[{"filterName":"is_collect","filterValue":"1","filterBindingValue":"","subFilters":null}]})");
  EXPECT_EQ(Json("PARIS"),
            R"({"keywords":[{"filterName":"photo_location","filterValue":"法国","filterBindingValue":"",)"
            R"("subFilters":[{"filterName":"法国","filterValue":"Paris","filterBindingValue":"",)"
            R"("subFilters":null}]}]})");
  EXPECT_EQ(Json("zzz"), R"({"keywords":null})");
  // Read once after the loop, so it holds the messages of all keywords above.
  const std::string errors = ErrorLog();
  // The keyword "(" both logs this error and finds the tag "smile (2)": a pattern that does not
  // compile is reported, and the search goes on with plain text.
  EXPECT_NE(errors.find("regexp.Compile inputWord:( err:"), std::string::npos) << errors;
  // The log writes the stray byte escaped.
  EXPECT_NE(errors.find(R"(regexp.Compile inputWord:\xff err:invalid UTF-8)"), std::string::npos) << errors;
  // Too long: logged with the pattern's first 256 bytes.
  EXPECT_NE(errors.find("regexp.Compile inputWord:" + intentWithin + " err:pattern longer than 256 bytes"),
            std::string::npos);
  // The keyword of 1000 opening and 1000 closing brackets is over the limit, so its logged prefix
  // consists of opening brackets alone.
  EXPECT_NE(errors.find("regexp.Compile inputWord:" + std::string(256, '(') + " err:"), std::string::npos);
}

// The one photo has an album and a tag but no address text, so "not_geo" is the only missing
// filter whose value "1" matches. In the library above two of them matched and both were dropped.
TEST_F(Suggestions, MissingFiltersOfferedOnlyAlone) {
  auto ids = Seed({{.geo = ""}});
  Album("Trip", ids);
  Tag("beach", ids);
  EXPECT_EQ(Suggest("1"), Choices{"not_geo:1"});

  // A tag that contains "1" is now a second match, and the missing filter gives way to it.
  Tag("No1", ids);
  // The first Suggest may have left user 1's filter list in the cache, without the new tag.
  // Flushing makes the next call read the tags again.
  search::flushFilterCache(1);
  EXPECT_EQ(Suggest("1"), Choices{"photo_tag:No1"});
}

// Sixteen choices match, and ten are returned: all eight years, newest first, then the month 2 of
// the two newest years. Taking each year together with its month would have ended at 2023.
TEST_F(Suggestions, OneMatchedFilterGivesAtMostTenChoicesFirstLevelFirst) {
  // Years 2020 to 2027, each with the month 2: eight years and eight
  // months contain "2".
  std::vector<Shot> shots;
  // One photo per year, all in February, so each year has exactly one month and both levels
  // contain the digit 2.
  for (int year = 2020; year <= 2027; ++year) shots.push_back({.date = std::to_string(year) + "-02-01 00:00:00"});
  Seed(shots);
  EXPECT_EQ(Suggest("2"), (Choices{"photo_date:2027", "photo_date:2026", "photo_date:2025", "photo_date:2024",
                                   "photo_date:2023", "photo_date:2022", "photo_date:2021", "photo_date:2020",
                                   "photo_date:2027>2", "photo_date:2026>2"}));
}

TEST_F(Suggestions, TenOfManyMatchingTagsInTheListsOrder) {
  auto ids = Seed({{}});
  // Twelve matching tags are two more than the ten that may be returned, so the cut is visible.
  for (int i = 0; i < 12; ++i) Tag("beach " + std::to_string(i), ids);
  // For twelve consecutive ids this gives twelve different values, because 7 and 12 share no
  // factor: ids 1, 2 and 3 get 7, 2 and 9. The order by use time then differs from the order of
  // insertion.
  Exec("UPDATE user_tag SET use_time = id * 7 % 12");
  // The expected order is taken from the filter list itself and not written out, so the test
  // checks that suggestions follow that list, whatever its sorting rule.
  auto list = search::ListSearchFilters(1, "");
  // Checks both the result and the pointer inside it, since the loop dereferences the two.
  ASSERT_TRUE(list && *list);
  Choices want;
  for (const auto& f : (*list)->List) {
    if (f.FilterName != "photo_tag") continue;
    // Reads the first ten values without a bounds check; the twelve tags added above are what
    // makes that valid.
    for (size_t i = 0; i < 10; ++i) want.push_back("photo_tag:" + f.FilterValues[i]);
  }
  // Proves that the list had exactly one photo_tag entry. Without one, `want` would be empty and
  // the comparison below would no longer test the order.
  ASSERT_EQ(want.size(), 10u);
  // The upper-case keyword against lower-case tags also covers matching without regard to case.
  EXPECT_EQ(Suggest("BEACH"), want);
}

}  // namespace
}  // namespace search_suggest_test
