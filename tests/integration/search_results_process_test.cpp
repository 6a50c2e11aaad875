// The search results route through the real process, by signed requests of
// user 1000, on a scanned library whose tags, album, persons, descriptions
// and a place are written to photo.db and indexed by a rebuild: keywords,
// filters and anti-filters, the limit, the order, the "simple" view, the
// filter bar, index leftovers of rows gone or given away, and bodies that do
// not bind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace itest::search_results_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Search answers are checked against a small library whose every date, tag, album, person and
// place is known. ScanLibrary lets the service scan real media files, writes the relations between
// them straight into photo.db and then has the index rebuilt from those rows. The order is fixed:
// alice's user row, the scan, the map from file names to ids, the inserts that use those ids, and
// the rebuild last. Search posts a body, Ids reduces the answer to ids in order, and Named turns
// file names into the ids expected. The second test needs only the user row.
constexpr const char* kSalt = "Sr7eArCh9rE5uL1tS3pR0cE5sT2xY4q";
constexpr const char* kApiKey = "8d2f4b6a-1c3e-4a5b-9d7f-2e4c6a8b0d1f";
constexpr const char* kResults = "/p/api/v1/search/results";

class SearchResultsProcess : public testing::Test {
 protected:
  void SetUp() override {
    // The index lives in the fixture's own temporary directory, so no test meets the index of
    // another.
    p_ = std::make_unique<ServiceProcess>(ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt},
                                                              {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
                                                              {"APP_BLEVE_INDEX__DIR", index_.path() + "/"}},
                                          testproc::BusSim::Config());
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  void TearDown() override {
    // The pointer is null when SetUp never got as far as creating the process, and a process that
    // has already died needs no signal.
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    // The media folder lies outside the work directory, so it has to be removed here, once the
    // process no longer reads it. The error_code form keeps a failed removal from throwing.
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  // Raw returns the answer untouched, for the cases where another status than 200 is expected.
  // Call builds on it and adds that expectation.
  HttpResponse Raw(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken, method, target, body));
  }
  json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Raw(method, target, body);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    // The status check above does not stop the test, so a body that is no JSON is parsed to a
    // discarded value rather than throwing.
    return json::parse(r.body, nullptr, false);
  }
  // The data of a successful search.
  json Search(const json& body) {
    json r = Call("POST", kResults, body.dump());
    EXPECT_EQ(r["code"], 0) << body << " -> " << r;
    return r["data"];
  }
  // The ids of a search in answer order.
  std::vector<int64_t> Ids(const json& body) {
    std::vector<int64_t> out;
    json data = Search(body);
    // The list is null in the "simple" view; such an answer gives no ids here.
    if (!data["list"].is_array()) return out;
    for (const json& v : data["list"]) out.push_back(v["id"]);
    return out;
  }

  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }
  // A failed statement ends only this helper. ScanLibrary runs on to its end or its next own
  // check, and the ASSERT_NO_FATAL_FAILURE around it then stops the test.
  void Exec(const std::string& sql) { ASSERT_TRUE(ExecSql(Db(), sql)) << sql; }
  std::string ErrorLog() { return p_->ReadWorkFile("log/error.log"); }

  // Alice's user row (made by her first request).
  void WaitForAlice() {
    // The answer is not used; the request is sent for the row it creates. The row is polled for
    // afterwards because it may appear later than the answer.
    Call("GET", "/p/api/v1/search/filterlist");
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return !(alice_ = Query("SELECT id FROM user WHERE nas_uid = 1000")).empty(); }, seconds(10)));
  }

  // Scans a folder of dated media, adds tags, an album, persons,
  // descriptions and a place in photo.db, and rebuilds the index from it.
  void ScanLibrary() {
    WaitForAlice();
    folder_ = "/vol1/1000/SearchShots";
    fs::create_directories(folder_);
    // The dates fall on different days except for the two twins, which share theirs to the second.
    // This gives every other photo one fixed place in a newest-first answer and leaves the twins
    // to the tie rule.
    struct Shot {
      std::string name, date;
      std::vector<std::string> extra;
    } shots[] = {
        {"beach.jpg", "2023:05:06 07:08:09", {"-Make=Canon", "-Model=EOS R5"}},
        {"IMG_0001.JPG", "2023:01:02 03:04:05", {}},
        {"sunset.jpg", "2022:12:31 10:00:00", {}},
        {"shells.jpg", "2021:06:01 09:00:00", {}},
        {"place.jpg", "2021:06:02 09:00:00", {}},
        {"twin_a.jpg", "2021:07:07 07:07:07", {}},
        {"twin_b.jpg", "2021:07:07 07:07:07", {}},
        {"frame.dng", "2020:01:01 00:00:00", {}},
    };
    for (const auto& s : shots) {
      // The DNG is the one raw file in the library, which is what the "raw" filter case relies on.
      const std::string made = s.name.ends_with(".dng") ? media_.Dng(s.name, exiftest::MediaDir::DngPreview::kJpeg)
                                                        : media_.Jpeg(s.name, 120, 90);
      std::vector<std::string> args = {"-DateTimeOriginal=" + s.date};
      args.insert(args.end(), s.extra.begin(), s.extra.end());
      // The tags go into the file before it is copied, so the scan never sees a photo without its
      // final date.
      ASSERT_TRUE(exiftest::Tag(made, args));
      fs::copy_file(made, folder_ + "/" + s.name);
    }
    // The request names the folder without the leading slash that folder_ has.
    json added = Call("POST", "/p/api/v1/photo/folder/add", json{{"folder_path", "vol1/1000/SearchShots"}}.dump());
    ASSERT_EQ(added["code"], 0) << added;
    const std::string folderId = std::to_string(added["data"].value("folderId", int64_t{0}));
    // The scan runs after the request has been answered, and a status of 1 in the folder's row is
    // taken as its end.
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return Query("SELECT status FROM user_folder WHERE id = " + folderId) == "1"; }, seconds(120)))
        << ErrorLog();
    for (const auto& s : shots) {
      // Searches answer with user_photo ids, while the file name is kept in photo, hence the join.
      // The map has to be filled before any insert below calls Id().
      id_[s.name] =
          std::stoll(Query("SELECT up.id FROM user_photo up JOIN photo p ON p.id = up.photo_id "
                           "WHERE p.file_name = '" +
                           s.name + "'"));
    }
    // An exact count of eight catches both a file the scan skipped and one it entered twice.
    ASSERT_EQ(Query("SELECT count(*) FROM user_photo WHERE user_id = " + alice_), std::to_string(std::size(shots)));

    const std::string u = alice_;
    // The ids are fixed so that filters can name them directly, such as "71" for anti_tag_id and
    // "92" for person. 'Unused' gets no photo.
    Exec("INSERT INTO user_tag (id, user_id, name) VALUES (71, " + u + ", 'Holiday'), (72, " + u +
         ", 'Family'), (73, " + u + ", 'Unused')");
    // Only beach.jpg carries both tags, which makes it the one result for Holiday and Family
    // together. Its link to 71 is written before the one to 72, and the tag order checked later
    // depends on that.
    Exec("INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (" + Id("beach.jpg") + ", 71), (" +
         Id("sunset.jpg") + ", 71), (" + Id("beach.jpg") + ", 72), (" + Id("IMG_0001.JPG") + ", 72)");
    Exec("INSERT INTO user_album (id, name, user_id, source) VALUES (81, 'Trip', " + u + ", 'user')");
    // These two are the only photos in an album, so not_album has to leave the other six.
    Exec("INSERT INTO album_user_photo (album_id, user_photo_id) VALUES (81, " + Id("IMG_0001.JPG") + "), (81, " +
         Id("shells.jpg") + ")");
    Exec("INSERT INTO person (id, user_id, name) VALUES (91, " + u + ", 'Alice'), (92, " + u + ", 'Bob')");
    // The first twin shows both persons and the second only Bob, so person 92 finds both twins
    // while the keyword "Alic" finds one.
    Exec("INSERT INTO face (user_photo_id, user_id, person_id) VALUES (" + Id("twin_a.jpg") + ", " + u + ", 91), (" +
         Id("twin_a.jpg") + ", " + u + ", 92), (" + Id("twin_b.jpg") + ", " + u + ", 92)");
    // The descriptions probe how far a keyword reaches: "beach" has to match 'beachy', one
    // character longer, but not 'beaches', two longer. In the same way "2023" matches '20231',
    // which brings in a photo taken in 2021.
    Exec("UPDATE user_photo SET description = 'beachy evening' WHERE id = " + Id("sunset.jpg"));
    Exec("UPDATE user_photo SET description = 'beaches' WHERE id = " + Id("shells.jpg"));
    Exec("UPDATE user_photo SET description = '20231' WHERE id = " + Id("place.jpg"));
    // The place is stored in photo, not in user_photo, so the row is reached through photo_id. It
    // is the only photo given a place, and not_geo therefore leaves seven.
    Exec(
        "UPDATE photo SET geo = '西湖', country_code = 'CN', city = '杭州' WHERE id = (SELECT photo_id FROM "
        "user_photo WHERE id = " +
        Id("place.jpg") + ")");

    // This answer means only that the rebuild was accepted. A search sent before the status below
    // turns to 0 could meet an index without the rows just written.
    ASSERT_EQ(Call("GET", "/p/api/v1/search/index")["code"], 0);
    json status;
    // The lambda stores every answer in `status`, so a timeout prints the last one received.
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return (status = Call("GET", "/p/api/v1/search/index/status"))["code"] == 0; }, seconds(120)))
        << status << ErrorLog();
  }

  // Looking up with at() makes a misspelt file name throw, where operator[] would quietly add it
  // with id 0.
  std::string Id(const std::string& name) { return std::to_string(id_.at(name)); }
  // The ids of the named photos; "twins" stands for both twins, lower id
  // first (as the answer lists equal date-times).
  std::vector<int64_t> Named(const std::vector<std::string>& names) {
    std::vector<int64_t> out;
    for (const auto& n : names) {
      if (n == "twins") {
        // The scan may number the twins either way round, so the lower id is worked out here and
        // not assumed to be twin_a's.
        out.push_back(std::min(id_.at("twin_a.jpg"), id_.at("twin_b.jpg")));
        out.push_back(std::max(id_.at("twin_a.jpg"), id_.at("twin_b.jpg")));
      } else {
        out.push_back(id_.at(n));
      }
    }
    return out;
  }

  testproc::TempDir index_{"search-results-"};
  exiftest::MediaDir media_;
  std::string folder_;
  std::string alice_;
  std::map<std::string, int64_t> id_;
  // Members are destroyed in reverse order, so being last lets the process object go before the
  // index directory and the media it uses.
  std::unique_ptr<ServiceProcess> p_;
};

// Without a third argument subFilters is null. A nested filter, such as a month under its year, is
// passed as an array of further filters.
json Filter(const std::string& name, const std::string& value, json sub = nullptr) {
  return json{{"filterName", name}, {"filterValue", value}, {"subFilters", sub}};
}

TEST_F(SearchResultsProcess, KeywordsFiltersOrderAndViews) {
  // A fatal failure inside the helper returns only from the helper, so this macro is needed to end
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(ScanLibrary());

  // Nothing asked: nothing found.
  EXPECT_EQ(Search(json::object()),
            json::parse(R"({"list":[],"idList":null,"timeline":null,"total":0,"filterBar":null})"));

  // The index picks the newest ids; equal date-times by the id descending
  // as text, so with limit 4 only that twin is in. The answer lists equal
  // date-times by id ascending.
  const int64_t a = id_["twin_a.jpg"], b = id_["twin_b.jpg"];
  // The ids are compared as text, where the order can differ from that of the numbers: with ids 9
  // and 10, "9" is greater than "10", so the twin with id 9 is picked.
  const int64_t pickedTwin = std::to_string(a) > std::to_string(b) ? a : b;
  // This matches all eight shots, the DNG included, and gives the anti-filters a full set to take
  // from: without tag 71, beach.jpg and sunset.jpg drop out and six remain.
  const json photos = json::array({Filter("file_type", "photo")});
  struct Case {
    const char* name;
    json body;
    // The vectors are compared element by element, so `want` fixes the order of the answer as well
    // as its content.
    std::vector<int64_t> want;
  } cases[] = {
      {"file name and a one-character-longer description, not beaches",
       {{"keyword", "beach"}},
       Named({"beach.jpg", "sunset.jpg"})},
      {"the year and a longer token", {{"keyword", "2023"}}, Named({"beach.jpg", "IMG_0001.JPG", "place.jpg"})},
      {"file-name part", {{"keyword", "IMG"}}, Named({"IMG_0001.JPG"})},
      {"make lower-cased", {{"keyword", "CANON"}}, Named({"beach.jpg"})},
      {"inside a tag name", {{"keyword", "olid"}}, Named({"beach.jpg", "sunset.jpg"})},
      {"inside a person name", {{"keyword", "Alic"}}, Named({"twin_a.jpg"})},
      {"a person filter stops the person widening",
       {{"keyword", "Alic"}, {"filters", json::array({Filter("person", "92")})}},
       {}},
      {"person filter", {{"filters", json::array({Filter("person", "92")})}}, Named({"twins"})},
      {"two tags",
       {{"filters", json::array({Filter("photo_tag", "Holiday"), Filter("photo_tag", "Family")})}},
       Named({"beach.jpg"})},
      {"a tag the user lacks restricts nothing",
       {{"filters", json::array({Filter("photo_tag", "Holiday"), Filter("photo_tag", "Nope")})}},
       Named({"beach.jpg", "sunset.jpg"})},
      {"anti tag keeps untagged photos",
       {{"filters", photos}, {"antiFilters", json::array({Filter("anti_tag_id", "71")})}},
       Named({"IMG_0001.JPG", "twins", "place.jpg", "shells.jpg", "frame.dng"})},
      {"not_album",
       {{"filters", photos}, {"antiFilters", json::array({Filter("not_album", "1")})}},
       Named({"beach.jpg", "sunset.jpg", "twins", "place.jpg", "frame.dng"})},
      {"not_tag",
       {{"filters", photos}, {"antiFilters", json::array({Filter("not_tag", "1")})}},
       Named({"twins", "place.jpg", "shells.jpg", "frame.dng"})},
      {"not_geo",
       {{"filters", photos}, {"antiFilters", json::array({Filter("not_geo", "1")})}},
       Named({"beach.jpg", "IMG_0001.JPG", "sunset.jpg", "twins", "shells.jpg", "frame.dng"})},
      {"album by name",
       {{"filters", json::array({Filter("album_name", "Trip")})}},
       Named({"IMG_0001.JPG", "shells.jpg"})},
      {"raw files only", {{"filters", json::array({Filter("file_type", "raw")})}}, Named({"frame.dng"})},
      {"jpeg restricts nothing",
       {{"keyword", "IMG"}, {"filters", json::array({Filter("file_type", "jpeg")})}},
       Named({"IMG_0001.JPG"})},
      {"year and month",
       {{"filters", json::array({Filter("photo_date", "", json::array({Filter("2021", "6")}))})}},
       Named({"place.jpg", "shells.jpg"})},
      {"make and model lower-cased",
       {{"filters", json::array({Filter("make_model", "", json::array({Filter("Canon", "EOS R5")}))})}},
       Named({"beach.jpg"})},
      {"is_collect 0 still means favourites", {{"filters", json::array({Filter("is_collect", "0")})}}, {}},
      {"limit 5, equal date-times by id ascending",
       {{"filters", photos}, {"limit", 5}},
       Named({"beach.jpg", "IMG_0001.JPG", "sunset.jpg", "twins"})},
      {"limit 4 takes the twin the index puts first",
       {{"filters", photos}, {"limit", 4}},
       {id_["beach.jpg"], id_["IMG_0001.JPG"], id_["sunset.jpg"], pickedTwin}},
      {"unknown filter names are ignored",
       {{"keyword", "IMG"}, {"filters", json::array({Filter("nope", "x")})}},
       Named({"IMG_0001.JPG"})},
  };
  // The check is not fatal, so one run reports every case that fails, each by its name.
  for (const auto& c : cases) EXPECT_EQ(Ids(c.body), c.want) << c.name;

  // The view of a photo, with its tags newest link first.
  json beach = Search({{"keyword", "CANON"}});
  // The size has to be fatal, because the lines below index the first element.
  ASSERT_EQ(beach["list"].size(), 1u) << beach;
  EXPECT_EQ(beach["list"][0]["fileName"], "beach.jpg");
  EXPECT_EQ(beach["list"][0]["ownerId"], std::stoll(alice_)) << beach;
  EXPECT_EQ(beach["list"][0]["additional"]["tags"],
            json::parse(R"([{"id":72,"tagName":"Family"},{"id":71,"tagName":"Holiday"}])"));
  EXPECT_TRUE(beach["list"][0]["additional"]["thumbnail"].is_object()) << beach;

  // "simple": the ids, the timeline and the total, no list.
  json simple = Search({{"keyword", "2023"}, {"viewMode", "simple"}});
  EXPECT_EQ(simple["list"], nullptr);
  // The third id is there through the description '20231' and not through its date, which is why
  // the timeline below ends with a day in 2021.
  EXPECT_EQ(simple["idList"], json(Named({"beach.jpg", "IMG_0001.JPG", "place.jpg"})));
  EXPECT_EQ(simple["total"], 3);
  // Each entry is one day with its number of photos, newest day first, and the counts add up to
  // the total of 3.
  EXPECT_EQ(simple["timeline"], json::parse(R"([{"year":2023,"month":5,"day":6,"itemCount":1},)"
                                            R"({"year":2023,"month":1,"day":2,"itemCount":1},)"
                                            R"({"year":2021,"month":6,"day":2,"itemCount":1}])"));
  EXPECT_EQ(simple["filterBar"], nullptr);

  // The filter bar: the most-used album leads album_name; a chosen year
  // offers its months, not the year again.
  json bar = Search({{"filters", json::array({Filter("photo_date", "2021")})}, {"showFilterBar", true}})["filterBar"];
  ASSERT_TRUE(bar.is_array()) << bar;
  // A loop over a bar without these entries would check nothing and still pass, so the flags
  // record that both kinds were met.
  bool sawAlbum = false, sawMonth = false;
  for (const json& f : bar) {
    // Only the first album_name entry is compared, since the leading place is what is being
    // tested.
    if (f["filterName"] == "album_name" && !sawAlbum) {
      EXPECT_EQ(f["filterValue"], "Trip") << bar;
      sawAlbum = true;
    }
    if (f["filterName"] == "photo_date") {
      // An entry that offered a plain year would carry no array here. The chosen year may come
      // back only as the parent of its months.
      ASSERT_TRUE(f["subFilters"].is_array()) << "a plain year offered: " << bar;
      EXPECT_EQ(f["subFilters"][0]["filterName"], "2021") << bar;
      sawMonth = true;
    }
  }
  EXPECT_TRUE(sawAlbum) << bar;
  EXPECT_TRUE(sawMonth) << bar;

  // Index leftovers: a photo that went to another user or was deleted stays
  // in alice's index but never in her answers.
  Exec("UPDATE user_photo SET user_id = user_id + 1000 WHERE id = " + Id("beach.jpg"));
  Exec("DELETE FROM user_photo WHERE id = " + Id("sunset.jpg"));
  // No rebuild comes between the two statements and this search, so the index still matches both
  // photos for "beach". The answer has to drop them by looking at the current rows.
  json left = Search({{"keyword", "beach"}, {"viewMode", "simple"}});
  // An empty array, not null: a search that was asked but found nothing differs here from the
  // empty request at the top of this test.
  EXPECT_EQ(left["idList"], json::array()) << left;
  EXPECT_EQ(left["total"], 0) << left;
  EXPECT_EQ(Ids({{"keyword", "2023"}}), Named({"IMG_0001.JPG", "place.jpg"}));
  EXPECT_TRUE(p_->Running());
}

TEST_F(SearchResultsProcess, BodiesThatDoNotBindAnswer400AndOddInputAnswers) {
  // The bodies below are judged by their form and need no media, so only the user row is prepared
  // and the slow scan is left out.
  ASSERT_NO_FATAL_FAILURE(WaitForAlice());
  // Four row counts are joined into one string, such as "0,0,0,0", so a single comparison before
  // and after covers all four tables.
  const std::string counts =
      "SELECT (SELECT count(*) FROM user_photo) || ',' || (SELECT count(*) FROM user_tag) || ',' || "
      "(SELECT count(*) FROM user_album) || ',' || (SELECT count(*) FROM person)";
  const std::string before = Query(counts);

  // A wrong type is refused wherever it stands, at the top, inside a list or in a nested filter.
  // One bad field refuses the whole body, and nothing of it is used for a partial search.
  const std::string refused[] = {
      R"({"filters":[{"filterName":5}]})",
      R"({"filters":[{"filterName":"photo_tag","filterValue":["x"]}]})",
      R"({"filters":[{"filterName":"photo_date","subFilters":{"filterName":"2023"}}]})",
      R"({"filters":"photo_tag"})",
      R"({"filters":[7]})",
      R"({"antiFilters":[{"filterName":"not_tag","filterValue":1}]})",
      R"({"keyword":5})",
      R"({"limit":"ten"})",
      R"({"limit":-1})",
      R"({"showFilterBar":"yes"})",
      R"([1,2])",
      R"({"keyword":)",
      // JSON text is UTF-8: bytes that are none do not decode.
      std::string(R"({"keyword":"be)") + "\xff\xfe" + R"(ach"})",
  };
  for (const auto& body : refused) {
    auto r = Raw("POST", kResults, body);
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(R"({"code":400,"msg":"参数异常","data":null})")) << body;
  }
  // The log is waited for rather than read once, because a line may reach the file after the
  // answer has been sent.
  EXPECT_TRUE(p_->WaitForErrorLog("ListSearchResults bind json error: ")) << ErrorLog();

  const json nothing = json::parse(R"({"list":[],"idList":null,"timeline":null,"total":0,"filterBar":null})");
  // These bodies are odd but well typed, so they bind: unknown names, filters without a value, a
  // null element and query operators inside a keyword. The 100 KiB keyword is accepted here
  // because it travels in the body and not in the request head.
  const std::string answered[] = {
      R"({"filters":[{"filterName":"nope","filterValue":"x"}]})",
      R"({"filters":[{"filterName":"photo_tag"},{"filterName":"album_name"},null]})",
      R"({"antiFilters":[{"filterName":"anti_tag_id"}],"filters":null})",
      json{{"keyword", std::string(100 * 1024, 'k')}}.dump(),
      json{{"keyword", std::string(50 * 1024, 'x') + " " + std::string(50 * 1024, 'y')}, {"showFilterBar", true}}
          .dump(),
      R"({"keyword":"beach* OR NOT \"x\" category:photo (","limit":3})",
  };
  for (const auto& body : answered) {
    auto r = Raw("POST", kResults, body);
    // Messages show only the first 200 characters, since two of the bodies are about 100 KiB long.
    EXPECT_EQ(r.status, 200) << body.substr(0, 200) << ": " << r.body;
    json env = json::parse(r.body, nullptr, false);
    EXPECT_EQ(env["code"], 0) << body.substr(0, 200) << ": " << r.body;
    EXPECT_EQ(env["data"], nothing) << body.substr(0, 200);
  }

  // Equal counts show that neither the refused nor the answered requests added or removed rows in
  // these tables.
  EXPECT_EQ(Query(counts), before);
  EXPECT_TRUE(p_->Running());
}

}  // namespace
}  // namespace itest::search_results_process_test
