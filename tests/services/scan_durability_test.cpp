// A folder scan killed with SIGKILL at points spread over its run and run
// again ends as a scan that was never interrupted: one photo row per file,
// one entry per file or live pair, every thumbnail set whole, no entry
// pointing at a missing row, and rows saved before a kill kept as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/common/data_paths.h"
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "services/photo_fixture.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a finished scan left, as comparable text.
struct Outcome {
  std::vector<std::string> photos;   // path, has_thumbnail, motion type
  std::vector<std::string> entries;  // still path, video path, is_live, source
  std::map<std::string, std::string> uuids;  // path -> uuid
  int64_t dangling = -1;                     // entries whose photo or video row is missing
};

// The files below `dir`: those being written (temporary names) or the others.
std::vector<std::string> Files(const std::string& dir, bool temporary) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    bool tmp = it->path().filename().string().find(".tmp-") != std::string::npos;
    if (it->is_regular_file(ec) && tmp == temporary) out.push_back(it->path());
  }
  return out;
}

bool WholeJpeg(const std::string& path) {
  std::string bytes = exiftest::ReadBytes(path);
  return bytes.size() > 4 && bytes.compare(0, 2, "\xFF\xD8") == 0 && bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0 &&
         image::GetJpegDimensionsByHeader(path).has_value();
}

class ScanDurabilityTest : public phototest::PhotoLifecycleTest {
 protected:
  std::string Probe() const { return VESK_BUILD_DIR_PATH "/tests/photo_scan_probe"; }

  // The media of the folder, named so the scan meets each pair's still
  // before its video.
  void MakeMedia() {
    for (const char* name : {"a1.jpg", "a2.jpg", "a3.jpg", "e1.jpg", "e2.jpg"}) Jpeg(name, 1600, 1200);
    Write("b_live.HEIC", exiftest::ReadBytes(work_.LiveStill("s.heic", "SCAN-LIVE")));
    Write("b_live.MOV", exiftest::ReadBytes(work_.LiveMovie("m.mov", "SCAN-LIVE")));
    Write("c.gif", exiftest::ReadBytes(work_.Gif("g.gif", 400, 300)));
    Write("d_tail.jpg", WithTail(exiftest::ReadBytes(work_.Jpeg("t.jpg", 800, 600)), "SCAN-TAIL"));
    Write("d_tail.mp4", WithTail(exiftest::ReadBytes(work_.Mp4("t.mp4", 1)), "SCAN-TAIL"));
  }

  testproc::ChildProcess::Env Env() const {
    return {{"PATH", std::getenv("PATH")}, {"HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root"}};
  }
  std::vector<std::string> Args(const std::string& db, const std::string& data) const {
    return {kMedia, db, data, ScriptsDir()};
  }

  // A photo.db the probe made, with SpatiaLite loaded.
  std::unique_ptr<hubdb::Db> Open(const std::string& db) const {
    auto handle = hubdb::OpenSqlite("photo", db, {"mod_spatialite"});
    if (!handle) throw handle.error();
    return std::move(*handle);
  }

  Outcome Read(const std::string& db, const std::string& data) {
    hubconfig::SetForTest("app.storage.data", data);
    auto handle = Open(db);
    hubdb::Client c(*handle);
    Outcome o;
    hubdb::QueryRowsWithClient(c, o.photos,
                               "SELECT file_path || ' ' || has_thumbnail || ' ' || motion_type FROM photo "
                               "ORDER BY file_path");
    hubdb::QueryRowsWithClient(
        c, o.entries,
        "SELECT p.file_path || ' ' || IFNULL(v.file_path, '-') || ' ' || up.is_live || ' ' || up.source "
        "FROM user_photo up JOIN photo p ON p.id = up.photo_id LEFT JOIN photo v ON v.id = up.live_video_id "
        "ORDER BY 1");
    hubdb::QueryOneWithClient(c, o.dangling,
                              "SELECT count(*) FROM user_photo up WHERE NOT EXISTS (SELECT 1 FROM photo p WHERE "
                              "p.id = up.photo_id) OR (up.live_video_id > 0 AND NOT EXISTS (SELECT 1 FROM photo v "
                              "WHERE v.id = up.live_video_id))");
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(c, rows, "SELECT file_path || ' ' || uuid || ' ' || file_type FROM photo");
    for (const std::string& row : rows) {
      auto first = row.find(' '), second = row.rfind(' ');
      std::string path = row.substr(0, first), uuid = row.substr(first + 1, second - first - 1);
      o.uuids[path] = uuid;
      bool gif = row.substr(second + 1) == "gif";
      for (const char* size : {"m", "s", "xs", "xxs"}) {
        std::string thumb = common::GetThumbPath(uuid, size);
        if (gif && std::string(size) == "m") {
          EXPECT_FALSE(fs::exists(thumb)) << path;
          continue;
        }
        EXPECT_TRUE(WholeJpeg(thumb)) << path << " " << size;
      }
    }
    return o;
  }
};

TEST_F(ScanDurabilityTest, AKilledScanRunAgainEndsAsAnUninterruptedOne) {
  MakeMedia();
  const std::string dataA = "/vol1/data-a", dataB = "/vol1/data-b";
  const std::string dbA = Path("a.db"), dbB = Path("b.db");

  testproc::ChildProcess whole(Probe(), Args(dbA, dataA), Env());
  whole.Start();
  ASSERT_TRUE(whole.WaitForStdout("done", seconds(120))) << whole.Stdout() << whole.Stderr();
  ASSERT_TRUE(whole.WaitExit());

  testproc::ChildProcess killed(Probe(), Args(dbB, dataB), Env());
  std::map<std::string, std::string> before;
  auto killAt = [&](const std::string& line) {
    killed.Start();
    bool reached = killed.WaitForStdout(line, seconds(120));
    killed.Signal(SIGKILL);
    killed.WaitExit();
    EXPECT_TRUE(reached) << line << "\n" << killed.Stdout() << killed.Stderr();
  };
  // Kills once `line` was printed and then `seen` holds of the thumbnail
  // folder (polled every millisecond).
  auto killWhen = [&](const std::string& line, const std::function<bool(const std::string&)>& seen) {
    killed.Start();
    bool reached = killed.WaitForStdout(line, seconds(120));
    auto limit = std::chrono::steady_clock::now() + seconds(30);
    while (reached && !seen(dataB + "/thumb") && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    killed.Signal(SIGKILL);
    killed.WaitExit();
    EXPECT_TRUE(reached) << line << "\n" << killed.Stdout() << killed.Stderr();
  };
  auto killAfter = [&](milliseconds wait) {
    killed.Start();
    std::this_thread::sleep_for(wait);
    killed.Signal(SIGKILL);
    killed.WaitExit();
  };
  const std::string m = std::string(kMedia) + "/";
  killAt("saved " + m + "a1.jpg");       // between the photo row and the entry
  const size_t mBefore = Files(dataB + "/thumb/m", false).size();
  killWhen("created " + m + "a2.jpg",  // "m" made, the smaller sizes not yet
           [&](const std::string& thumbs) { return Files(thumbs + "/m", false).size() > mBefore; });
  killWhen("created " + m + "a3.jpg",  // inside the write of "s", after "m"
           [&](const std::string& thumbs) { return !Files(thumbs + "/s", true).empty(); });
  killAt("saved " + m + "b_live.MOV");   // inside a pairing
  killAt("created " + m + "d_tail.mp4"); // inside a video's thumbnails
  for (int ms : {400, 900, 1500}) killAfter(milliseconds(ms));
  {
    hubconfig::SetForTest("app.storage.data", dataB);
    auto handle = Open(dbB);
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(hubdb::Client(*handle), rows, "SELECT file_path || ' ' || uuid FROM photo");
    for (const std::string& row : rows) before[row.substr(0, row.find(' '))] = row.substr(row.find(' ') + 1);
  }
  killed.Start();
  ASSERT_TRUE(killed.WaitForStdout("done", seconds(120))) << killed.Stdout() << killed.Stderr();
  ASSERT_TRUE(killed.WaitExit());

  Outcome a = Read(dbA, dataA);
  Outcome b = Read(dbB, dataB);
  EXPECT_EQ(a.photos.size(), 10u);
  EXPECT_EQ(a.entries.size(), 8u) << "two pairs";
  EXPECT_EQ(b.photos, a.photos);
  EXPECT_EQ(b.entries, a.entries);
  EXPECT_EQ(a.dangling, 0);
  EXPECT_EQ(b.dangling, 0);
  EXPECT_FALSE(before.empty());
  for (const auto& [path, uuid] : before) EXPECT_EQ(b.uuids[path], uuid) << path << " was built again";
}

}  // namespace
