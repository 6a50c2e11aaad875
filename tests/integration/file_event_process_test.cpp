// File events through the real process: the simulated file monitor watches
// the test's tmpfs /vol1 and /vol00 with inotify, so events come from real
// file operations on real JPEGs, read by the real ExifTool. Library folders
// of alice (uid 1000, administrator) and bob (uid 1001) are added by signed
// requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/wait_until.h"

namespace itest::file_event_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kSalt = "Fe7vEnT3pR0cE5sT9lI5tEn2rX4qW8";
constexpr const char* kApiKey = "3c5e7a9b-1d2f-4a6c-8e0b-2f4d6a8c0e1b";
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kBob = testproc::BusSim::kBobToken;
constexpr const char* kTeam = "/vol1/1000/team";
constexpr const char* kSizes[] = {"m", "s", "xs", "xxs"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FileEventProcess : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/vol1/1000/team", "/vol1/1000/Photos/2023", "/vol1/1001", "/vol00/usb1/Photos"}) {
      fs::create_directories(dir);
    }
  }
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/outside", "/vol00/usb1"}) fs::remove_all(dir, ec);
  }
  void Start(ServiceProcess::Env extra = {}, const std::string& busExtra = "") {
    ServiceProcess::Env env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}};
    env.insert(extra.begin(), extra.end());
    p_ = std::make_unique<ServiceProcess>(env, testproc::BusSim::Config(busExtra));
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }

  json Call(const char* token, const std::string& target, const json& body) {
    auto r = Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, "POST", target, body.dump()));
    return json::parse(r.body, nullptr, false);
  }
  // Adds the folder to the user's library and waits for its scan; its id.
  int64_t Add(const char* token, const std::string& path, bool isDefault = false) {
    json added = Call(token, "/p/api/v1/photo/folder/add", {{"folder_path", path}, {"is_default", isDefault}});
    EXPECT_EQ(added.value("code", -1), 0) << path << " " << added;
    const int64_t id = added.is_object() && added["data"].is_object() ? added["data"].value("folderId", int64_t{0}) : 0;
    EXPECT_TRUE(testproc::WaitUntil([&] { return FolderStatus(id) == "1"; }, seconds(60))) << path;
    return id;
  }
  void Remove(const char* token, int64_t folderId) {
    json removed = Call(token, "/p/api/v1/photo/folder/remove", {{"folder_id", folderId}});
    EXPECT_EQ(removed.value("code", -1), 0) << removed;
  }
  std::string FolderStatus(int64_t id) {
    return Query("SELECT status FROM user_folder WHERE id = " + std::to_string(id));
  }

  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }
  int64_t Count(const std::string& sql) {
    const std::string v = Query(sql);
    return v.empty() ? -1 : std::stoll(v);
  }
  bool WaitFor(const std::string& sql, const std::string& want, seconds limit = seconds(60)) {
    return testproc::WaitUntil([&] { return Query(sql) == want; }, limit);
  }
  std::string PhotoId(const std::string& path) { return Query("SELECT id FROM photo WHERE file_path = '" + path + "'"); }

  // The monitor's log: how many watch (id 2) or unwatch (id 5) commands
  // named exactly `path`, each with the listener's mask.
  size_t Commands(int id, const std::string& path) {
    return testproc::CountOf(p_->Fmonitor()->Log(),
                             "command id=" + std::to_string(id) + " mask=0x400007c8 path=" + path + "\n");
  }
  bool WaitCommands(int id, const std::string& path, size_t n) {
    return testproc::WaitUntil([&] { return Commands(id, path) >= n; }, seconds(20));
  }
  size_t InfoCount(const std::string& text) { return testproc::CountOf(p_->ReadWorkFile("log/info.log"), text); }

  // Writes a JPEG drawn by vips at `path` (one close-write there).
  void WriteJpeg(const std::string& path, int w = 96, int h = 72) {
    fs::copy_file(media_.Jpeg("src" + std::to_string(++drawn_) + ".jpg", w, h), path,
                  fs::copy_options::overwrite_existing);
  }
  // The photo at `path` has four whole thumbnails.
  void ExpectThumbs(const std::string& path) {
    const std::string uuid = Query("SELECT uuid FROM photo WHERE file_path = '" + path + "'");
    ASSERT_FALSE(uuid.empty()) << path;
    for (const char* size : kSizes) {
      bool found = false;
      const std::string root = p_->WorkDir() + "/data/vesk-photos/thumb/" + size;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == uuid && it->file_size() > 0) found = true;
      }
      EXPECT_TRUE(found) << path << " " << size;
    }
  }
  std::string UserId(uint32_t uid) { return Query("SELECT id FROM user WHERE nas_uid = " + std::to_string(uid)); }
  // "user source" of every user photo of the photo at `path`, sorted.
  std::vector<std::string> UserPhotos(const std::string& path) {
    auto rows = Lines(Query("SELECT group_concat(u.nas_uid || ' ' || up.source, char(10)) FROM user_photo up "
                            "JOIN user u ON u.id = up.user_id JOIN photo p ON p.id = up.photo_id "
                            "WHERE p.file_path = '" + path + "'"));
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  exiftest::MediaDir media_;
  int drawn_ = 0;
  std::unique_ptr<ServiceProcess> p_;
};

TEST_F(FileEventProcess, NestedLibraryFoldersGiveOneWatchAndReloadsFollowTheFolders) {
  fs::create_directories("/vol1/1000/Other");
  Start();
  auto reloads = [&] { return InfoCount("reload file monitor succeed"); };
  auto waitReloads = [&](size_t n) { return testproc::WaitUntil([&] { return reloads() >= n; }, seconds(20)); };
  const int64_t photos = Add(kAlice, "/vol1/1000/Photos");
  // A default folder inside another of the same user.
  Add(kAlice, "/vol1/1000/Photos/2023", true);
  Add(kAlice, "/vol1/1000/Other");
  // Every add reloads; a folder already watched is left alone.
  ASSERT_TRUE(waitReloads(3)) << p_->ReadWorkFile("log/info.log");
  EXPECT_EQ(InfoCount("receive folder channel event"), reloads());
  EXPECT_EQ(Commands(2, "/vol1/1000/Photos"), 1u) << p_->Fmonitor()->Log();
  EXPECT_EQ(Commands(2, "/vol1/1000/Other"), 1u);
  EXPECT_EQ(p_->Fmonitor()->Commands(), 2u);

  // A new removable-drive folder is never watched by a reload.
  Add(kAlice, "/vol00/usb1/Photos");
  ASSERT_TRUE(waitReloads(4));
  EXPECT_EQ(InfoCount("file monitor skip watching folder vol0 folder is /vol00/usb1/Photos"), 1u);
  EXPECT_EQ(Commands(2, "/vol00/usb1/Photos"), 0u);

  // Without the outer folder the inner one is top-most.
  Remove(kAlice, photos);
  ASSERT_TRUE(WaitCommands(5, "/vol1/1000/Photos", 1)) << p_->Fmonitor()->Log();
  EXPECT_TRUE(WaitCommands(2, "/vol1/1000/Photos/2023", 1)) << p_->Fmonitor()->Log();
  EXPECT_TRUE(testproc::WaitUntil([&] { return InfoCount("unwatch succeed. folder: /vol1/1000/Photos") == 1; }));
  EXPECT_EQ(Commands(5, "/vol1/1000/Other"), 0u);

  // After a restart the first watch takes the folders as they are, /vol0
  // ones too.
  p_->Signal(SIGTERM);
  ASSERT_TRUE(p_->WaitExit(seconds(60)));
  p_->Start();
  ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  EXPECT_TRUE(WaitCommands(2, "/vol00/usb1/Photos", 1)) << p_->Fmonitor()->Log();
  EXPECT_TRUE(WaitCommands(2, "/vol1/1000/Photos/2023", 2));
  EXPECT_TRUE(WaitCommands(2, "/vol1/1000/Other", 2));
  EXPECT_EQ(Commands(2, "/vol1/1000/Photos"), 1u);
}

TEST_F(FileEventProcess, DisabledMonitoringWatchesNothingAndSaysSoOnEveryReload) {
  Start({{"APP_FMONITOR_ENABLED", "false"}});
  ASSERT_TRUE(p_->WaitForLog("file monitor was disabled.")) << p_->ReadWorkFile("log/info.log");
  Add(kAlice, kTeam);
  ASSERT_TRUE(testproc::WaitUntil([&] { return InfoCount("file monitor was disabled.") == 2; }, seconds(20)))
      << p_->ReadWorkFile("log/info.log");
  EXPECT_EQ(p_->Fmonitor()->Commands(), 0u);
}

// Two users reach the same files on a removable drive (a reload watches no
// "/vol0" folder, so the process is restarted to watch it).
TEST_F(FileEventProcess, NewFilesBecomePhotosOfEveryUserWhoseFolderTakesThem) {
  const std::string usb = "/vol00/usb1/Photos";
  for (const char* d : {"/vol00/usb1/Photos/Pic", "/vol00/usb1/Photos/Pictures"}) fs::create_directories(d);
  Start({}, "access:\n  - {uid: 1001, path: /vol00/usb1, allow: [read, write]}\n");
  Add(kAlice, usb);
  Add(kBob, usb + "/Pic");
  Add(kAlice, "/vol1/1000/Photos");
  Add(kAlice, "/vol1/1000/Photos/2023", true);
  p_->Signal(SIGTERM);
  ASSERT_TRUE(p_->WaitExit(seconds(60)));
  p_->Start();
  ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  ASSERT_TRUE(WaitCommands(2, usb, 1)) << p_->Fmonitor()->Log();
  ASSERT_TRUE(WaitCommands(2, "/vol1/1000/Photos", 2));
  EXPECT_EQ(Commands(2, usb + "/Pic"), 0u);

  WriteJpeg(usb + "/Pic/a.jpg");
  WriteJpeg(usb + "/Pictures/b.jpg");
  WriteJpeg("/vol1/1000/Photos/2023/c.jpg");
  ASSERT_TRUE(WaitFor("SELECT count(*) FROM photo WHERE has_thumbnail = 1", "3")) << p_->ReadWorkFile("log/error.log");
  ASSERT_TRUE(WaitFor("SELECT count(*) FROM user_photo", "4")) << p_->ReadWorkFile("log/error.log");
  // Two users, one photo row; Pic does not take Pictures; nested folders of
  // one user give one user photo.
  EXPECT_EQ(UserPhotos(usb + "/Pic/a.jpg"), (std::vector<std::string>{"1000 monitor", "1001 monitor"}));
  EXPECT_EQ(UserPhotos(usb + "/Pictures/b.jpg"), (std::vector<std::string>{"1000 monitor"}));
  EXPECT_EQ(UserPhotos("/vol1/1000/Photos/2023/c.jpg"), (std::vector<std::string>{"1000 monitor"}));
  for (const std::string& f : {usb + "/Pic/a.jpg", usb + "/Pictures/b.jpg", std::string("/vol1/1000/Photos/2023/c.jpg")}) {
    ExpectThumbs(f);
  }
  EXPECT_NE(p_->ReadWorkFile("log/info.log").find("mask: []string{\\\"EVENT_CLOSE_WRITE\\\"}"), std::string::npos);

  // A file that is only created (a hard link: no close-write) is not brought in.
  fs::create_hard_link("/vol1/1000/Photos/2023/c.jpg", "/vol1/1000/Photos/linked.jpg");
  WriteJpeg("/vol1/1000/Photos/after.jpg");
  ASSERT_TRUE(WaitFor("SELECT count(*) FROM photo WHERE has_thumbnail = 1", "4"));
  EXPECT_EQ(PhotoId("/vol1/1000/Photos/linked.jpg"), "");
}

TEST_F(FileEventProcess, RenamesMovesAndDeletesFollowTheFiles) {
  fs::create_directories("/vol1/1000/team/trip");
  fs::copy_file(media_.Jpeg("t1.jpg", 90, 60), "/vol1/1000/team/trip/t1.jpg");
  fs::copy_file(media_.Jpeg("t2.jpg", 91, 61), "/vol1/1000/team/trip/t2.jpg");
  fs::copy_file(media_.Jpeg("a.jpg", 92, 62), "/vol1/1000/team/a.jpg");
  Start();
  Add(kAlice, kTeam);
  const int64_t trip = Add(kAlice, "/vol1/1000/team/trip", true);
  ASSERT_TRUE(WaitCommands(2, kTeam, 1));
  ASSERT_EQ(Count("SELECT count(*) FROM photo"), 3);
  const std::string a = PhotoId("/vol1/1000/team/a.jpg"), t1 = PhotoId("/vol1/1000/team/trip/t1.jpg");
  ASSERT_FALSE(a.empty());

  // A rename keeps the photo.
  fs::rename("/vol1/1000/team/a.jpg", "/vol1/1000/team/b.jpg");
  ASSERT_TRUE(WaitFor("SELECT file_path FROM photo WHERE id = " + a, "/vol1/1000/team/b.jpg"))
      << p_->ReadWorkFile("log/info.log");
  EXPECT_EQ(Count("SELECT count(*) FROM photo"), 3);

  // A directory moved inside the watched folder: rows, the library folder
  // at it, and a reload of the watches.
  const size_t reloads = InfoCount("receive folder channel event");
  fs::rename("/vol1/1000/team/trip", "/vol1/1000/team/trip2");
  ASSERT_TRUE(WaitFor("SELECT file_path FROM photo WHERE id = " + t1, "/vol1/1000/team/trip2/t1.jpg"))
      << p_->ReadWorkFile("log/info.log");
  EXPECT_EQ(Query("SELECT group_concat(file_path, ' ') FROM (SELECT file_path FROM photo WHERE file_dir = "
                  "'/vol1/1000/team/trip2' ORDER BY file_path)"),
            "/vol1/1000/team/trip2/t1.jpg /vol1/1000/team/trip2/t2.jpg");
  EXPECT_EQ(Query("SELECT folder_path FROM user_folder WHERE id = " + std::to_string(trip)),
            "/vol1/1000/team/trip2");
  EXPECT_TRUE(testproc::WaitUntil([&] { return InfoCount("receive folder channel event") > reloads; }));
  EXPECT_EQ(Commands(2, "/vol1/1000/team/trip2"), 0u) << "still below the one watch";

  // Deletes: a file, then a directory.
  const std::string uuid = Query("SELECT uuid FROM photo WHERE id = " + a);
  fs::remove("/vol1/1000/team/b.jpg");
  ASSERT_TRUE(WaitFor("SELECT count(*) FROM photo WHERE id = " + a, "0")) << p_->ReadWorkFile("log/error.log");
  EXPECT_EQ(Count("SELECT count(*) FROM user_photo WHERE photo_id = " + a), 0);
  fs::remove_all("/vol1/1000/team/trip2");
  ASSERT_TRUE(WaitFor("SELECT count(*) FROM photo", "0")) << p_->ReadWorkFile("log/error.log");
  EXPECT_EQ(Count("SELECT count(*) FROM user_photo"), 0);
  EXPECT_TRUE(p_->Running());
}

// The listener gives a running file task's events to no one: a move held
// at its database write (the file already renamed, its paths in work) is
// the task's, not the listener's.
TEST_F(FileEventProcess, ARunningFileTasksEventsAreNotHandled) {
  fs::create_directories("/vol1/1000/team/sub");
  fs::copy_file(media_.Jpeg("a.jpg", 90, 60), "/vol1/1000/team/a.jpg");
  Start({{"INFRA_LOGGER_LEVEL", "debug"}},
        "faults:\n  - {service: com.vesk.filestor, method: veskAccessStat, action: delay, delay_ms: 3000, "
        "match: {file: \"/vol1/1000/team/a.jpg\"}}\n");
  Add(kAlice, kTeam);
  ASSERT_TRUE(WaitCommands(2, kTeam, 1));
  const std::string photoId = PhotoId("/vol1/1000/team/a.jpg");
  const std::string userPhotoId = Query("SELECT id FROM user_photo WHERE photo_id = " + photoId);
  ASSERT_FALSE(userPhotoId.empty());

  json moved = Call(kAlice, "/p/api/v1/file/move", {{"ids", {std::stoll(userPhotoId)}}, {"pathTo", "/vol1/1000/team/sub"}});
  ASSERT_EQ(moved.value("code", -1), 0) << moved;
  {
    // The worker waits in its access check of a.jpg; then it renames and
    // waits for this lock to write the row.
    HeldWriteLock lock(Db());
    ASSERT_TRUE(lock.Held());
    ASSERT_TRUE(p_->WaitForLog("on file event, folder: /vol1/1000/team/a.jpg, file: /vol1/1000/team/sub/a.jpg",
                               seconds(20)))
        << p_->ReadWorkFile("log/info.log");
    ASSERT_TRUE(p_->WaitForLog("file event of a running file task dropped, path: /vol1/1000/team/a.jpg"))
        << p_->ReadWorkFile("log/info.log");
  }
  ASSERT_TRUE(WaitFor("SELECT file_path FROM photo WHERE id = " + photoId, "/vol1/1000/team/sub/a.jpg"))
      << p_->ReadWorkFile("log/error.log");
  ASSERT_TRUE(WaitFor("SELECT status FROM file_task", "2"));
  // Events are handled in order: once a later file is in, the rename's
  // event is done with.
  WriteJpeg("/vol1/1000/team/later.jpg");
  ASSERT_TRUE(WaitFor("SELECT has_thumbnail FROM photo WHERE file_path = '/vol1/1000/team/later.jpg'", "1"));
  EXPECT_EQ(Count("SELECT count(*) FROM photo"), 2);
  EXPECT_EQ(p_->ReadWorkFile("log/info.log").find("on photo moved"), std::string::npos) << "the task moved it";
}

TEST_F(FileEventProcess, CraftedEventsAreDroppedAndTheListenerGoesOn) {
  fs::create_directories("/vol2/outside");
  fs::copy_file(media_.Jpeg("evil.jpg", 90, 60), "/vol2/outside/evil.jpg");
  Start();
  Add(kAlice, kTeam);
  ASSERT_TRUE(WaitCommands(2, kTeam, 1));
  // Only a created name, no close-write: just the injected event brings it.
  fs::copy_file(media_.Jpeg("good.jpg", 92, 62), "/vol1/1000/good.jpg");
  fs::create_hard_link("/vol1/1000/good.jpg", "/vol1/1000/team/crafted.jpg");
  auto record = [](const std::string& folder, const std::string& file, uint32_t mask) {
    return "  - {folders: [\"" + folder + "\"], files: [\"" + file + "\"], records: [{folder: 0, file: 0, mask: " +
           std::to_string(mask) + ", pid: 0}]}\n";
  };
  p_->Fmonitor()->Reload("faults:\n  events: {kind: garble, count: 1}\ninject:\n" +
                         record(kTeam, "garbled.jpg", 0x8) +
                         // A rename out of the folders, and one whose old side climbs out.
                         record("/vol1/1000/team/x.jpg", "/vol1/1000/team/../../../vol2/outside/evil.jpg", 0xC0) +
                         record("/vol1/1000/team/../../../vol2/outside/evil.jpg", "/vol1/1000/team/evil.jpg", 0xC0) +
                         record("/vol1/1000/team/x.jpg", "", 0xC0) + record("/vol1/1000/team/x.jpg", "..", 0xC0) +
                         "  - {raw_hex: \"00ff00ff\"}\n" +
                         // Unknown bits beside close-write.
                         record(kTeam, "crafted.jpg", 0x10000008));
  ASSERT_TRUE(WaitFor("SELECT has_thumbnail FROM photo WHERE file_path = '/vol1/1000/team/crafted.jpg'", "1"))
      << p_->ReadWorkFile("log/info.log");
  EXPECT_EQ(Count("SELECT count(*) FROM photo"), 1);
  const std::string info = p_->ReadWorkFile("log/info.log");
  for (const char* dropped :
       {R"(file event dropped, new path \"/vol1/1000/team/../../../vol2/outside/evil.jpg\": outside the watched folders)",
        R"(file event dropped, path \"/vol1/1000/team/../../../vol2/outside/evil.jpg\": outside the watched folders)",
        R"(file event dropped, second name \"\": no file name)",
        R"(file event dropped, second name \"..\": no file name)"}) {
    EXPECT_NE(info.find(dropped), std::string::npos) << dropped << "\n" << info;
  }
  // The next real file comes in as ever.
  WriteJpeg("/vol1/1000/team/real.jpg");
  EXPECT_TRUE(WaitFor("SELECT has_thumbnail FROM photo WHERE file_path = '/vol1/1000/team/real.jpg'", "1"));
  EXPECT_EQ(Count("SELECT count(*) FROM photo WHERE file_path NOT LIKE '/vol1/1000/team/%'"), 0);
  EXPECT_TRUE(p_->Running());
}

}  // namespace
}  // namespace itest::file_event_process_test
