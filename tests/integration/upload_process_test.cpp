// Upload notices through the real process, by signed requests of alice (uid
// 1000, administrator, writes everywhere) and bob (uid 1001, his home only),
// on the test's private tmpfs volumes. The bytes never pass through this
// service: the test places each file where the platform's upload route
// leaves it ("<default folder>/Temporary", also with ".~#0"; a device's
// temporary folder; a chosen folder under a temporary name). The process
// runs in Asia/Shanghai and without the file monitor, so only the notices
// make records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/wait_until.h"

namespace itest::upload_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Plays both sides of an upload: Picture puts a file on disk, then Call or Raw sends the signed
// notice that makes the service move, rename and record it. SetUp first registers alice's default
// folder and waits for its row to be ready, because the default paths in the tests rest on it.
// Results are checked in the JSON answer, in the folders and in photo.db. The salt and key go both
// to the service's environment and to the signer, and must be the same in both.
constexpr const char* kSalt = "Up7lOaD3pR0cE5sT9nO5tIcE2xY4qW";
constexpr const char* kApiKey = "8d2e4f6a-0b1c-4d3e-9f5a-7b9c1d3e5f70";
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kBob = testproc::BusSim::kBobToken;
constexpr const char* kDefault = "/vol1/1000/Photos";
// Must stay the default folder plus "/Temporary": the service names this path as currentUploadDir
// when a notice gives no upload_dir.
constexpr const char* kTemp = "/vol1/1000/Photos/Temporary";

class UploadProcess : public testing::Test {
 protected:
  // The folders are made before the process starts. The default folder is then added through the
  // real route, so the service itself sets up whatever belongs to it.
  void SetUp() override {
    for (const char* dir : {kTemp, "/vol1/1000/Photos/Chosen", "/vol1/1000/Photos/Phone", "/vol1/1001"}) {
      fs::create_directories(dir);
    }
    p_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Env{
            {"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}, {"TZ", "Asia/Shanghai"}},
        testproc::BusSim::Config(), testproc::AiSim::Config(), testproc::GeoSim::Config(),
        testproc::ShareLinkSim::Config(testproc::BusSim::kMachineId), testproc::MediaSim::Config(), std::nullopt);
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
    json added = Call(kAlice, "/p/api/v1/photo/folder/add", json{{"folder_path", kDefault}, {"is_default", true}});
    ASSERT_EQ(added.value("code", -1), 0) << added;
    const int64_t id = added["data"].value("folderId", int64_t{0});
    // The add may be answered before the row reaches status 1, so the tests wait for it here. A
    // missing folderId becomes 0, which matches no added folder and lets the wait run out.
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return Query("SELECT status FROM user_folder WHERE id = " + std::to_string(id)) == "1"; }, seconds(60)));
  }
  // The service stops before the volumes are emptied, so it can't write into them during the
  // removal. Emptying both gives the next test fresh folders.
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001"}) fs::remove_all(dir, ec);
  }

  // Takes the body as text and returns the whole response, for tests that send broken JSON or look
  // at the HTTP status or the order of keys.
  HttpResponse Raw(const char* token, const std::string& target, const std::string& body) {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, "POST", target, body));
  }
  // Doesn't look at the HTTP status. A body that is no JSON becomes a discarded value, which
  // equals nothing it is compared with.
  json Call(const char* token, const std::string& target, const json& body) {
    return json::parse(Raw(token, target, body.dump()).body, nullptr, false);
  }
  // A distinct picture (by its fill) at `path`.
  void Picture(const std::string& path, int fill) {
    // Missing parent folders are made by the test process and so get its owner, which matters to a
    // test that checks who owns the service's folders. The counter gives each source picture its
    // own name in the media folder.
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(media_.JpegWithFill(std::to_string(++drawn_) + ".jpg", fill), path,
                  fs::copy_options::overwrite_existing);
  }
  // The creation time is sent even when empty, so an item without a date still has the full set of
  // fields.
  static json File(const std::string& fileName, const std::string& originalName, const std::string& created = "") {
    return json{
        {"file_name", fileName}, {"original_name", originalName}, {"file_create_time", created}, {"is_collect", false}};
  }
  std::string Query(const std::string& sql) { return QueryText(p_->WorkDir() + "/db/photo.db", sql); }

  exiftest::MediaDir media_;
  int drawn_ = 0;
  std::unique_ptr<ServiceProcess> p_;
};

// One notice carries four cases: a name with the ".~#0" ending, two files that want the same name,
// and an original name that would climb out of the folder. The last is refused alone; the notice
// still answers code 0 and the other three are placed.
TEST_F(UploadProcess, NoticePlacesDatesAndFillsTheAlbum) {
  Picture(std::string(kTemp) + "/IMG_0010.JPG.~#0", 10);
  Picture(std::string(kTemp) + "/x1.jpg", 20);
  Picture(std::string(kTemp) + "/x2.jpg", 30);
  Picture(std::string(kTemp) + "/x3.jpg", 40);
  const std::string t = "2024:01:02 03:04:05";
  json answer = Call(kAlice, "/p/api/v1/photo/upload/notice",
                     json{{"files",
                           {File("IMG_0010.JPG.~#0", "IMG_0010.JPG", t), File("x1.jpg", "a.jpg", t),
                            File("x2.jpg", "a.jpg", t), File("x3.jpg", "../x", t)}},
                          {"album_name", "Trip"}});
  ASSERT_EQ(answer.value("code", -1), 0) << answer;
  const json& data = answer["data"];
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // The exact set of keys is compared, so a new key in the answer fails here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"albumId", "albumName", "currentUploadDir", "list", "repeatCount",
                                            "successCount"}));
  ASSERT_EQ(data["list"].size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_GT(data["list"][i].value("id", 0), 0) << data["list"][i];
  // Items answer in the order of the request, and fileName is the temporary name that was sent,
  // not the original "a.jpg".
  EXPECT_EQ(data["list"][1]["fileName"], "x1.jpg");
  // A refused item holds only these two keys: no id and no file name.
  EXPECT_EQ(data["list"][3], json::parse(R"({"error":"bad request","errorCode":400})"));
  EXPECT_EQ(data["currentUploadDir"], kTemp);
  EXPECT_EQ(data["successCount"], 3);
  EXPECT_EQ(data["albumName"], "Trip");

  // Local time is UTC+8: the client's UTC time lands on 2 January 11:04.
  const std::string dir = std::string(kDefault) + "/PhotoLibrary/2024/1";
  // The month folder is "1", without a leading zero. The first file of the list takes a.jpg, so
  // the second becomes a_1.jpg.
  for (const char* name : {"IMG_0010.JPG", "a.jpg", "a_1.jpg"}) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
  // DISTINCT leaves one entry only if all rows agree on date and source; a row that differs would
  // add a second one after a comma.
  EXPECT_EQ(Query("SELECT group_concat(DISTINCT date_time || ' ' || source) FROM user_photo"),
            "2024:01:02 11:04:05 upload");
  // Only the refused upload is left, untouched.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(kTemp)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"x3.jpg"});
}

// The first notice introduces the device with its name and an explicit upload_dir. The second
// gives only the device id, so the service must find the name "Pixel" and the device's temporary
// folder from what it kept.
TEST_F(UploadProcess, DeviceTemporaryFolderAfterRegistration) {
  Picture(std::string(kTemp) + "/d1.jpg", 50);
  json first = Call(kAlice, "/p/api/v1/photo/upload/notice",
                    json{{"files", {File("d1.jpg", "a.jpg", "2024:03:05 01:00:00")}},
                         {"upload_dir", kTemp},
                         {"device_id", "dev-1"},
                         {"device_name", "Pixel"},
                         {"folder_manage_mode", 3},
                         {"device_dir", "DCIM/Camera"}});
  ASSERT_EQ(first.value("code", -1), 0) << first;
  // In mode 3 only the first part of "DCIM/Camera" is kept, followed by year and month. 01:00 UTC
  // on 5 March is 09:00 local time, so the month stays 3.
  EXPECT_TRUE(fs::exists(std::string(kDefault) + "/MobileBackup/Pixel/DCIM/2024/3/a.jpg"));

  const std::string deviceTemp = std::string(kDefault) + "/MobileBackup/Pixel/Temporary";
  Picture(deviceTemp + "/d2.jpg", 60);
  json second = Call(kAlice, "/p/api/v1/photo/upload/notice",
                     json{{"files", {File("d2.jpg", "b.jpg", "2024:03:05 01:00:00")}},
                          {"device_id", "dev-1"},
                          {"folder_manage_mode", 4},
                          {"device_dir", "Screenshots"}});
  ASSERT_EQ(second.value("code", -1), 0) << second;
  EXPECT_EQ(second["data"]["currentUploadDir"], deviceTemp);
  // Mode 4 puts the file straight into the device's folder, with no year or month, although the
  // notice carries the same date as the first.
  EXPECT_TRUE(fs::exists(std::string(kDefault) + "/MobileBackup/Pixel/Screenshots/b.jpg"));
  // The upload was moved, not copied: nothing may stay behind in the temporary folder.
  EXPECT_TRUE(fs::is_empty(deviceTemp));
}

TEST_F(UploadProcess, FolderNoticesRenameInPlaceAndAnswerTheirShapes) {
  const std::string chosen = std::string(kDefault) + "/Chosen";
  Picture(chosen + "/.upload-1.jpg", 70);
  // The second file does not exist. It has to fail as an item of its own while the first is
  // renamed and put into the album.
  const HttpResponse raw =
      Raw(kAlice, "/p/api/v1/folder_view/upload/notice",
          json{{"file_list", {File(".upload-1.jpg", "beach.jpg"), File(".upload-gone.jpg", "x.jpg")}},
               {"folder_path", chosen},
               {"album_name", "Beach"}}
              .dump());
  // Kept in the order written, to see the keys' order.
  const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(raw.body, nullptr, false);
  ASSERT_EQ(answer.value("code", -1), 0) << raw.body;
  EXPECT_GT(answer["data"]["list"][0].value("id", 0), 0);
  EXPECT_EQ(answer["data"]["list"][1], nlohmann::ordered_json::parse(R"({"error":"文件不存在","errorCode":404})"));
  const nlohmann::ordered_json& album = answer["data"]["albumRes"];
  ASSERT_TRUE(album.is_object()) << answer;
  std::vector<std::string> keys;
  for (auto it = album.begin(); it != album.end(); ++it) keys.push_back(it.key());
  // Both the order and the capitals count here: the album part is written differently from the
  // photo notice, whose keys begin in lower case.
  EXPECT_EQ(keys, (std::vector<std::string>{"SuccessCount", "RepeatCount", "AlbumId", "AlbumName"}));
  EXPECT_EQ(album["AlbumName"], "Beach");
  // The file keeps its folder and only its name changes; the default folder's PhotoLibrary tree
  // plays no part.
  EXPECT_TRUE(fs::exists(chosen + "/beach.jpg"));

  // Without an album: null; without write access: 4023.
  Picture(chosen + "/.upload-2.jpg", 80);
  json plain = Call(kAlice, "/p/api/v1/folder_view/upload/notice",
                    json{{"file_list", {File(".upload-2.jpg", "beach.jpg")}}, {"folder_path", chosen}});
  EXPECT_TRUE(plain["data"]["albumRes"].is_null()) << plain;
  // The first notice already made beach.jpg in this folder, so the same original name gets the
  // suffix "_1" and the earlier picture is kept.
  EXPECT_TRUE(fs::exists(chosen + "/beach_1.jpg"));
  Picture(chosen + "/.upload-3.jpg", 90);
  json refused = Call(kBob, "/p/api/v1/folder_view/upload/notice",
                      json{{"file_list", {File(".upload-3.jpg", "c.jpg")}}, {"folder_path", chosen}});
  // Missing write access refuses the whole notice instead of its items, and the file must keep its
  // temporary name.
  EXPECT_EQ(refused, json::parse(R"({"code":4023,"msg":"不存在或无权限","data":null})"));
  EXPECT_TRUE(fs::exists(chosen + "/.upload-3.jpg"));

  // The device form: the date name, device albums, only the list.
  const std::string phone = std::string(kDefault) + "/Phone";
  Picture(phone + "/.up.jpg", 100);
  json device = Call(kAlice, "/p/api/v1/folder_view/upload/device_notice",
                     json{{"file_list", {File(".up.jpg", "p.jpg", "2024:01:02 03:04:05")}},
                          {"folder_path", phone},
                          {"device_album_names", {"Camera"}},
                          {"rename_strategy", 1}});
  ASSERT_EQ(device.value("code", -1), 0) << device;
  // The answer has the list and no album part, so the link to the "Camera" album is looked up in
  // the database.
  EXPECT_EQ(device["data"].size(), 1u) << device;
  EXPECT_GT(device["data"]["list"][0].value("id", 0), 0) << device;
  // With rename_strategy 1 the original name p.jpg is dropped. 03:04:05 UTC becomes 11:04:05 local
  // time, which gives IMG_20240102_110405, and the extension becomes .jpeg.
  EXPECT_TRUE(fs::exists(phone + "/IMG_20240102_110405.jpeg"));
  EXPECT_EQ(Query("SELECT count(*) FROM album_user_photo aup JOIN user_album ua ON ua.id = aup.album_id "
                  "WHERE ua.name = 'Camera'"),
            "1");
}

// Owner and group of a folder; -1 for a missing one.
std::pair<long, long> OwnerOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symbolic link's own owner instead of its target's. The pair of -1 can't equal
  // the expected ids, so a missing folder shows up as a mismatch.
  if (::lstat(path.c_str(), &st) != 0) return {-1, -1};
  return {st.st_uid, st.st_gid};
}

TEST_F(UploadProcess, FoldersMadeInTheUsersFolderTakeItsOwner) {
  const std::string mine = "/vol1/1000/Mine";
  const std::pair<long, long> alice{1000, 100};
  fs::create_directories(mine);
  // The test makes the folder itself, so it must be given alice's ids first; the folders that the
  // service makes below it are expected to take over both user and group.
  ASSERT_EQ(::lchown(mine.c_str(), 1000, 100), 0);
  // Adding this folder with is_default makes it the default in place of the one from SetUp, so the
  // next notice, which names no folder, works in it.
  json added = Call(kAlice, "/p/api/v1/photo/folder/add", json{{"folder_path", mine}, {"is_default", true}});
  ASSERT_EQ(added.value("code", -1), 0) << added;
  // Checked before Picture is called, which would otherwise make the folder itself and hide who
  // made it.
  EXPECT_EQ(OwnerOf(mine + "/Temporary"), alice);

  Picture(mine + "/Temporary/o.jpg", 120);
  json placed = Call(kAlice, "/p/api/v1/photo/upload/notice",
                     json{{"files", {File("o.jpg", "o.jpg", "2024:01:02 03:04:05")}}});
  ASSERT_EQ(placed.value("code", -1), 0) << placed;
  // Existence is required first, so that a misplaced file isn't reported as a row of wrong owners.
  ASSERT_TRUE(fs::exists(mine + "/PhotoLibrary/2024/1/o.jpg")) << placed;
  for (const char* dir : {"/PhotoLibrary", "/PhotoLibrary/2024", "/PhotoLibrary/2024/1"}) {
    EXPECT_EQ(OwnerOf(mine + dir), alice) << dir;
  }

  Picture(mine + "/Temporary/p.jpg", 130);
  // A device not seen before makes the service build the whole MobileBackup path, a second chain
  // of new folders whose levels are each checked.
  json device = Call(kAlice, "/p/api/v1/photo/upload/notice",
                     json{{"files", {File("p.jpg", "p.jpg", "2024:03:05 01:00:00")}},
                          {"upload_dir", mine + "/Temporary"},
                          {"device_id", "dev-9"},
                          {"device_name", "Tab"},
                          {"folder_manage_mode", 3},
                          {"device_dir", "DCIM/Camera"}});
  ASSERT_EQ(device.value("code", -1), 0) << device;
  ASSERT_TRUE(fs::exists(mine + "/MobileBackup/Tab/DCIM/2024/3/p.jpg")) << device;
  for (const char* dir : {"/MobileBackup", "/MobileBackup/Tab", "/MobileBackup/Tab/DCIM", "/MobileBackup/Tab/DCIM/2024",
                          "/MobileBackup/Tab/DCIM/2024/3"}) {
    EXPECT_EQ(OwnerOf(mine + dir), alice) << dir;
  }
}

TEST_F(UploadProcess, BadInputAnswersItsCodesAndWritesNothing) {
  // A real file lies ready throughout, so a notice that wrongly got through would have something
  // to move.
  Picture(std::string(kTemp) + "/keep.jpg", 110);
  const json badBody = json::parse(R"({"code":400,"msg":"bad request","data":null})");
  const json invalid = json::parse(R"({"code":400,"msg":"invalid params","data":null})");
  // HTTP status and expected envelope are kept apart because the routes differ: the photo notice
  // answers bad input with HTTP 200 and "invalid params", the folder notices with HTTP 400 and
  // "bad request". An empty files list is well formed and has a message of its own.
  struct Case {
    const char* target;
    std::string body;
    long http;
    json want;
  } cases[] = {
      {"/p/api/v1/photo/upload/notice", "not json", 200, invalid},
      {"/p/api/v1/photo/upload/notice", R"({"files": "x"})", 200, invalid},
      {"/p/api/v1/photo/upload/notice", R"({"files": [{"file_name": 7}]})", 200, invalid},
      {"/p/api/v1/photo/upload/notice", R"({"files": [], "album_id": "one"})", 200, invalid},
      {"/p/api/v1/photo/upload/notice", R"({"files": []})", 200,
       json::parse(R"({"code":400,"msg":"files can not be empty","data":null})")},
      {"/p/api/v1/folder_view/upload/notice", "not json", 400, badBody},
      {"/p/api/v1/folder_view/upload/notice", R"({"file_list": {"a": 1}})", 400, badBody},
      {"/p/api/v1/folder_view/upload/device_notice", "[1", 400, badBody},
      {"/p/api/v1/folder_view/upload/device_notice", R"({"rename_strategy": "1"})", 400, badBody},
  };
  for (const Case& c : cases) {
    HttpResponse r = Raw(kAlice, c.target, c.body);
    EXPECT_EQ(r.status, c.http) << c.target << " " << c.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.want) << c.target << " " << c.body << " " << r.body;
  }
  // Names with NUL or control bytes fail their item; nothing moves.
  json names = Call(kAlice, "/p/api/v1/photo/upload/notice",
                    json{{"files",
                          {File(std::string("keep.jpg\0", 9), "a.jpg"), File("keep.jpg", "a\x1b.jpg"),
                           File("keep.jpg", std::string("a\0/../b", 7))}}});
  // The names with a NUL are built with an explicit length, 9 for "keep.jpg" and its NUL, because
  // the string would otherwise end before that byte. Such names refuse only their item, so the
  // notice itself still answers 0.
  ASSERT_EQ(names.value("code", -1), 0) << names;
  for (const json& item : names["data"]["list"]) {
    EXPECT_EQ(item, json::parse(R"({"error":"bad request","errorCode":400})"));
  }
  EXPECT_TRUE(fs::exists(std::string(kTemp) + "/keep.jpg"));
  // No row at all may exist, which covers the malformed bodies of the loop as well as the bad
  // names.
  EXPECT_EQ(Query("SELECT count(*) FROM user_photo"), "0");
  EXPECT_TRUE(p_->Running());
}

}  // namespace
}  // namespace itest::upload_process_test
