// Library folders and their scans through the real process, by signed
// requests of user 1000: a folder added becomes rows, user photos and
// thumbnails and shows in the task panel; six folders added at once keep
// two requests waiting for the scan pool; SIGTERM stops running scans in
// order; SIGKILL at points of a scan leaves nothing that a restart and a
// rescan do not finish, without reading saved files again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace itest::folder_scan_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kSalt = "Fs4cAn9pR0cE5sT7eS1tS4lT2xY8qW";
constexpr const char* kApiKey = "6a1f0c3e-2b7d-4e9a-8c5f-1d3b5e7a9c0f";
constexpr const char* kSizes[] = {"m", "s", "xs", "xxs"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool WholeJpeg(const std::string& path) {
  const std::string bytes = ReadFile(path);
  return bytes.size() > 4 && bytes.compare(0, 2, "\xFF\xD8") == 0 && bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

class FolderScanProcess : public testing::Test {
 protected:
  // The process beside a bus simulator with `busExtra` appended to its
  // configuration, and ExifTool behind a stand-in that logs every line it is
  // sent (the real one answers).
  // `monitored`: file events of the folders are handled too.
  void Start(const std::string& busExtra = "", bool monitored = true) {
    exiftool_log_ = bin_ / "exiftool.log";
    // The real one takes the stand-in's place, so it is the service's child
    // and dies with it; a pipeline's ExifTool would outlive a killed service.
    testproc::WriteFile(bin_ / "exiftool",
                        "#!/bin/bash\nexec /usr/bin/exiftool \"$@\" < <(exec tee -a '" + exiftool_log_ + "')\n");
    fs::permissions(bin_ / "exiftool", fs::perms::owner_all);
    p_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt},
                            {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
                            {"APP_FMONITOR_ENABLED", monitored ? "true" : "false"},
                            {"PATH", bin_.path() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
        testproc::BusSim::Config(busExtra));
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    for (const auto& dir : made_) fs::remove_all(dir, ec);
  }
  // One signed request of alice (uid 1000); the envelope, or null when the
  // answer is no JSON.
  json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken, method, target, body));
    return json::parse(r.body, nullptr, false);
  }
  json Add(const std::string& path) { return Call("POST", "/p/api/v1/photo/folder/add", json{{"folder_path", path}}.dump()); }
  json Rescan(int64_t folderId) {
    return Call("POST", "/p/api/v1/photo/folder/scan", json{{"folder_id", folderId}}.dump());
  }
  // The folder-scan tasks of the panel.
  std::vector<json> ScanTasks() {
    std::vector<json> out;
    json panel = Call("GET", "/p/api/v1/task-panel/list");
    if (!panel.is_object() || !panel["data"].is_object()) return out;
    for (const json& t : panel["data"]["list"]) {
      if (t.value("type", "") == "folder-scan") out.push_back(t);
    }
    return out;
  }

  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }
  int64_t Count(const std::string& sql) {
    const std::string v = Query(sql);
    return v.empty() ? -1 : std::stoll(v);
  }
  std::string Status(int64_t folderId) {
    return Query("SELECT status FROM user_folder WHERE id = " + std::to_string(folderId));
  }
  bool WaitStatus(int64_t folderId, const std::string& status, milliseconds limit = seconds(120)) {
    return testproc::WaitUntil([&] { return Status(folderId) == status; }, limit);
  }

  // A directory under alice's home, removed after the test (the volumes
  // live as long as the test program).
  std::string Dir(const std::string& relative) {
    const std::string dir = "/vol1/1000/" + relative;
    fs::create_directories(dir);
    made_.push_back(dir);
    return dir;
  }
  // `count` JPEGs named p000.jpg ... in `dir`, copies of a few drawn ones.
  std::vector<std::string> Jpegs(const std::string& dir, int count, int w = 160, int h = 120) {
    if (seeds_.empty()) {
      for (int i = 0; i < 3; ++i) seeds_.push_back(media_.Jpeg("seed" + std::to_string(i) + ".jpg", w + i, h + i));
    }
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "p%03d.jpg", i);
      out.push_back(dir + "/" + name);
      fs::copy_file(seeds_[i % seeds_.size()], out.back(), fs::copy_options::overwrite_existing);
    }
    return out;
  }

  // The thumbnail files of every photo UUID: size -> whole or not.
  std::map<std::string, std::map<std::string, bool>> Thumbs() {
    std::map<std::string, std::map<std::string, bool>> out;
    for (const char* size : kSizes) {
      const std::string root = p_->WorkDir() + "/data/vesk-photos/thumb/" + size;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) out[it->path().filename().string()][size] = WholeJpeg(it->path());
      }
    }
    return out;
  }

  // Every file of `files` has exactly one photo row, made thumbnails (four
  // whole files) and one user photo of alice from a folder; no other photo
  // row and no user photo without its photo exist.
  void ExpectIndexed(std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    std::string want;
    for (const auto& f : files) want += f + " 1\n";
    EXPECT_EQ(Query("SELECT group_concat(file_path || ' ' || has_thumbnail, char(10)) || char(10) FROM "
                    "(SELECT file_path, has_thumbnail FROM photo ORDER BY file_path)"),
              want)
        << p_->ReadWorkFile("log/error.log");
    const std::string alice = Query("SELECT id FROM user WHERE nas_uid = 1000");
    EXPECT_EQ(Count("SELECT count(*) FROM user_photo u JOIN photo p ON p.id = u.photo_id WHERE u.user_id = " + alice +
                    " AND u.source = 'folder'"),
              static_cast<int64_t>(files.size()));
    EXPECT_EQ(Count("SELECT count(*) FROM user_photo"), static_cast<int64_t>(files.size()));
    EXPECT_EQ(Count("SELECT count(*) FROM user_photo WHERE photo_id NOT IN (SELECT id FROM photo)"), 0);
    auto thumbs = Thumbs();
    for (const std::string& uuid : Lines(Query("SELECT group_concat(uuid, char(10)) FROM photo"))) {
      SCOPED_TRACE(uuid);
      for (const char* size : kSizes) {
        EXPECT_TRUE(thumbs[uuid][size]) << size;
      }
    }
  }

  testproc::TempDir bin_{"scan-bin-"};
  std::string exiftool_log_;
  exiftest::MediaDir media_;
  std::vector<std::string> seeds_;
  std::vector<std::string> made_;
  std::unique_ptr<ServiceProcess> p_;
};

TEST_F(FolderScanProcess, AddedFolderBecomesPhotosWithThumbnailsAndAPanelTask) {
  const std::string trips = Dir("Trips");
  std::vector<std::string> files = Jpegs(trips, 5);
  fs::create_directories(trips + "/2024");
  fs::copy_file(files[0], trips + "/2024/deep.jpg");
  files.push_back(trips + "/2024/deep.jpg");
  // Neither counted nor indexed: a text file, a library's resources; counted
  // and then taken off the total: text under a picture's name.
  testproc::WriteFile(trips + "/a.txt", "notes");
  fs::create_directories(trips + "/Some.photoslibrary/resources");
  fs::copy_file(files[0], trips + "/Some.photoslibrary/resources/r.jpg");
  testproc::WriteFile(trips + "/fake.jpg", "not a picture at all");
  Start();

  json added = Add("vol1/1000/Trips");
  ASSERT_EQ(added["code"], 0) << added;
  const int64_t id = added["data"].value("folderId", int64_t{0});
  EXPECT_EQ(added["data"], json::parse(R"({"folderId":)" + std::to_string(id) +
                                       R"(,"mergedFolder":false,"mergedFolderList":null})"));
  EXPECT_EQ(Query("SELECT folder_path FROM user_folder WHERE id = " + std::to_string(id)), "/vol1/1000/Trips");
  ASSERT_TRUE(WaitStatus(id, "1")) << Status(id);

  auto tasks = ScanTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["name"], "/vol1/1000/Trips");
  EXPECT_EQ(tasks[0]["done"], true);
  EXPECT_EQ(tasks[0]["canceled"], false);
  EXPECT_EQ(tasks[0]["total"], 6);
  EXPECT_EQ(tasks[0]["successCount"], 6);
  EXPECT_EQ(tasks[0]["failCount"], 0);
  ExpectIndexed(files);

  // Each file was read by ExifTool once; the resources were never asked for.
  const std::string asked = ReadFile(exiftool_log_);
  for (const auto& f : files) EXPECT_EQ(testproc::CountOf(asked, f + "\n"), 1u) << f;
  EXPECT_EQ(asked.find("/resources/"), std::string::npos);

  json list = Call("GET", "/p/api/v1/photo/folder/list");
  ASSERT_EQ(list["data"]["list"].size(), 1u) << list;
  EXPECT_EQ(list["data"]["list"][0]["folderPath"], "/vol1/1000/Trips");
  EXPECT_EQ(list["data"]["list"][0]["status"], 1);
  EXPECT_EQ(list["data"]["list"][0]["photoCount"], 6);
}

// Every image-service call takes 250 ms, so each scan of three files runs
// three seconds while the requests are answered at once.
TEST_F(FolderScanProcess, SixFoldersAtOnceKeepTwoRequestsWaitingForTheFourScanWorkers) {
  std::vector<std::string> files;
  for (int i = 1; i <= 6; ++i) {
    for (auto& f : Jpegs(Dir("F" + std::to_string(i)), 3)) files.push_back(f);
  }
  Start("faults:\n  - {service: com.vesk.imagesrv, method: image.resize, action: delay, delay_ms: 250}\n");

  struct Answer {
    json envelope;
    int64_t scannedWhenAnswered = -1;  // folders at state 1 right after the answer
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Answer> answers(6);
  std::vector<std::thread> requests;
  for (int i = 0; i < 6; ++i) {
    requests.emplace_back([&, i] {
      answers[i].envelope = Add("/vol1/1000/F" + std::to_string(i + 1));
      answers[i].at = std::chrono::steady_clock::now();
      answers[i].scannedWhenAnswered = Count("SELECT count(*) FROM user_folder WHERE status = 1");
    });
  }
  for (auto& t : requests) t.join();
  std::sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.at < b.at; });
  std::set<int64_t> ids;
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].envelope["code"], 0) << answers[i].envelope;
    ids.insert(answers[i].envelope["data"]["folderId"].get<int64_t>());
    // The first four got a worker at once; the last two only once a scan
    // had ended.
    if (i < 4) {
      EXPECT_EQ(answers[i].scannedWhenAnswered, 0);
    } else {
      EXPECT_GE(answers[i].scannedWhenAnswered, 1);
    }
  }
  EXPECT_EQ(ids.size(), 6u);
  for (int64_t id : ids) EXPECT_TRUE(WaitStatus(id, "1")) << id << " " << Status(id);

  ExpectIndexed(files);
  const std::string asked = ReadFile(exiftool_log_);
  for (const auto& f : files) EXPECT_EQ(testproc::CountOf(asked, f + "\n"), 1u) << f;
  auto tasks = ScanTasks();
  ASSERT_EQ(tasks.size(), 6u);
  for (const json& t : tasks) {
    EXPECT_EQ(t["done"], true) << t;
    EXPECT_EQ(t["successCount"], 3) << t;
  }
}

TEST_F(FolderScanProcess, SigtermStopsRunningScansAndExitsInOrder) {
  std::vector<int64_t> ids;
  Jpegs(Dir("Slow1"), 6);
  Jpegs(Dir("Slow2"), 6);
  Start("faults:\n  - {service: com.vesk.imagesrv, method: image.resize, action: delay, delay_ms: 200}\n");
  for (const char* path : {"/vol1/1000/Slow1", "/vol1/1000/Slow2"}) {
    json added = Add(path);
    ASSERT_EQ(added["code"], 0) << added;
    ids.push_back(added["data"]["folderId"].get<int64_t>());
  }
  ASSERT_TRUE(testproc::WaitUntil(
      [&] {
        auto tasks = ScanTasks();
        return tasks.size() == 2 && std::all_of(tasks.begin(), tasks.end(), [](const json& t) {
                 return t["state"] == "scanning" && t["successCount"].get<int64_t>() >= 1;
               });
      },
      seconds(60)));

  p_->Signal(SIGTERM);
  auto exit = p_->WaitExit(seconds(60));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  const std::string log = p_->ReadWorkFile("log/info.log");
  const size_t waiting = log.find("StopAllFolderScan waiting");
  const size_t done = log.find("StopAllFolderScan done");
  const size_t exiting = log.find("Exiting program.");
  ASSERT_NE(waiting, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(waiting, done);
  EXPECT_LT(done, exiting);
  for (int64_t id : ids) EXPECT_EQ(Status(id), "1") << id;
  // The scans were stopped, not waited for: files were left unvisited.
  EXPECT_LT(Count("SELECT count(*) FROM photo"), 12);
}

// SIGKILL at four points of a scan of 240 photos: once the files are
// counted (the first save waits for a write lock the test holds), while
// files are saved, while a saved row waits for its thumbnails, and as the
// records of a removed directory are about to go (the walk is done, the
// first delete waits for the lock). After each restart the folder reads 4
// and no file that had a row is read by ExifTool again; the last scan leaves
// what one clean scan would. The file monitor is off: the removed
// directory's records are the rescan's to remove, not its events'.
TEST_F(FolderScanProcess, KilledScansAreFinishedByARescanAfterRestart) {
  const std::string root = Dir("Killed");
  std::vector<std::string> files;
  for (const char* sub : {"a", "b", "c"}) {
    for (auto& f : Jpegs(Dir(std::string("Killed/") + sub), 80)) files.push_back(f);
  }
  Start("", /*monitored=*/false);
  json added = Add(root);
  ASSERT_EQ(added["code"], 0) << added;
  const int64_t id = added["data"]["folderId"].get<int64_t>();
  auto photos = [&] { return Count("SELECT count(*) FROM photo"); };
  auto running = [&]() -> json {
    for (const json& t : ScanTasks()) {
      if (!t["done"].get<bool>()) return t;
    }
    return nullptr;
  };

  struct Kill {
    std::set<std::string> saved;  // file paths with a row at the kill
    size_t logMark = 0;           // ExifTool's log up to the restart
  };
  std::optional<HeldWriteLock> lock;
  auto killAndRescan = [&](const char* point) {
    SCOPED_TRACE(point);
    Kill k;
    p_->Signal(SIGKILL);
    EXPECT_TRUE(p_->WaitExit().has_value());
    lock.reset();
    for (auto& path : Lines(Query("SELECT group_concat(file_path, char(10)) FROM photo"))) k.saved.insert(path);
    k.logMark = ReadFile(exiftool_log_).size();
    p_->Start();
    EXPECT_TRUE(p_->WaitForSockets()) << p_->Stderr();
    EXPECT_EQ(Status(id), "4");
    json again = Rescan(id);
    EXPECT_EQ(again["code"], 0) << again;
    return k;
  };
  // Files saved before the kill were not read again; once the scan after it
  // completed, every other file of `onDisk` was.
  auto expectReads = [&](const Kill& k, const std::vector<std::string>& onDisk, bool completed) {
    const std::string asked = ReadFile(exiftool_log_).substr(k.logMark);
    for (const auto& path : onDisk) {
      const bool read = asked.find(path + "\n") != std::string::npos;
      if (k.saved.contains(path)) {
        EXPECT_FALSE(read) << path;
      } else if (completed) {
        EXPECT_TRUE(read) << path;
      }
    }
  };

  lock.emplace(Db());
  ASSERT_TRUE(lock->Held());
  ASSERT_TRUE(testproc::WaitUntil([&] { return running().is_object() && running()["state"] == "scanning"; }, seconds(60)));
  Kill counted = killAndRescan("counted");

  ASSERT_TRUE(testproc::WaitUntil([&] { return photos() >= 60; }, seconds(120)));
  Kill saving = killAndRescan("saving");
  expectReads(counted, files, false);
  EXPECT_GE(saving.saved.size(), 60u);

  ASSERT_TRUE(testproc::WaitUntil([&] { return photos() >= static_cast<int64_t>(saving.saved.size()) + 20 &&
                                     Count("SELECT count(*) FROM photo WHERE has_thumbnail = -1") > 0; },
                        seconds(120)));
  Kill thumbnails = killAndRescan("thumbnails");
  expectReads(saving, files, false);
  EXPECT_LT(thumbnails.saved.size(), files.size());

  ASSERT_TRUE(WaitStatus(id, "1"));
  expectReads(thumbnails, files, true);
  ExpectIndexed(files);

  fs::remove_all(root + "/b");
  std::vector<std::string> kept;
  std::copy_if(files.begin(), files.end(), std::back_inserter(kept),
               [&](const std::string& f) { return f.find("/Killed/b/") == std::string::npos; });
  ASSERT_EQ(Rescan(id)["code"], 0);
  lock.emplace(Db());
  ASSERT_TRUE(lock->Held());
  ASSERT_TRUE(testproc::WaitUntil(
      [&] {
        json t = running();
        return t.is_object() && t["state"] == "scanning" && t["total"] == static_cast<int64_t>(kept.size()) &&
               t["successCount"] == t["total"];
      },
      seconds(60)));
  Kill removal = killAndRescan("removal");
  EXPECT_EQ(removal.saved.size(), files.size()) << "nothing was removed before the kill";

  ASSERT_TRUE(WaitStatus(id, "1"));
  expectReads(removal, kept, true);
  auto tasks = ScanTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["total"], static_cast<int64_t>(kept.size()));
  EXPECT_EQ(tasks[0]["successCount"], tasks[0]["total"]);
  EXPECT_EQ(tasks[0]["failCount"], 0);
  ExpectIndexed(kept);
}

}  // namespace
}  // namespace itest::folder_scan_process_test
