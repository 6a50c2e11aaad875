// The folder-view routes through the real process, by signed requests of
// user 1000, over folders on the test's private /vol1 listed by the bus
// simulator's file store and pictures scanned into the library: sub-folders in
// natural order inside the library folder only, a page beyond the last
// photo, covers set, refused and cleaned, the write-access check when the
// file store fails, and bodies that do not bind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/wait_until.h"

namespace itest::folder_view_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// The service gets this salt and key through its environment in Start(), and Raw() and Post() sign
// with the same pair. Change them only here, or the two sides would no longer agree.
constexpr const char* kSalt = "Fv8dRt2LmQ5wXz1CpK7nHs3JyB6gTe";
constexpr const char* kApiKey = "3c9e1a7b-5d2f-4b8a-9e6c-1f3a5b7d9c2e";
// Raw() puts this in front of its route, so "cover?..." is sent as
// "/p/api/v1/folder_view/cover?..."; Post() takes a full path instead.
constexpr const char* kBase = "/p/api/v1/folder_view/";
constexpr const char* kShots = "/vol1/1000/Shots";

// Ok() and Err() build the whole answer, so comparing with them also fails on an extra, missing or
// differently typed field.
json Ok(json data) { return json{{"code", 0}, {"msg", ""}, {"data", std::move(data)}}; }
json Err(int code, std::string_view msg) { return json{{"code", code}, {"msg", msg}, {"data", nullptr}}; }

class FolderViewProcess : public testing::Test {
 protected:
  // The names are chosen for the first test: plain text order would put "img10" before "img2", and
  // "Shots2" begins with the library folder's own name, so a bare prefix comparison would take it
  // for a part of "Shots".
  void SetUp() override {
    for (const char* dir : {"/vol1/1000/Shots/img10", "/vol1/1000/Shots/img2", "/vol1/1000/Shots/a",
                            "/vol1/1000/Shots2", "/vol1/1001/x"}) {
      fs::create_directories(dir);
    }
  }
  // Starts the service and returns once alice has a user row. `simExtra` goes into the bus
  // simulator's configuration, so its faults already apply to the first request made here.
  void Start(const std::string& simExtra = "") {
    p_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}},
        testproc::BusSim::Config(simExtra));
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
    // Alice's user row is made by her first request.
    Call("GET", "checkFolderAccess?folderPath=%2Fvol1%2F1000");
    // Each poll stores its result in alice_ and the first non-empty one ends the wait, so alice_
    // holds her id from here on.
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return !(alice_ = Query("SELECT id FROM user WHERE nas_uid = 1000")).empty(); }, seconds(10)));
  }
  // Pictures in the library folder and in its sub-folder "a", scanned into
  // alice's photos (with thumbnails); their user photo ids by file name.
  void ScanShots() {
    const struct {
      const char* dir;
      const char* name;
    } shots[] = {{kShots, "one.jpg"},
                 {kShots, "two.jpg"},
                 {"/vol1/1000/Shots/a", "five.jpg"},
                 {"/vol1/1000/Shots/a", "six.jpg"}};
    int fill = 10;
    // The fills are 50, 90, 130 and 170, so no two pictures are made from the same one.
    for (const auto& s : shots)
      fs::copy_file(media_.JpegWithFill(s.name, fill += 40), std::string(s.dir) + "/" + s.name);
    json added = Post("/p/api/v1/photo/folder/add", json{{"folder_path", kShots}}.dump());
    ASSERT_EQ(added["code"], 0) << added;
    const std::string folderId = std::to_string(added["data"].value("folderId", int64_t{0}));
    // The scan goes on after the add request is answered. The ids below can be read only once the
    // folder's row has reached status 1.
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return Query("SELECT status FROM user_folder WHERE id = " + folderId) == "1"; }, seconds(120)))
        << p_->ReadWorkFile("log/error.log");
    for (const auto& s : shots) {
      // A photo without a thumbnail gives no row here, so the assertion below covers both the
      // record and its thumbnail.
      id_[s.name] = Query("SELECT up.id FROM user_photo up JOIN photo p ON p.id = up.photo_id WHERE p.file_name = '" +
                          std::string(s.name) + "' AND p.has_thumbnail = 1");
      ASSERT_FALSE(id_[s.name].empty()) << s.name;
    }
  }
  // Needs ScanShots() first: for a name it did not record, the map yields an empty string and
  // stoll throws.
  int64_t Id(const std::string& name) { return std::stoll(id_[name]); }
  // Reads the database at each call, so the user_photo row must still exist. The cover test builds
  // Thumb("six.jpg") only before it deletes that row.
  std::string Uuid(const std::string& name) {
    return Query("SELECT p.uuid FROM photo p JOIN user_photo up ON up.photo_id = p.id WHERE up.id = " + id_[name]);
  }
  json Thumb(const std::string& name) { return json{{"id", Id(name)}, {"uuid", Uuid(name)}}; }

  // The service is stopped before its folders go, so it does not see them vanish while it runs.
  // With the error code, a failed removal does not throw.
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
  }

  // The query must arrive percent-encoded, since the same text is both signed and sent. Use this
  // instead of Call() where an HTTP status other than 200 is expected.
  HttpResponse Raw(const std::string& method, const std::string& routeAndQuery, const std::string& body = "") {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken, method,
                                               kBase + routeAndQuery, body));
  }
  // Refusals such as 4023 also come with HTTP 200 and show only in the body's code. A body that is
  // not JSON becomes a discarded value rather than an exception.
  json Call(const std::string& method, const std::string& routeAndQuery, const std::string& body = "") {
    auto r = Raw(method, routeAndQuery, body);
    EXPECT_EQ(r.status, 200) << routeAndQuery << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A POST to another route of the service.
  json Post(const std::string& target, const std::string& body) {
    auto r =
        Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken, "POST", target, body));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }
  // Must return void, because ASSERT_TRUE leaves the function with a plain return.
  void Exec(const std::string& sql) { ASSERT_TRUE(ExecSql(Db(), sql)) << sql; }
  // The encoded dirNames is the JSON text ["a"], so the answer's first entry is the one of folder
  // "a".
  json CoversOfA() {
    return Call("GET", "cover?currentPath=%2Fvol1%2F1000%2FShots&dirNames=%5B%22a%22%5D")["data"]["list"][0];
  }

  exiftest::MediaDir media_;
  std::unique_ptr<ServiceProcess> p_;
  std::string alice_;
  std::map<std::string, std::string> id_;
};

TEST_F(FolderViewProcess, BrowsesSubFoldersAndPagesInsideTheLibraryFolderOnly) {
  Start();
  ScanShots();
  EXPECT_EQ(Ok(json{{"list",
                     {{{"name", "a"}, {"path", "/vol1/1000/Shots/a"}},
                      {{"name", "img2"}, {"path", "/vol1/1000/Shots/img2"}},
                      {{"name", "img10"}, {"path", "/vol1/1000/Shots/img10"}},
                      {{"name", "one.jpg"}, {"path", "/vol1/1000/Shots/one.jpg"}},
                      {{"name", "two.jpg"}, {"path", "/vol1/1000/Shots/two.jpg"}}}},
                    {"total", 5}}),
            Call("GET", "getFolderList?folderPath=%2Fvol1%2F1000%2FShots"));
  // A trailing slash and "desc=1" are accepted too. Positions 2 and 3 fit a list reversed as a
  // whole, files first: two.jpg, one.jpg, img10, img2, a. With folders still in front, img10 would
  // be at 0.
  json reversed = Call("GET", "getFolderList?folderPath=%2Fvol1%2F1000%2FShots%2F&desc=1")["data"]["list"];
  ASSERT_EQ(5u, reversed.size());
  EXPECT_EQ("img10", reversed[2]["name"]);
  EXPECT_EQ("img2", reversed[3]["name"]);
  // Each of these is a real folder the file store would list for alice.
  for (const char* path :
       {"%2Fvol1%2F1000%2FShots2", "%2Fvol1%2F1000%2FShots%2F..%2F..%2F1001", "%2F..%2Fvol1%2F1000%2FShots"}) {
    SCOPED_TRACE(path);
    // The paths are a sibling with the same prefix, a climb that ends in /vol1/1001, and a path
    // that resolves to the library folder itself but is refused for its "..".
    EXPECT_EQ(Err(4023, "不存在或无权限"), Call("GET", std::string("getFolderList?folderPath=") + path));
  }

  json page = Call("GET", "getFileList?folderPath=%2Fvol1%2F1000%2FShots&orderBy=2&desc=true");
  // Two and not four: the pictures in sub-folder "a" do not count as files of "Shots".
  ASSERT_EQ(2u, page["data"]["list"].size()) << page;
  EXPECT_EQ("two.jpg", page["data"]["list"][0]["fileName"]);
  EXPECT_EQ(Id("two.jpg"), page["data"]["list"][0]["id"]);
  EXPECT_EQ(Uuid("two.jpg"), page["data"]["list"][0]["photoUUID"].get<std::string>());
  EXPECT_EQ(2, page["data"]["total"]);
  // Offset 2 is one past the last photo, index 1. The list is empty, but the total still tells
  // both photos.
  EXPECT_EQ(Ok(json{{"list", json::array()}, {"total", 2}}),
            Call("GET", "getFileList?folderPath=%2Fvol1%2F1000%2FShots&limit=10&offset=2"));
}

TEST_F(FolderViewProcess, CoversAreSetRefusedAndCleaned) {
  Start();
  ScanShots();
  const std::string a = std::string(kShots) + "/a";
  // A user photo of another user (of a photo of alice's folder).
  Exec(
      "INSERT INTO user_photo (id, photo_id, user_id, date_time) SELECT 900, photo_id, 9999, date_time "
      "FROM user_photo WHERE id = " +
      id_["five.jpg"]);
  // `ids` is pasted in as JSON text, so a test can send any list, such as "[0, 900]".
  auto set = [&](const std::string& ids) {
    return Call("POST", "cover/setting", R"({"folderPath":")" + a + R"(","ids":)" + ids + "}");
  };

  EXPECT_EQ(Ok(json::object()), set("[]"));
  // The default covers come in the order of their user photo ids. Which file got the lower id
  // depends on the scan, so the expected order is worked out here.
  const json defaults = Id("five.jpg") < Id("six.jpg") ? json{Thumb("five.jpg"), Thumb("six.jpg")}
                                                       : json{Thumb("six.jpg"), Thumb("five.jpg")};
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((json{{"dirPath", a}, {"cover", json::array()}, {"defaultCover", defaults}}), CoversOfA());
  // Id 0 is stored as a row of its own and read back as a cover with an empty uuid, unlike "[]",
  // which leaves the cover list empty.
  EXPECT_EQ(Ok(json::object()), set("[0]"));
  EXPECT_EQ((json::array({{{"id", 0}, {"uuid", ""}}})), CoversOfA()["cover"]);
  // Row 900 exists but belongs to user 9999. One such id refuses the whole list, including the 0
  // that was accepted alone.
  EXPECT_EQ(Err(4023, "不存在或无权限"), set("[0, 900]"));
  EXPECT_EQ(Err(400, "bad request"), set("[" + id_["five.jpg"] + ",0,0,0,0]"));
  EXPECT_EQ(a + ":0", Query("SELECT group_concat(folder_path || ':' || user_photo_id) FROM folder_cover"))
      << "refusals keep the old rows";

  // The new list replaces the 0 row, and the covers come back in the order given, six before five,
  // whatever their ids.
  EXPECT_EQ(Ok(json::object()), set("[" + id_["six.jpg"] + "," + id_["five.jpg"] + "]"));
  EXPECT_EQ((json{Thumb("six.jpg"), Thumb("five.jpg")}), CoversOfA()["cover"]);
  // Deleted straight in the database, not through a route, so the service has to notice by itself
  // that the photo is gone.
  Exec("DELETE FROM user_photo WHERE id = " + id_["six.jpg"]);
  // json::array is spelled out because braces around a single json value may be read as a copy of
  // it instead of a list.
  EXPECT_EQ(json::array({Thumb("five.jpg")}), CoversOfA()["cover"]) << "gone from the answer at once";
  EXPECT_TRUE(testproc::WaitUntil(
      [&] { return Query("SELECT count(*) FROM folder_cover WHERE user_photo_id = " + id_["six.jpg"]) == "0"; },
      seconds(10)))
      << "and from the table shortly after";
  // The cleaning takes only the row of the missing photo and leaves the other cover of the same
  // folder.
  EXPECT_EQ("1", Query("SELECT count(*) FROM folder_cover WHERE user_photo_id = " + id_["five.jpg"]));

  // Neither "x" nor "y" exists below "a". Names without covers or photos still get an entry each,
  // in the order asked.
  EXPECT_EQ(Ok(json{{"list",
                     {{{"dirPath", a + "/x"}, {"cover", json::array()}, {"defaultCover", json::array()}},
                      {{"dirPath", a + "/y"}, {"cover", json::array()}, {"defaultCover", json::array()}}}}}),
            Call("GET", "cover?currentPath=%2Fvol1%2F1000%2FShots%2Fa&dirNames=%5B%22x%22%2C%22y%22%5D"));
  // Covers of a folder the user may not read (here: none there) are not told.
  EXPECT_EQ(Err(4023, "不存在或无权限"), Call("GET", "cover?currentPath=%2Fa&dirNames=%5B%22x%22%2C%22y%22%5D"));
}

TEST_F(FolderViewProcess, BadBodiesAnswerHttp400AndTheProcessStaysUp) {
  Start();
  for (const char* route : {"cover", "cover/setting"}) {
    SCOPED_TRACE(route);
    // A body that is no JSON at all is answered with HTTP status 400, hence Raw(). The two bad
    // queries below carry the same code 400 under HTTP 200, which Call() checks.
    auto r = Raw("POST", route, "{not json");
    EXPECT_EQ(400, r.status);
    EXPECT_EQ(Err(400, "bad request"), json::parse(r.body, nullptr, false));
  }
  EXPECT_EQ(Err(400, "bad request"), Call("GET", "cover?currentPath=%2Fa&dirNames=x"));
  EXPECT_EQ(Err(400, "bad request"), Call("GET", "cover?currentPath=%2Fa"));
  EXPECT_TRUE(p_->WaitForErrorLog("bind json error: "));
  EXPECT_EQ("0", Query("SELECT count(*) FROM folder_cover"));
  EXPECT_EQ(Ok(json{{"hasWriteAccess", true}}), Call("GET", "checkFolderAccess?folderPath=%2Fvol1%2F1000%2FShots"));
}

TEST_F(FolderViewProcess, AFailedAccessQueryAnswersNoWriteAccess) {
  // The test above gets true for this same folder, so the false comes from the failed query alone,
  // and the route still answers with code 0. Start()'s own access request meets the fault too, but
  // it needs only the user row.
  Start("faults:\n  - {service: com.vesk.filestor, method: veskAccessStat, action: fail, errno: 5, errmsg: io}\n");
  EXPECT_EQ(Ok(json{{"hasWriteAccess", false}}), Call("GET", "checkFolderAccess?folderPath=%2Fvol1%2F1000%2FShots"));
}

}  // namespace
}  // namespace itest::folder_view_process_test
