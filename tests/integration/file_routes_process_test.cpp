// The file manager's rename, delete and download routes through the real
// process, by requests of alice (uid 1000, who reaches every folder) and bob
// (uid 1001, his home only) on the test's private volumes. Alice's library
// folder "/vol1/1000/Photos" holds "album/p1.jpg", "album/sub/p2.jpg" and
// "other/p3.jpg", indexed by its scan.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/child_process.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace itest::file_routes_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Sends rename, delete and download requests to the running service and checks its answers against
// the files on disk and the rows in photo.db. SetUp lays out the three JPEGs first; a test then
// calls Start for a service without a library, or StartWithLibrary, which also waits for the scan
// so that UserPhotoId can find ids. A download takes two steps: Key posts the selection and
// returns a key, Download opens that key, and Entries lists the names in the ZIP it gets. Raw and
// Call sign their requests, while Download sends just the access token.
constexpr const char* kSalt = "Fr0uT3sPr0cE5sT7eS1tS4lT2xY8qW";
constexpr const char* kApiKey = "7b2e1d4f-3c8a-4f0b-9d6e-2e4c6f8b0a1d";
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kBob = testproc::BusSim::kBobToken;
constexpr const char* kLib = "/vol1/1000/Photos";

// Compared as a whole, so message and null data count too. The same body comes with HTTP 400 or
// 200, depending on how the input is wrong.
const json kBadRequest = json::parse(R"({"code":400,"msg":"bad request","data":null})");

// The library lies on the volumes, outside the service's work directory, so the fixture creates
// and removes it itself.
class FileRoutesProcess : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("/vol1/1001/home");
    for (const char* name : {"album/p1.jpg", "album/sub/p2.jpg", "other/p3.jpg"}) {
      const std::string path = std::string(kLib) + "/" + name;
      // copy_file creates no parent directories.
      fs::create_directories(fs::path(path).parent_path());
      // Throws when the target exists, so files left over from an earlier test would break SetUp;
      // TearDown clears the tree.
      fs::copy_file(media_.Jpeg(fs::path(name).filename().string(), 80, 60), path);
    }
  }
  void TearDown() override {
    // The process is stopped before its folders are removed, so it does not work on a vanishing
    // tree.
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    // The error_code overload does not throw, so trouble with one tree does not keep the other
    // from being removed.
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001"}) fs::remove_all(dir, ec);
  }
  void Start(ServiceProcess::Env extra = {}) {
    extra.emplace("INFRA_WEB_FRONTEND__SALT", kSalt);
    extra.emplace("INFRA_WEB_FRONTEND__API__KEY", kApiKey);
    p_ = std::make_unique<ServiceProcess>(extra, testproc::BusSim::Config());
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  // Start() with the library folder added and scanned.
  void StartWithLibrary(ServiceProcess::Env extra = {}) {
    Start(std::move(extra));
    // Sent without the leading slash, yet the tests later find the rows under "/vol1/1000/Photos".
    json added = Call(kAlice, "POST", "/p/api/v1/photo/folder/add", json{{"folder_path", "vol1/1000/Photos"}}.dump());
    ASSERT_EQ(0, added.value("code", -1)) << added;
    // Three rows, one for each file of SetUp. A test that read ids before this point could get
    // empty strings.
    ASSERT_TRUE(testproc::WaitUntil([&] { return Query("SELECT count(*) FROM user_photo") == "3"; }, seconds(60)));
  }

  // Returns the whole response, for tests that look at the status or headers; Call keeps just the
  // parsed body.
  HttpResponse Raw(const char* token, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, method, target, body));
  }
  json Call(const char* token, const std::string& method, const std::string& target, const std::string& body = "") {
    return json::parse(Raw(token, method, target, body).body, nullptr, false);
  }
  // The key of a download request; empty (and a failure) when none came.
  std::string Key(const json& body, const char* token = kAlice) {
    json answer = Call(token, "POST", "/p/api/v1/file/download", body.dump());
    EXPECT_EQ(0, answer.value("code", -1)) << answer;
    // A refusal carries null data, and reading "uuid" from null would throw, so the types are
    // checked first.
    if (!answer.is_object() || !answer["data"].is_object()) return "";
    return answer["data"].value("uuid", "");
  }
  // The download of `key`, as a browser opens it: token only, no signature.
  HttpResponse Download(const std::string& key, const char* token = kAlice) {
    // The key is put into the query unescaped, so a test that wants odd bytes passes them already
    // encoded, as "%00%01".
    return Send(kPublicSock,
                HttpRequest{"GET", "/p/api/v1/file/download?uuid=" + key, {std::string("accessToken: ") + token}, ""});
  }
  // The entry names of a ZIP answer, as zipinfo lists them.
  std::set<std::string> Entries(const std::string& zip) {
    // One file name for every call; the next archive overwrites the last.
    const std::string file = tmp_.path() + "/answer.zip";
    EXPECT_TRUE(exiftest::WriteBytes(file, zip));
    // "-1" prints one bare name per line, which the loop below relies on.
    testproc::ChildProcess zipinfo("/usr/bin/zipinfo", {"-1", file}, {});
    zipinfo.Start();
    auto exit = zipinfo.WaitExit(seconds(30));
    // An empty `exit` means zipinfo did not end within the 30 seconds.
    EXPECT_TRUE(exit && exit->exited && exit->code == 0) << zipinfo.Stderr();
    // A set makes the order of the entries irrelevant, but an extra entry, such as one for the
    // directory "album/" itself, would still fail the comparison.
    std::set<std::string> names;
    std::istringstream lines(zipinfo.Stdout());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) names.insert(line);
    }
    return names;
  }

  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }
  // Finds the user photo by its file's path, whoever owns it; empty when no row matches. The tests
  // use that to see whether a row followed its file.
  std::string UserPhotoId(const std::string& path) {
    return Query("SELECT up.id FROM user_photo up JOIN photo p ON p.id = up.photo_id WHERE p.file_path = '" + path +
                 "'");
  }
  std::string UserId(uint32_t uid) { return Query("SELECT id FROM user WHERE nas_uid = " + std::to_string(uid)); }

  exiftest::MediaDir media_;
  testproc::TempDir tmp_;
  // Declared last and so destroyed first, while the media and temporary directories still exist.
  std::unique_ptr<ServiceProcess> p_;
};

TEST_F(FileRoutesProcess, BadInputAnswersItsCodesAndWritesNothing) {
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back("n" + std::to_string(i));
    // The inner directory makes every folder non-empty, so deleting it has to recurse.
    fs::create_directories("/vol1/1000/many/" + many.back() + "/inner");
  }
  Start();
  // The HTTP status and the body's code are kept apart because they differ: a body that is not
  // JSON or has a wrong type answers HTTP 400, while a well-formed request with refused values
  // answers 200 with the code inside.
  struct Case {
    const char* target;
    std::string body;
    long http;
    int code;
  };
  // Run in order on one tree. First come broken JSON and wrong types, then names and paths that
  // climb out, are empty, hold a null byte or are relative. The request for "album" and "missing"
  // must fail as a whole: one missing folder keeps the other from being deleted, as the check for
  // p1.jpg after the loops shows. The last case is the one that succeeds.
  const Case cases[] = {
      {"/p/api/v1/file/delete", "not json", 400, 400},
      {"/p/api/v1/file/rename", "{\"newName\": ", 400, 400},
      {"/p/api/v1/file/download", "[1,", 400, 400},
      {"/p/api/v1/file/delete", R"({"ids": "1"})", 400, 400},
      {"/p/api/v1/file/rename", R"({"Id": "7", "newName": "x"})", 400, 400},
      {"/p/api/v1/file/download", R"({"dirList": "album"})", 400, 400},
      {"/p/api/v1/file/rename", R"({"Id": 0, "newName": "x.jpg", "path": "/vol1/1000/Photos"})", 200, 400},
      {"/p/api/v1/file/rename", R"({"oldDirName": "album", "newName": "../x", "path": "/vol1/1000/Photos"})", 200,
       4021},
      {"/p/api/v1/file/rename", R"({"oldDirName": "album", "newName": "x\u0000y", "path": "/vol1/1000/Photos"})", 200,
       4021},
      {"/p/api/v1/file/delete", R"({"dirList": ["."], "path": "/vol1/1000/Photos"})", 200, 400},
      {"/p/api/v1/file/delete", R"({"dirList": [""], "path": "/vol1/1000/Photos"})", 200, 400},
      {"/p/api/v1/file/delete", R"({"dirList": ["al\u0000bum"], "path": "/vol1/1000/Photos"})", 200, 400},
      {"/p/api/v1/file/delete", R"({"dirList": ["album"], "path": "Photos"})", 200, 400},
      {"/p/api/v1/file/download", R"({"dirList": ["../1001"], "path": "/vol1/1000"})", 200, 400},
      {"/p/api/v1/file/download", R"({"dirList": ["album"]})", 200, 400},
      {"/p/api/v1/file/delete", R"({"dirList": ["album", "missing"], "path": "/vol1/1000/Photos"})", 200, 4023},
      // A thousand folders at once.
      {"/p/api/v1/file/delete", json{{"dirList", many}, {"path", "/vol1/1000/many"}}.dump(), 200, 0},
  };
  for (const Case& c : cases) {
    auto r = Raw(kAlice, "POST", c.target, c.body);
    json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(c.http, r.status) << c.target << " " << c.body.substr(0, 80);
    // Cutting the body to 80 characters keeps the thousand names out of a failure message.
    EXPECT_EQ(c.code, answer.value("code", -1)) << c.target << " " << c.body.substr(0, 80) << " " << r.body;
    if (c.code == 400) {
      EXPECT_EQ(kBadRequest, answer) << c.body.substr(0, 80);
    }
  }
  // An empty key, a malformed one, a very long one, encoded control bytes, and one of the right
  // form that was never handed out. They all get the same answer, so it does not tell which was
  // the case.
  for (const std::string& key : {std::string(), std::string("garbage"), std::string(5000, 'k'), std::string("%00%01"),
                                std::string("00000000-0000-4000-8000-000000000000-1")}) {
    auto r = Download(key);
    EXPECT_EQ(200, r.status) << key.substr(0, 40);
    EXPECT_EQ(kBadRequest, json::parse(r.body, nullptr, false)) << key.substr(0, 40);
  }
  EXPECT_TRUE(fs::exists("/vol1/1000/Photos/album/p1.jpg"));
  EXPECT_TRUE(fs::exists("/vol1/1000/Photos/album/sub/p2.jpg"));
  // A new name cut off at its null byte would have turned "album" into "x".
  EXPECT_FALSE(fs::exists("/vol1/1000/Photos/x"));
  // The thousand folders are gone, but the directory that held them stays.
  EXPECT_TRUE(fs::is_empty("/vol1/1000/many"));
  EXPECT_TRUE(p_->Running());
  // The rename and delete routes want the signature; the download routes do not.
  auto unsigned_ =
      Send(kPublicSock, HttpRequest{"POST",
                                    "/p/api/v1/file/delete",
                                    {std::string("accessToken: ") + kAlice, "Content-Type: application/json"},
                                    "{}"});
  // The token is valid here and the signature is what is absent; that has its own code, 5000.
  EXPECT_EQ(5000, json::parse(unsigned_.body, nullptr, false).value("code", -1)) << unsigned_.body;
}

TEST_F(FileRoutesProcess, RenameAFileAndALibraryFolder) {
  StartWithLibrary();
  // Occupies the target name, so the first rename below collides with a file on disk.
  fs::copy_file("/vol1/1000/Photos/album/p1.jpg", "/vol1/1000/Photos/album/taken.jpg");
  const std::string p1 = UserPhotoId("/vol1/1000/Photos/album/p1.jpg");
  ASSERT_FALSE(p1.empty());
  // The routes take the id of the user photo, not that of the photo row.
  const int64_t id = std::stoll(p1);

  json taken = Call(kAlice, "POST", "/p/api/v1/file/rename",
                    json{{"Id", id}, {"newName", "taken.jpg"}, {"path", "/vol1/1000/Photos/album"}}.dump());
  EXPECT_EQ(json::parse(R"({"code":4020,"msg":"已存在同名文件或文件夹","data":null})"), taken);
  json climbing = Call(kAlice, "POST", "/p/api/v1/file/rename",
                       json{{"Id", id}, {"newName", "../x.jpg"}, {"path", "/vol1/1000/Photos/album"}}.dump());
  EXPECT_EQ(json::parse(R"({"code":4021,"msg":"命名不合法或已存在","data":null})"), climbing);
  // The id exists but belongs to alice, so bob gets 403 and the file keeps its name.
  json bobs = Call(kBob, "POST", "/p/api/v1/file/rename",
                   json{{"Id", id}, {"newName", "x.jpg"}, {"path", "/vol1/1000/Photos/album"}}.dump());
  EXPECT_EQ(json::parse(R"({"code":403,"msg":"forbidden","data":null})"), bobs);
  EXPECT_TRUE(fs::exists("/vol1/1000/Photos/album/p1.jpg"));
  EXPECT_FALSE(fs::exists("/vol1/1000/x.jpg"));

  // This path ends in a slash; the answered newPath must still have a single one before the name.
  json renamed = Call(kAlice, "POST", "/p/api/v1/file/rename",
                      json{{"Id", id}, {"newName", "first.jpg"}, {"path", "/vol1/1000/Photos/album/"}}.dump());
  EXPECT_EQ(json::parse(R"({"code":0,"msg":"","data":{"newPath":"/vol1/1000/Photos/album/first.jpg"}})"), renamed);
  EXPECT_TRUE(fs::exists("/vol1/1000/Photos/album/first.jpg"));
  // The same id under the new path: the row was updated, not deleted and made again.
  EXPECT_EQ(p1, UserPhotoId("/vol1/1000/Photos/album/first.jpg"));

  // Renames the library folder itself, so the folder row and the paths of the photos below it must
  // all change with the directory.
  json folder = Call(kAlice, "POST", "/p/api/v1/file/rename",
                     json{{"oldDirName", "Photos"}, {"newName", "Pictures"}, {"path", "/vol1/1000"}}.dump());
  EXPECT_EQ(json::parse(R"({"code":0,"msg":"","data":{"newPath":"/vol1/1000/Pictures"}})"), folder);
  // group_concat joins the paths of all rows, so equality also proves that there is just one
  // folder.
  EXPECT_EQ("/vol1/1000/Pictures", Query("SELECT group_concat(folder_path) FROM user_folder"));
  EXPECT_EQ(p1, UserPhotoId("/vol1/1000/Pictures/album/first.jpg"));
  // In SQLite's GLOB "*" also matches slashes, so this covers files at any depth.
  EXPECT_EQ("0", Query("SELECT count(*) FROM photo WHERE file_path GLOB '/vol1/1000/Photos/*'"));
  // p2.jpg lies two levels down; its stored directory has to follow as well as its path.
  EXPECT_EQ("/vol1/1000/Pictures/album/sub", Query("SELECT file_dir FROM photo WHERE file_name = 'p2.jpg'"));
}

TEST_F(FileRoutesProcess, DeleteFilesAndFolders) {
  StartWithLibrary();
  const std::string p3 = UserPhotoId("/vol1/1000/Photos/other/p3.jpg");
  ASSERT_FALSE(p3.empty());
  // The path is bob's own home, so the refusal must come from the id, which is alice's.
  json bobs =
      Call(kBob, "POST", "/p/api/v1/file/delete", json{{"ids", {std::stoll(p3)}}, {"path", "/vol1/1001/home"}}.dump());
  EXPECT_EQ(json::parse(R"({"code":403,"msg":"forbidden","data":null})"), bobs);
  EXPECT_TRUE(fs::exists("/vol1/1000/Photos/other/p3.jpg"));
  EXPECT_EQ("3", Query("SELECT count(*) FROM user_photo"));

  // Both kinds of selection in one request. p3.jpg is found by its id although it lies in "other",
  // not directly in `path`; "album" is taken relative to `path`.
  json deleted = Call(kAlice, "POST", "/p/api/v1/file/delete",
                      json{{"ids", {std::stoll(p3)}}, {"dirList", {"album"}}, {"path", kLib}}.dump());
  EXPECT_EQ(json::parse(R"({"code":0,"msg":"","data":null})"), deleted);
  EXPECT_FALSE(fs::exists("/vol1/1000/Photos/album"));
  EXPECT_FALSE(fs::exists("/vol1/1000/Photos/other/p3.jpg"));
  // Deleting the last file of a folder leaves the empty folder in place.
  EXPECT_TRUE(fs::is_directory("/vol1/1000/Photos/other"));
  // Read right after the answer without a wait, so the rows must be gone by the time the route
  // answers. That includes p1 and p2, which went with their folder and were not named.
  EXPECT_EQ("0", Query("SELECT count(*) FROM user_photo"));
  EXPECT_EQ("0", Query("SELECT count(*) FROM photo"));
  EXPECT_TRUE(p_->Running());
}

TEST_F(FileRoutesProcess, DownloadKeysAndTheirArchives) {
  StartWithLibrary();
  const std::string alice = UserId(1000);
  // The userId in the body must have no effect: the key ends in alice's own id, not in 999.
  const std::string key = Key(json{{"dirList", {"album"}}, {"path", kLib}, {"userId", 999}});
  // A random (version 4) UUID, seen by the 4 that opens its third group and the 8, 9, a or b that
  // opens the fourth, followed by a dash and the user's id.
  EXPECT_TRUE(
      std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-" + alice)))
      << key;
  // Bob's own request makes his user row.
  ASSERT_EQ(0, Call(kBob, "GET", "/p/api/v1/file/task/list").value("code", -1));
  // Bob's refused attempt must not use up the key, since alice opens the same one next.
  auto forBob = Download(key, kBob);
  EXPECT_EQ(json::parse(R"({"code":403,"msg":"forbidden","data":null})"), json::parse(forBob.body, nullptr, false));

  auto one = Download(key);
  ASSERT_EQ(200, one.status) << one.body.substr(0, 200);
  // A single folder gives the archive its name; a selection of several is called "download.zip".
  EXPECT_NE(std::string::npos, one.Header("content-disposition").find("album.zip"))
      << one.Header("content-disposition");
  EXPECT_EQ((std::set<std::string>{"album/p1.jpg", "album/sub/p2.jpg"}), Entries(one.body));
  // The first download used the key up, so a second one is refused like an unknown key.
  EXPECT_EQ(kBadRequest, json::parse(Download(key).body, nullptr, false));

  auto two = Download(Key(json{{"dirList", {"album", "other"}}, {"path", kLib}}));
  ASSERT_EQ(200, two.status);
  EXPECT_NE(std::string::npos, two.Header("content-disposition").find("download.zip"))
      << two.Header("content-disposition");
  EXPECT_EQ((std::set<std::string>{"album/p1.jpg", "album/sub/p2.jpg", "other/p3.jpg"}), Entries(two.body));

  const int64_t p1 = std::stoll(UserPhotoId("/vol1/1000/Photos/album/p1.jpg"));
  const int64_t p3 = std::stoll(UserPhotoId("/vol1/1000/Photos/other/p3.jpg"));
  // Photos chosen by id lie at the top of the archive under their bare names, although they come
  // from different folders.
  auto flat = Download(Key(json{{"ids", {p1, p3}}}));
  ASSERT_EQ(200, flat.status);
  EXPECT_NE(std::string::npos, flat.Header("content-disposition").find("download.zip"));
  EXPECT_EQ((std::set<std::string>{"p1.jpg", "p3.jpg"}), Entries(flat.body));

  // Bob does get a key for alice's ids; the download itself then finds nothing for him and answers
  // 404 with an empty body.
  auto others = Download(Key(json{{"ids", {p1, p3}}}, kBob), kBob);
  EXPECT_EQ(404, others.status);
  EXPECT_EQ("", others.body);
}

// With the request log of the debug mode on: it never shows a key.
TEST_F(FileRoutesProcess, AKeyPastItsLifetimeIsRefused) {
  // No library is added: ids 1 and 2 match no photo, and a key is issued all the same.
  Start({{"VESK_PHOTOS_PERIODS", "download-key-lifetime=1ms"}, {"INFRA_WEB_MODE", "debug"}});
  const std::string key = Key(json{{"ids", {1, 2}}});
  // With an empty key the download would be refused for that reason, and the lifetime would go
  // untested.
  ASSERT_FALSE(key.empty());
  // A quick machine answers the next request within the key's millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = Download(key);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(kBadRequest, json::parse(r.body, nullptr, false));
  // The log line can arrive after the answer, so it is awaited. Once the masked line is there, the
  // check that the key itself is absent has something to look at.
  EXPECT_TRUE(testproc::WaitUntil([&] {
    return p_->Stdout().find("/p/api/v1/file/download?uuid=***") != std::string::npos;
  })) << p_->Stdout().substr(0, 2000);
  EXPECT_EQ(std::string::npos, p_->Stdout().find(key));
}

}  // namespace
}  // namespace itest::file_routes_process_test
