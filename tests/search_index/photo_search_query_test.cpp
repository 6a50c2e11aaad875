/*
 * Searches small per-user photo libraries and compares the ids that come back, and their order,
 * with hand-written lists. The fixture points the index directory into a temporary directory, runs
 * Init and takes a fresh user id; a test then fills that user's index with BatchHandleIndex and
 * asks through the Query helper, which writes the user id into the filter. The six shared
 * documents are built so that neighbouring cases differ in one matching rule. Checks that need a
 * stopped token or a null filter call QueryUserPhotoIdList directly.
 */
#include "core/storage/search_index/photo_search_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/storage/search_index/photo_search_index.h"
#include "hubconfig/config.h"
#include "support/temp_dir.h"

namespace search_index::photo_search_query_test {
namespace {

// The registry outlives each test: every test takes users of its own.
int64_t NewUser() {
  // Ids run 5000, 5001 and so on for the life of the process, so a user's index starts empty
  // however many tests ran before.
  static std::atomic<int64_t> next{5000};
  return next++;
}

// Fills the fields that the tests rely on by default. PhotoId is "7" plus the id, so a query that
// answered photo ids instead of user photo ids would not match the expected lists. An empty
// dateTime leaves the date fields unset; otherwise it must begin with YYYY-MM-DD, as the parts are
// cut out by position.
entity::PhotoIndex Doc(const std::string& id, const std::string& dateTime) {
  entity::PhotoIndex d;
  d.UserPhotoId = id;
  d.PhotoId = "7" + id;
  d.IsCollect = "0";
  d.DateTime = dateTime;
  if (!dateTime.empty()) {
    d.PhotoYear = dateTime.substr(0, 4);
    // The trip through an integer drops the leading zero: "2023-05-06" gives "05", then 5, then
    // "5". Month filters are therefore written as "1" and not "01".
    d.PhotoMonth = std::to_string(std::stoi(dateTime.substr(5, 2)));
    d.PhotoDay = std::to_string(std::stoi(dateTime.substr(8, 2)));
  }
  d.Category = "photo";
  d.FileType = "jpg";
  return d;
}

// 316 bytes, long enough for the cases below that expect a digest term in place of the text
// itself.
const std::string kLongDir = "/vol1/1000/pics/" + std::string(300, 'd');
const std::string kLongWord = std::string(300, 'w');

// A small library covering every clause: ids, then the fields that matter.
std::vector<entity::PhotoIndex> Library() {
  std::vector<entity::PhotoIndex> docs;
  // The callback edits the document in place right after it is appended. The reference from back()
  // must not be kept, as the next push_back may move the vector's storage.
  auto add = [&docs](const std::string& id, const std::string& dateTime,
                     const std::function<void(entity::PhotoIndex&)>& f) {
    docs.push_back(Doc(id, dateTime));
    f(docs.back());
  };
  add("1", "2023-05-06T07:08:09Z", [](auto& d) {
    d.Description = "beachy sunset";
    d.IsCollect = "1";
    d.TagIds = {"10", "11"};
    d.HasTag = true;
    d.FileName = "DSC_0001.jpg";
    d.Make = "canon";
    d.Model = "eos r5";
    d.PersonIds = {"30", "31"};
  });
  add("2", "2022-01-02T00:00:00Z", [](auto& d) {
    d.FileName = "beach.jpg";
    d.TagIds = {"10"};
    d.HasTag = true;
    d.AlbumIds = {"5"};
    d.HasAlbum = true;
    d.PersonIds = {"30"};
  });
  // Dated 2021, but its Geo is one character longer than "2023", so that keyword finds it through
  // the place and not the date.
  add("3", "2021-03-04T10:00:00Z", [](auto& d) {
    d.Description = "beaches";
    d.Geo = "20231";
    d.HasGeo = true;
    d.CountryName = "中国";
    d.City = "杭州";
    d.FileName = "a.jpg";
  });
  // "café" is "caf" plus one code point of two bytes, which tells counting by characters from
  // counting by bytes. "cafés" in the next document is one character too long.
  add("4", "2023-01-01T00:00:00Z", [](auto& d) {
    d.FileName = "IMG_0001.JPG";
    d.Description = "bench café";
    d.AlbumIds = {"6"};
    d.HasAlbum = true;
  });
  add("5", "2020-06-01T00:00:00Z", [](auto& d) {
    d.FileType = "heic";
    d.Description = "cafés";
    d.FileDir = kLongDir;
    d.IsRaw = "1";
  });
  add("6", "2019-06-01T00:00:00Z", [](auto& d) {
    d.FileType = "PNG";
    d.Category = "video";
    d.IsLive = "1";
    d.Description = kLongWord;
    d.Fumber = "2.8";
    d.ExposureTime = "1/100";
    d.ISOSpeedRatings = "100";
    d.FocalLength = "50";
  });
  return docs;
}

class PhotoSearchQueryTest : public testing::Test {
 protected:
  // The directory is set before Init so that indexes land in this test's own temporary directory,
  // which is a fixture member and outlives TearDown.
  void SetUp() override {
    hubconfig::SetForTest("app.bleve.index-dir", dir_ / "index/");
    Init();
    user_ = NewUser();
  }
  void TearDown() override { hubconfig::ResetForTest(); }

  // Takes the filter by value because it overwrites UserId; the case tables can leave that field
  // out. The default stop token can never be stopped.
  hubmodel::Result<std::vector<int64_t>> Query(entity::SearchFilter in, const entity::AntiSearchFilter& anti,
                                               std::string_view keyword, int64_t size = 100, int64_t from = 0) {
    in.UserId = user_;
    return QueryUserPhotoIdList(std::stop_token(), &in, anti, keyword, size, from);
  }

  testproc::TempDir dir_;
  int64_t user_ = 0;
};

using Ids = std::vector<int64_t>;

// Clauses are joined with AND: tag 10 alone gives 1 and 2, and leaving out album 5 as well gives
// 1. An exclusion counts as a clause by itself, so AntiTagId "10" answers the other four photos.
// IsCollect "0" or fuzzy ids alone do not count, and the answer is empty, not the whole library.
TEST_F(PhotoSearchQueryTest, ClausesAndKeywordPartsSelectThePhotos) {
  ASSERT_TRUE(BatchHandleIndex(user_, Library(), {}));
  using F = entity::SearchFilter;
  using A = entity::AntiSearchFilter;
  // A keyword matches a token equal to it or one character longer: "beach" finds "beachy" in 1 and
  // "beach.jpg" in 2, but not "beaches" in 3, which is two longer.
  struct Case {
    const char* name;
    F in;
    A anti;
    std::string keyword;
    // By date the whole library reads 1, 4, 2, 3, 5, 6, and each list keeps that order.
    Ids want;  // index order: newest first
  } cases[] = {
      {"no clause at all", {}, {}, "", {}},
      {"is_collect 0 alone adds no clause", {.IsCollect = "0"}, {}, "", {}},
      {"is_collect 0 keeps favourites and others", {.IsCollect = "0", .PhotoYear = "2023"}, {}, "", {1, 4}},
      {"is_collect 1", {.IsCollect = "1", .PhotoYear = "2023"}, {}, "", {1}},
      {"year and month", {.PhotoYear = "2023", .PhotoMonth = "1"}, {}, "", {4}},
      {"both tags required", {.TagIds = {"10", "11"}}, {}, "", {1}},
      {"one tag", {.TagIds = {"10"}}, {}, "", {1, 2}},
      {"both persons required", {.PersonIds = {"30", "31"}}, {}, "", {1}},
      {"album", {.AlbumId = "5"}, {}, "", {2}},
      {"place", {.CountryName = "中国", .City = "杭州"}, {}, "", {3}},
      {"raw", {.IsRaw = "1"}, {}, "", {5}},
      {"live and shooting values",
       {.ExposureTime = "1/100", .ISOSpeedRatings = "100", .FocalLength = "50", .Fumber = "2.8", .IsLive = "1"},
       {},
       "",
       {6}},
      {"category", {.Category = "video"}, {}, "", {6}},
      {"file type as stored", {.FileType = "heic"}, {}, "", {5}},
      {"make and model", {.Model = "eos r5", .Make = "canon"}, {}, "", {1}},
      {"long folder (digest term)", {.FileDir = kLongDir}, {}, "", {5}},
      {"anti tag keeps untagged photos", {}, {.AntiTagId = "10"}, "", {4, 3, 5, 6}},
      {"anti album", {}, {.AntiAlbumId = "5"}, "", {1, 4, 3, 5, 6}},
      {"not in an album", {}, {.NotAlbum = true}, "", {1, 3, 5, 6}},
      {"not tagged", {}, {.NotTag = true}, "", {4, 3, 5, 6}},
      {"no place", {.PhotoYear = "2021"}, {.NotGeo = true}, "", {}},
      {"filter and anti-filter together", {.TagIds = {"10"}}, {.AntiAlbumId = "5"}, "", {1}},
      // Keyword parts.
      {"token or one character more, not two", {}, {}, "beach", {1, 2}},
      {"one character is a code point, not a byte", {}, {}, "caf", {4}},
      {"year in the composite field and a longer place token", {}, {}, "2023", {1, 4, 3}},
      {"file-name part lower-cases both sides", {}, {}, "IMG", {4}},
      {"file-type part compares the keyword unchanged", {}, {}, "HEIC", {}},
      {"file-type part in the stored case", {}, {}, "PNG", {6}},
      {"make part lower-cases the keyword", {}, {}, "CANON", {1}},
      {"folder part lower-cases the keyword", {}, {}, "/VOL1/1000/PICS/" + std::string(300, 'D'), {5}},
      {"long token (digest term) matches itself", {}, {}, kLongWord, {6}},
      {"NOT is a word, not an operator", {}, {}, "sunset NOT beachy", {1}},
      {"a star is no wildcard", {}, {}, "bea*", {}},
      {"a field prefix is text", {}, {}, "category:photo", {}},
      {"keyword without tokens matches nothing", {}, {}, "!!!", {}},
      {"keyword without tokens and a filter", {.PhotoYear = "2023"}, {}, "!!!", {}},
      {"keyword within filters", {.PhotoYear = "2023"}, {}, "beach", {1}},
      {"fuzzy tag ids widen the keyword", {.FuzzyTagIds = {"11"}}, {}, "zzz", {1}},
      {"fuzzy person ids widen the keyword", {.FuzzyPersonIds = {"30"}}, {}, "zzz", {1, 2}},
      {"fuzzy ids alone are no clause", {.FuzzyTagIds = {"11"}}, {}, "", {}},
      {"invalid UTF-8", {}, {}, "\xff\xfe be\xc3", {}},
  };
  for (const auto& c : cases) {
    auto got = Query(c.in, c.anti, c.keyword);
    // Fatal, since a failed result has no list to read; a wrong list below only marks its case and
    // lets the rest run.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Ids compare as text, so of the two photos with the same time "9" comes before "10", and of the
// undated ones "3" before "11".
TEST_F(PhotoSearchQueryTest, OrderIsDateDescendingThenIdDescendingAsTextWithUndatedLast) {
  ASSERT_TRUE(BatchHandleIndex(user_,
                               {Doc("10", "2023-05-06T07:08:09Z"), Doc("9", "2023-05-06T07:08:09Z"), Doc("11", ""),
                                Doc("12", "2020-01-01T00:00:00Z"), Doc("2", "2024-01-01T00:00:00Z"), Doc("3", "")},
                               {}));
  struct Case {
    // Size is the page length and from the number of hits skipped. Size 0 and a from equal to the
    // six hits give an empty page, and a size of 2^40 gives just the hits that are left.
    int64_t size, from;
    Ids want;
  } cases[] = {
      {100, 0, {2, 9, 10, 12, 3, 11}}, {2, 1, {9, 10}}, {0, 0, {}}, {100, 6, {}}, {int64_t(1) << 40, 4, {3, 11}},
  };
  for (const auto& c : cases) {
    // Doc sets this category on every document, so the clause selects all six; without a clause
    // the answer would be empty.
    auto got = Query({.Category = "photo"}, {}, "", c.size, c.from);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << "size " << c.size << " from " << c.from;
  }
}

TEST_F(PhotoSearchQueryTest, RefusesWhatItCannotRun) {
  ASSERT_TRUE(BatchHandleIndex(user_, Library(), {}));
  auto nil = QueryUserPhotoIdList(std::stop_token(), nullptr, {}, "beach", 10, 0);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Text(), "in is nil");

  std::stop_source stopped;
  // Stopped before the call, so the refusal does not depend on timing.
  stopped.request_stop();
  entity::SearchFilter in{.UserId = user_, .PhotoYear = "2023"};
  auto canceled = QueryUserPhotoIdList(stopped.get_token(), &in, {}, "beach", 10, 0);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().Text(), "context canceled");

  // The filter has a year clause, so these calls differ from a valid one only by the negative
  // number.
  for (auto [size, from] : {std::pair<int64_t, int64_t>{-1, 0}, {10, -1}}) {
    auto bad = QueryUserPhotoIdList(std::stop_token(), &in, {}, "", size, from);
    EXPECT_FALSE(bad.has_value()) << size << " " << from;
  }
}

// The fresh user has had no BatchHandleIndex call, so the query itself meets the missing index and
// must answer an empty list, not an error.
TEST_F(PhotoSearchQueryTest, MissingIndexIsCreatedAndFindsNothing) {
  auto got = Query({.PhotoYear = "2023"}, {}, "beach");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Ids{});
}

}  // namespace
}  // namespace search_index::photo_search_query_test
