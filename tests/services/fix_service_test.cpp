// The data repairs against photo.db from the schema scripts, files tagged by
// exiftool and read through the ExifTool pool, a file queue.db and a
// recording change stream. The address worker is a recorder: the process
// test drains the queue through the geocoder.
#include "core/service/fix_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/coord.h"
#include "core/model/bo/user_task.h"
#include "core/mq/events/events.h"
#include "core/service/file_event_service.h"
#include "core/service/repeat_photo_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/version.h"
#include "core/storage/entity/album.h"
#include "core/storage/entity/tag.h"
#include "core/util/image/image.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"
#include "hubutils/pool/worker_pool.h"
#include "services/photo_fixture.h"
#include "storage/photo_seed.h"

namespace fix_service_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using service::FixService;
using service::kSystemUserId;

// These are user ids as stored in the rows; the repairs take no uid.
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;

// Holds a FixService on its own worker pool together with the recorder that stands for the address
// worker. Each run of that callback notes the data version stored at that moment, so a test can
// tell both whether the worker started and whether it started too early.
class FixServiceTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    // Set before events::Init, so that the queue is the file Payloads reads. In WAL mode that
    // second connection can read while the queue's own connection is open.
    hubconfig::SetForTest("infra.queue.dsn", Path("queue.db") + "?_journal_mode=WAL");
    events::Init();
    fix_ = std::make_unique<FixService>(
        pool_,
        [this] {
          // What the worker would see when it starts.
          std::lock_guard lock(mu_);
          // The lock is needed because this callback may run on another thread than the test that
          // reads the list.
          workerSawVersion_.push_back(dao::DataVersionDao.GetCurrentDataVersion());
        },
        service::PhotoFileEventService::Instance(), service::UserPhotoService::Instance(),
        service::RepeatPhotoService::Instance());
  }
  void TearDown() override {
    // Only the system's tasks are waited for here; runs started for a user are covered by the pool
    // check that follows.
    for (const auto& t : Tasks(kSystemUserId)) t->WaitForDone();
    // A task being done doesn't mean its job has left the pool yet. The loop looks every 5 ms, at
    // most 2000 times, so for about 10 seconds.
    for (int i = 0; i < 2000 && (pool_.Running() > 0 || pool_.Queued() > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The service goes once the pool is idle and before the base fixture takes down what it works
    // on.
    fix_.reset();
    PhotoLifecycleTest::TearDown();
  }

  // A JPEG in the media folder tagged with `tags` by exiftool.
  std::string Tagged(const std::string& name, const std::vector<std::string>& tags) {
    // With an empty tag list the file stays as Jpeg made it, and exiftool isn't run.
    std::string path = Jpeg(name);
    if (!tags.empty()) {
      EXPECT_TRUE(exiftest::Tag(path, tags)) << path;
    }
    return path;
  }
  // The photo row of a file (type "jpeg" unless the name says otherwise),
  // with an old position and `edit` applied.
  entity::Photo PhotoOf(const std::string& path, const std::function<void(entity::Photo&)>& edit = {}) {
    // The edit runs last, so it can replace the values set here, such as the file type of a video.
    // The UUID comes from the name without its extension: "a.jpg" gives "a-uuid".
    return storagetest::AddPhoto(*photo_, path, [&](entity::Photo& p) {
      p.FileType = fs::path(path).extension() == ".livp" ? "livp" : "jpeg";
      p.UUID = fs::path(path).stem().string() + "-uuid";
      if (edit) edit(p);
    });
  }
  int64_t UserPhotoOf(int64_t userId, int64_t photoId, const std::function<void(entity::UserPhoto&)>& edit = {}) {
    // Returns the id of the user photo, not of the photo; the messages and the link tables are
    // matched by it.
    return storagetest::AddUserPhoto(*photo_, userId, photoId, edit).Id;
  }
  // Leaves one row with the given version, or an empty table for 0.
  void SeedDataVersion(int version) {
    Sql("DELETE FROM data_version");
    if (version) {
      ASSERT_TRUE(dao::DataVersionDao.SetCurrentDataVersion(version));
    }
  }
  // Lists the stored rows in order, since a new version is added as a row beside the old one: a
  // repair from 1 to 3 reads as {1, 3}.
  std::vector<int64_t> Versions() const {
    std::vector<int64_t> v;
    hubdb::QueryRowsWithClient(*photo_, v, "select version_code from data_version order by id");
    return v;
  }
  std::vector<std::string> Payloads() const {
    // Opens its own connection to the queue file. Ordered by id, the rows show the order in which
    // the photos were queued.
    auto db = hubdb::OpenSqlite("check", Path("queue.db"), {});
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(**db, rows, "select payload from messages order by id");
    return rows;
  }
  // Compared as exact text, so photo 7 must be queued as {"photoId":7} with no spaces or further
  // fields.
  static std::string Payload(int64_t photoId) { return R"({"photoId":)" + std::to_string(photoId) + "}"; }
  std::vector<common::UserTaskPtr> Tasks(int64_t userId) const { return fix_->TaskStorager()->List(userId).value(); }
  // A wrong number of tasks is a recorded failure, but the test goes on: with none the caller gets
  // null, with several the last one.
  common::UserTaskPtr OnlyTask(int64_t userId) const {
    auto tasks = Tasks(userId);
    EXPECT_EQ(tasks.size(), 1u);
    return tasks.empty() ? nullptr : tasks.back();
  }
  std::vector<int> WorkerSawVersion() {
    std::lock_guard lock(mu_);
    return workerSawVersion_;
  }
  // The map point read back from the geometry.
  std::pair<double, double> MapPoint(int64_t photoId) const {
    // Reads the geometry and not the text columns, because the two differ when the datum is
    // converted. Without a point both values are NaN, which no EXPECT_NEAR accepts.
    auto geo = dao::PhotoDao.SelectGeoById(photoId).value();
    if (geo.Latitude.empty()) return {NAN, NAN};
    return {std::stod(geo.Latitude), std::stod(geo.Longitude)};
  }
  // Keeps only the "updated" messages, so what a repair sends for removed or merged entries
  // doesn't disturb the comparison.
  static std::vector<PhotoChangeMsg> Updates(const std::vector<PhotoChangeMsg>& all) {
    std::vector<PhotoChangeMsg> out;
    for (const auto& m : all) {
      if (m.EventType == PhotoChangeEventType::kUserPhotoUpdated) out.push_back(m);
    }
    return out;
  }
  // Sorting by user photo id makes two lists comparable whatever order the messages came in.
  static std::vector<PhotoChangeMsg> ByUserPhoto(std::vector<PhotoChangeMsg> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.UserPhotoId < b.UserPhotoId; });
    return v;
  }
  static PhotoChangeMsg Updated(int64_t user, int64_t photo, int64_t up) {
    return {PhotoChangeEventType::kUserPhotoUpdated, user, photo, up, 0};
  }
  // Whole seconds, the form in which the photo row's ModTime is compared.
  static int64_t ModSeconds(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
  }
  // Runs the user's re-check and waits for its task.
  common::UserTaskPtr RecheckUser(int64_t userId) {
    // The call only starts the run. The newest task in the user's list is taken to be the one just
    // added, so this must not be mixed with other starts for the same user.
    auto st = fix_->FixAllUserPhotoTypeByUserId(userId);
    EXPECT_TRUE(st) << st.error().Text();
    auto task = Tasks(userId).back();
    task->WaitForDone();
    return task;
  }

  // Members are destroyed from last to first, so the recorder's mutex and list go before the
  // service and the pool. No callback may still be running when TearDown returns.
  hubutils::pool::WorkerPool pool_;
  std::unique_ptr<FixService> fix_;
  std::mutex mu_;
  std::vector<int> workerSawVersion_;
};

// ---- version 3 ----

TEST_F(FixServiceTest, AnEmptyLibraryGetsVersion3AtOnceAndNothingStarts) {
  // Version 1 leads to the position repair and version 2 to the address walk; with no photos both
  // must come to the same end.
  for (bool positions : {true, false}) {
    SCOPED_TRACE(positions ? "positions" : "addresses");
    SeedDataVersion(positions ? 1 : 2);
    auto st = positions ? fix_->FixAllPhotoGPSAndGeoLocation() : fix_->FixAllPhotoGeoLocation();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(fix_->WaitForVersion3());
    // The old version row stays and 3 is added after it.
    EXPECT_EQ(Versions(), (std::vector<int64_t>{positions ? 1 : 2, 3}));
    // No photos, no task: the panel gets no entry for a repair with nothing to do.
    EXPECT_TRUE(Tasks(kSystemUserId).empty());
  }
  EXPECT_TRUE(fix_->FixAllPhotoData());
  EXPECT_TRUE(Tasks(kSystemUserId).empty());
  // The address worker isn't started by the repair in this case, even though version 3 was stored.
  EXPECT_TRUE(WorkerSawVersion().empty());
  EXPECT_TRUE(Payloads().empty());
}

TEST_F(FixServiceTest, PositionRepairFollowsTheMapDatumAndQueuesPhotosAUserHas) {
  // Whole seconds of arc, so that the printed seconds hold them exactly.
  const double lat = 31.23, lon = 121.47;
  // In minutes and seconds these are 31° 13' 48" and 121° 28' 12", so nothing is lost when
  // exiftool's output is read back.
  const std::string at = "-GPSPosition=31.23 N, 121.47 E";
  const common::LatLon shifted = common::Wgs84ToGcj02(lat, lon);
  // Guards the test itself: the shift must be far larger than the 1.5e-6 tolerance used below,
  // otherwise a missing conversion would go unnoticed.
  ASSERT_GT(std::abs(shifted.latitude - lat), 1e-4) << "inside China the datums differ";
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::string make;  // of the row
    bool repaired;
    int gpsStandard;
    double latitude, longitude;  // the stored texts
    double mapLatitude, mapLongitude;
  };
  // A named datum decides first: wgs.jpg is shifted although its make is OnePlus. Without one the
  // make decides, so oneplus.jpg is taken as already shifted and plain.jpg is not. Latitude 90 is
  // still accepted and 90.5 is refused. The two files that can't be repaired stand last, which the
  // queue check below relies on.
  const Case cases[] = {
      {"wgs.jpg", {at, "-GPSMapDatum=WGS-84"}, "OnePlus", true, 0, lat, lon, shifted.latitude, shifted.longitude},
      {"gcj.jpg", {at, "-GPSMapDatum=GCJ-02"}, "", true, 1, lat, lon, lat, lon},
      {"oneplus.jpg", {at, "-Make=OnePlus"}, "OnePlus", true, 1, lat, lon, lat, lon},
      {"plain.jpg", {at, "-Make=Canon"}, "Canon", true, 0, lat, lon, shifted.latitude, shifted.longitude},
      {"pole.jpg", {"-GPSPosition=90 N, 121.47 E", "-GPSMapDatum=GCJ-02"}, "", true, 1, 90, lon, 90, lon},
      {"beyond.jpg", {"-GPSPosition=90.5 N, 121.47 E", "-GPSMapDatum=GCJ-02"}, "", false, 0, 0, 0, 0, 0},
      {"nogps.jpg", {"-Make=OnePlus"}, "OnePlus", false, 0, 0, 0, 0, 0},
  };
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) {
    ids[c.name] = PhotoOf(Tagged(c.name, c.tags), [&](entity::Photo& p) {
                    p.Make = c.make;
                    // Old values that no file holds. A row still at 10 and 20 was left alone, and
                    // the preset standard of 1 makes the two cases that expect 0 prove that it was
                    // written.
                    p.Latitude = "10.000000";
                    p.Longitude = "20.000000";
                    p.GpsStandard = 1;
                  }).Id;
    UserPhotoOf(kAlice, ids[c.name]);
  }
  // Has a position but no user photo, so it separates being repaired from being queued.
  const int64_t nobodys = PhotoOf(Tagged("nobodys.jpg", {at, "-GPSMapDatum=GCJ-02"})).Id;
  SeedDataVersion(1);

  ASSERT_TRUE(fix_->FixAllPhotoGPSAndGeoLocation());
  // Returns only when the walk has ended and the store of version 3 has been tried, so rows and
  // queue can be read after it.
  ASSERT_TRUE(fix_->WaitForVersion3());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entity::Photo row = Row(ids[c.name]);
    auto [mapLat, mapLon] = MapPoint(ids[c.name]);
    if (!c.repaired) {
      EXPECT_EQ(row.Latitude, "10.000000");
      EXPECT_EQ(row.Longitude, "20.000000");
      // The geometry must be untouched as well, not just the texts.
      EXPECT_NEAR(mapLat, 10, 1e-6);
      continue;
    }
    EXPECT_EQ(row.GpsStandard, static_cast<uint32_t>(c.gpsStandard));
    EXPECT_EQ(row.Latitude, common::FormatCoord(c.latitude));
    EXPECT_EQ(row.Longitude, common::FormatCoord(c.longitude));
    // The stored texts keep the position as the file gives it; only the map point is shifted. For
    // a photo already in GCJ-02 both are the same place.
    EXPECT_NEAR(mapLat, c.mapLatitude, 1.5e-6);
    EXPECT_NEAR(mapLon, c.mapLongitude, 1.5e-6);
  }
  EXPECT_EQ(Row(nobodys).GpsStandard, 1u) << "repaired all the same";
  EXPECT_NEAR(MapPoint(nobodys).first, lat, 1.5e-6);

  // Every repaired photo of a user is queued, in id order.
  std::vector<std::string> want;
  // Photos were inserted in table order, so their ids rise with it. Of the 7 payloads the last two
  // are cut off, for beyond.jpg and nogps.jpg, which leaves 5. The photo nobody has isn't in the
  // table and so isn't expected either.
  for (const auto& c : cases) want.push_back(Payload(ids[c.name]));
  EXPECT_EQ(Payloads(), (std::vector<std::string>{want.begin(), want.end() - 2}))
      << "the two skipped photos are not queued";
  // The refused latitude is logged with the file's path; the walk goes on to the next photo.
  EXPECT_NE(ErrorLog().find("fixPhotoGPSByPhotoId GetFileGPSPosition file:" + Row(ids["beyond.jpg"]).FilePath +
                            " error: latitude out of range"),
            std::string::npos);

  auto task = OnlyTask(kSystemUserId);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Name, "数据升级");
  EXPECT_TRUE(task->Done());
  EXPECT_FALSE(task->Err());
  // The seven photos of the table and the one nobody has. Skipped photos count as successes too,
  // so the progress reaches its total.
  EXPECT_EQ(task->Total.load(), 8);
  EXPECT_EQ(task->SuccessCount.load(), 8);
  EXPECT_FALSE(task->Cancellable);
  EXPECT_FALSE(task->Retryable);
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 3}));
  // A single entry of 3 shows both that the worker was started once and that the version was
  // already stored by then.
  EXPECT_EQ(WorkerSawVersion(), std::vector<int>{3}) << "the address worker starts once 3 is stored";
  EXPECT_NE(InfoLog().find("Upgrade data to version 3 Done"), std::string::npos);
}

TEST_F(FixServiceTest, AddressWalkQueuesWithoutTouchingPositions) {
  // The file's own position differs from the row's. If this walk read files, the row would change
  // from 10 to 31.2.
  const int64_t shared = PhotoOf(Tagged("a.jpg", {"-GPSPosition=31.2 N, 121.4 E"}), [](entity::Photo& p) {
                           p.Latitude = "10.000000";
                           p.Longitude = "20.000000";
                         }).Id;
  const int64_t nobodys = PhotoOf(Jpeg("b.jpg")).Id;
  const int64_t bobs = PhotoOf(Jpeg("c.jpg")).Id;
  UserPhotoOf(kAlice, shared);
  // Two users have this photo, but it must be queued once, since the address belongs to the photo.
  UserPhotoOf(kBob, shared);
  UserPhotoOf(kBob, bobs);
  SeedDataVersion(2);

  ASSERT_TRUE(fix_->FixAllPhotoGeoLocation());
  ASSERT_TRUE(fix_->WaitForVersion3());
  EXPECT_EQ(Payloads(), (std::vector<std::string>{Payload(shared), Payload(bobs)}));
  EXPECT_EQ(Row(shared).Latitude, "10.000000");
  EXPECT_EQ(Versions(), (std::vector<int64_t>{2, 3}));
  // All three photos are walked and counted, though only the two that a user has are queued.
  EXPECT_EQ(OnlyTask(kSystemUserId)->SuccessCount.load(), 3);
  (void)nobodys;
}

TEST_F(FixServiceTest, AVersion3StepIsRefusedWhileASystemTaskRuns) {
  PhotoOf(Jpeg("a.jpg"));
  // Never started by a pool: it stays unfinished until the test ends it, which makes the refusal
  // certain.
  auto running = bo::NewUserTask("数据修复", false);
  fix_->TaskStorager()->Add(kSystemUserId, running);
  // Both entry points share the rule, so each is called through its member pointer and must give
  // the same error.
  for (auto step : {&FixService::FixAllPhotoGPSAndGeoLocation, &FixService::FixAllPhotoGeoLocation}) {
    auto st = ((*fix_).*step)();
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().Biz());
    EXPECT_EQ(st.error().Biz()->Code, 4028);
    EXPECT_EQ(st.error().Text(), "task is running");
  }
  EXPECT_EQ(Tasks(kSystemUserId).size(), 1u);
  // The refused steps must not have stored version 3 for work that wasn't done.
  EXPECT_TRUE(Versions().empty());
  // A user's own running task does not count.
  running->UpgradeAsDone();
  // This task stays unfinished to the end; being alice's and not the system's, it must not hold up
  // the walk.
  fix_->TaskStorager()->Add(kAlice, bo::NewUserTask("数据修复", false));
  EXPECT_TRUE(fix_->FixAllPhotoGeoLocation());
  EXPECT_TRUE(fix_->WaitForVersion3());
}

// A page that cannot be read ends the task with its error; version 3 is
// stored all the same and the address worker starts.
TEST_F(FixServiceTest, AWalkEndedByAPageErrorStillStoresVersion3) {
  const int64_t id = PhotoOf(Jpeg("a.jpg")).Id;
  UserPhotoOf(kAlice, id);
  // Counting works, reading ids fails.
  Sql("ALTER TABLE photo RENAME TO photo_rows;"
      "CREATE VIEW photo AS SELECT CASE WHEN id > 0 THEN json('not json') END AS id FROM photo_rows;");
  // SQLite's json() fails with "malformed JSON" as soon as an id is really read from the view, but
  // a count of rows never evaluates that column. So the walk starts and breaks at its first page.
  ASSERT_TRUE(fix_->FixAllPhotoGeoLocation());
  ASSERT_TRUE(fix_->WaitForVersion3());
  auto task = OnlyTask(kSystemUserId);
  ASSERT_TRUE(task && task->Err());
  EXPECT_NE(task->Err()->Text().find("malformed JSON"), std::string::npos) << task->Err()->Text();
  // Nothing was walked, yet the version moves on: the error is kept only on the task.
  EXPECT_EQ(task->SuccessCount.load(), 0);
  EXPECT_EQ(Versions(), (std::vector<int64_t>{3}));
  EXPECT_EQ(WorkerSawVersion(), std::vector<int>{3});
  EXPECT_TRUE(Payloads().empty());
}

TEST_F(FixServiceTest, AFailedStoreOfVersion3IsWhatTheWaitReturns) {
  PhotoOf(Jpeg("a.jpg"));
  // The trigger refuses the value 3 alone, so the walk itself isn't disturbed.
  Sql("CREATE TRIGGER no3 BEFORE INSERT ON data_version WHEN NEW.version_code = 3 "
      "BEGIN SELECT RAISE(ABORT, 'version 3 refused'); END;");
  ASSERT_TRUE(fix_->FixAllPhotoGPSAndGeoLocation()) << "the walk started";
  auto st = fix_->WaitForVersion3();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("version 3 refused"), std::string::npos) << st.error().Text();
  // The task stands for the walk, which went well. The failed store is reported by the wait and
  // the log, not by the task.
  EXPECT_TRUE(OnlyTask(kSystemUserId)->Done());
  EXPECT_TRUE(Versions().empty());
  EXPECT_TRUE(WorkerSawVersion().empty()) << "no address worker without version 3";
  EXPECT_NE(ErrorLog().find("Upgrade data to version 3 error: "), std::string::npos);
  EXPECT_EQ(InfoLog().find("Upgrade data to version 3 Done"), std::string::npos);
}

// ---- version 4 ----

TEST_F(FixServiceTest, AlbumCategoryRepairSetsMissingCategoriesAndStoresVersion4) {
  // Missing categories of two different users, and one category that is set and must survive.
  Sql("INSERT INTO user_album (name, user_id, category) VALUES ('a', 1, NULL), ('b', 1, 3), ('c', 2, NULL)");
  SeedDataVersion(3);
  ASSERT_TRUE(fix_->FixUserAlbumCategory());
  std::vector<std::string> categories;
  // In SQL, joining text with NULL gives NULL, so a category still missing couldn't read as "a:0".
  hubdb::QueryRowsWithClient(*photo_, categories, "select name || ':' || category from user_album order by name");
  EXPECT_EQ(categories, (std::vector<std::string>{"a:0", "b:3", "c:0"}));
  EXPECT_EQ(Versions(), (std::vector<int64_t>{3, 4}));
  EXPECT_NE(InfoLog().find("Upgrade data to version 4 Done"), std::string::npos);

  // This repair runs within the call: unlike the version 3 steps, a failed store comes back as the
  // call's own error.
  Sql("CREATE TRIGGER no4 BEFORE INSERT ON data_version BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto st = fix_->FixUserAlbumCategory();
  ASSERT_FALSE(st);
  EXPECT_NE(ErrorLog().find("Upgrade data to version 4 error: "), std::string::npos);
}

// ---- version 6 ----

TEST_F(FixServiceTest, PhotoDataRepairMergesRepeatsFixesTheFixedIdentifierAndRechecksEveryPhoto) {
  // A photo held three times by alice (7, 9, 12) and once by bob.
  const std::string repeatedPath = Jpeg("repeated.jpg");
  const int64_t repeated = PhotoOf(repeatedPath).Id;
  // The ids are set by hand so that it is known which entry is the smallest and should stay.
  UserPhotoOf(kAlice, repeated, [](entity::UserPhoto& u) {
    u.Id = 7;
    u.Description = "beach";
  });
  UserPhotoOf(kAlice, repeated, [](entity::UserPhoto& u) {
    u.Id = 9;
    u.Description = "sunset";
  });
  // Repeats the text of entry 7 and is the only one marked as a favourite, so the merge has to
  // drop the one and carry over the other.
  UserPhotoOf(kAlice, repeated, [](entity::UserPhoto& u) {
    u.Id = 12;
    u.Description = "beach";
    u.IsCollect = 1;
  });
  const int64_t bobs = UserPhotoOf(kBob, repeated);
  // Tag 100 is on both 7 and 9, so moving the links to 7 would double it; the result must hold it
  // once.
  for (auto [up, tag] : {std::pair{7, 100}, {9, 100}, {9, 101}, {12, 102}}) {
    entity::UserPhotoTag link{.UserPhotoId = up, .TagId = tag};
    ASSERT_TRUE(hubdb::Insert(*photo_, link));
  }
  for (auto [up, album] : {std::pair{9, 50}, {12, 51}}) {
    entity::AlbumUserPhoto member{.AlbumId = album, .UserPhotoId = up, .Source = "user"};
    ASSERT_TRUE(hubdb::Insert(*photo_, member));
  }
  // A plain picture whose row carries the fixed identifier as a pair's
  // still, and its would-be video.
  const std::string vivoPath = Jpeg("vivo.jpg");
  const int64_t vivo = PhotoOf(vivoPath, [](entity::Photo& p) {
                         p.ContentIdentifier = std::string(image::kFixedMotionIdentifier);
                         p.MotionType = 5;
                       }).Id;
  // No user has this one. It counts as the third photo of the walk, but no message is expected for
  // it.
  const int64_t video = PhotoOf(Jpeg("vivo-video.jpg"), [](entity::Photo& p) { p.Category = "video"; }).Id;
  const int64_t vivoEntry = UserPhotoOf(kBob, vivo, [&](entity::UserPhoto& u) {
    u.IsLive = 5;
    u.LiveVideoId = video;
  });
  SeedDataVersion(4);

  ASSERT_TRUE(fix_->FixAllPhotoData());
  auto task = OnlyTask(kSystemUserId);
  ASSERT_TRUE(task);
  task->WaitForDone();

  EXPECT_EQ(task->Name, "数据修复");
  EXPECT_FALSE(task->Err());
  EXPECT_EQ(task->Total.load(), 3 + 1) << "three photos and one group";
  EXPECT_EQ(task->SuccessCount.load(), 4);
  EXPECT_EQ(Versions(), std::vector<int64_t>{4}) << "the upgrader stores 6";

  // 7 stays with everything 9 and 12 had; bob's entry is untouched.
  std::vector<int64_t> entries;
  hubdb::QueryRowsWithClient(*photo_, entries, "select id from user_photo where photo_id = ? order by id", repeated);
  EXPECT_EQ(entries, (std::vector<int64_t>{7, bobs}));
  auto kept = dao::UserPhotoDao.ListDetailByIds(std::vector<int64_t>{7}).at(0);
  // Descriptions are joined line by line in id order, and the second "beach" is left out.
  EXPECT_EQ(kept.Description, "beach\nsunset");
  EXPECT_EQ(kept.IsCollect, 1);
  std::vector<std::string> links;
  // Both link tables in one sorted list: "t7:100" is tag 100 on entry 7 and "a7:50" is album 50. A
  // link still on 9 or 12 would show with its old number.
  hubdb::QueryRowsWithClient(*photo_, links,
                             "select 't' || user_photo_id || ':' || tag_id from user_photo_tag union all "
                             "select 'a' || user_photo_id || ':' || album_id from album_user_photo order by 1");
  EXPECT_EQ(links, (std::vector<std::string>{"a7:50", "a7:51", "t7:100", "t7:101", "t7:102"}))
      << "the merged rows leave no links behind";

  // The fixed identifier is gone before the re-check: a plain picture keeps
  // type 2 and gets its file's modification time.
  entity::Photo fixed = Row(vivo);
  // Started as 5. Had the identifier still been there during the re-check, the picture could have
  // been taken for half of a pair again.
  EXPECT_EQ(fixed.MotionType, 2);
  EXPECT_EQ(fixed.ContentIdentifier, "");
  EXPECT_EQ(fixed.ModTime, ModSeconds(vivoPath));
  // The entry was live with type 5 and pointed to the would-be video; both are taken back, or it
  // would still offer a video.
  auto entry = dao::UserPhotoDao.SelectById(vivoEntry).value();
  EXPECT_EQ(entry.IsLive, 0);
  EXPECT_EQ(entry.LiveVideoId, 0);
  EXPECT_EQ(Row(repeated).ModTime, ModSeconds(repeatedPath));
  EXPECT_NE(InfoLog().find("Found 1 photos with VIVO identifier to fix"), std::string::npos);
  EXPECT_NE(InfoLog().find("Updated 1 user_photo records, reset is_live and live_video_id"), std::string::npos);

  // One updated message per user photo of each re-checked photo.
  EXPECT_EQ(ByUserPhoto(Updates(rec_->Settled())),
            ByUserPhoto({Updated(kAlice, repeated, 7), Updated(kBob, repeated, bobs), Updated(kBob, vivo, vivoEntry)}));
}

TEST_F(FixServiceTest, PhotoDataRepairWithoutTheFixedIdentifierSaysSo) {
  PhotoOf(Jpeg("a.jpg"));
  ASSERT_TRUE(fix_->FixAllPhotoData());
  OnlyTask(kSystemUserId)->WaitForDone();
  EXPECT_NE(InfoLog().find("No photos with VIVO identifier found"), std::string::npos);
}

// The early ends of the repair end its task with their error, so "数据修复"
// never stays unfinished in the panel.
TEST_F(FixServiceTest, AFailedIdentifierRepairEndsTheTaskWithItsError) {
  struct Case {
    const char* trigger;
    const char* log;
  };
  // The repair updates two tables, and each case lets one of them fail. The different log texts
  // tell which step gave up.
  for (const Case& c : {Case{"BEFORE UPDATE ON user_photo", "Failed to update user_photo is_live and live_video_id: "},
                        Case{"BEFORE UPDATE ON photo", "update photo type error: "}}) {
    SCOPED_TRACE(c.trigger);
    // Clears what the former round left behind, so that exactly one photo carries the identifier
    // again.
    Sql("DELETE FROM photo; DELETE FROM user_photo;");
    const int64_t id = PhotoOf(Jpeg("vivo.jpg"), [](entity::Photo& p) {
                         p.ContentIdentifier = std::string(image::kFixedMotionIdentifier);
                       }).Id;
    UserPhotoOf(kAlice, id, [](entity::UserPhoto& u) { u.IsLive = 5; });
    Sql(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ASSERT_TRUE(fix_->FixAllPhotoData());
    // The ended task of the first round is still in the list, so the newest one is taken and
    // OnlyTask can't be used.
    auto task = Tasks(kSystemUserId).back();
    task->WaitForDone();
    ASSERT_TRUE(task->Err());
    EXPECT_NE(task->Err()->Text().find("refused"), std::string::npos);
    EXPECT_EQ(task->SuccessCount.load(), 0) << "no photo was re-checked";
    EXPECT_NE(ErrorLog().find(c.log), std::string::npos);
    // Needed because the next round creates a trigger with the same name.
    Sql("DROP TRIGGER refuse");
  }
}

// ---- type re-checks ----

// The walk re-checks one photo at a time: a picture whose file now ends in
// a pair's marker is joined with its video, and the user keeps one entry.
TEST_F(FixServiceTest, APhotoWalkJoinsAMarkerPairIntoOneEntry) {
  const std::string id = "8F0A6E57-FIX-PAIR-0001";
  // Still and video end in the same identifier, and that alone ties them together. Their rows are
  // stored without it, so the pairing can only come from reading the files again.
  const std::string still = Write("pair.jpg", WithTail(exiftest::ReadBytes(work_.Jpeg("s.jpg")), id));
  const std::string movie = Write("pair.mp4", WithTail(exiftest::ReadBytes(work_.Mp4("m.mp4")), id));
  const int64_t stillId = PhotoOf(still).Id;
  const int64_t movieId = PhotoOf(movie, [&](entity::Photo& p) {
                            p.FileType = "mp4";
                            p.Category = "video";
                          }).Id;
  // The description is on the still's entry only; it must be there after the entries are joined.
  UserPhotoOf(kAlice, stillId, [](entity::UserPhoto& u) { u.Description = "pier"; });
  UserPhotoOf(kAlice, movieId);

  ASSERT_TRUE(fix_->FixAllPhotoData());
  OnlyTask(kSystemUserId)->WaitForDone();
  // Both photo rows stay and both carry the pair's type and identifier; only the user's entries
  // become one.
  for (int64_t p : {stillId, movieId}) {
    EXPECT_EQ(Row(p).MotionType, 5);
    EXPECT_EQ(Row(p).ContentIdentifier, id);
  }
  std::vector<std::string> entries;
  hubdb::QueryRowsWithClient(*photo_, entries,
                             "select photo_id || ':' || live_video_id || ':' || is_live || ':' || description "
                             "from user_photo where user_id = ?",
                             kAlice);
  // One text per entry: photo, video, live type, description. A second line would mean that the
  // video had kept its own entry.
  EXPECT_EQ(entries, (std::vector<std::string>{std::to_string(stillId) + ":" + std::to_string(movieId) + ":5:pier"}));
}

TEST_F(FixServiceTest, TypeRecheckOfAUserFollowsWhatTheFileIs) {
  const std::string tailId = "8F0A6E57-FIX-TAIL-0001";
  const std::string plain = Jpeg("plain.jpg");
  const std::string mp42 = Write("mp42.jpg", exiftest::ReadBytes(work_.JpegWithMp4("m.jpg", "mp42")));
  const std::string tail = Write("tail.jpg", WithTail(exiftest::ReadBytes(work_.Jpeg("t.jpg")), tailId));
  const std::string live = Livp("live.livp", "ID-LIVE-42");
  // Not a zip at all, so reading it fails and is logged. The next file opens as a zip but has no
  // video inside, which is skipped without that log line.
  const std::string broken = Write("broken.livp", "not a zip at all");
  const std::string notLive = Zip("notlive.livp", {{"a.jpg", work_.Jpeg("z.jpg")}});
  // Only a path; no file is written there, so its photo counts as missing.
  const std::string gone = std::string(kMedia) + "/gone.jpg";

  struct Case {
    std::string path;
    int64_t motionBefore, videoBefore;
    bool updated;  // the photo's columns were written
    int64_t motionType;
    std::string identifier;
    int64_t isLive, liveVideoId;
  };
  // The plain picture keeps type, identifier and video. An embedded video gives type 2 and clears
  // identifier and video link. The tail gives type 5, but no pair for want of a video. The livp
  // takes its identifier from inside and keeps video 77. The last two files leave their rows as
  // they were.
  const Case cases[] = {
      {plain, 3, 77, true, 3, "old-id", 1, 77},  // no motion: only the time changes
      {mp42, 0, 77, true, 2, "", 2, 0},
      {tail, 0, 0, true, 5, tailId, 1, 0},  // no video of alice's to pair with
      {live, 0, 77, true, 4, "ID-LIVE-42", 4, 77},
      {broken, 0, 77, false, 0, "old-id", 1, 77},
      {notLive, 0, 77, false, 0, "old-id", 1, 77},
  };
  std::map<std::string, std::pair<int64_t, int64_t>> ids;  // path -> photo, user photo
  for (const auto& c : cases) {
    // ModTime starts at 1, a value no test file has, so any write to the photo's columns can be
    // seen.
    int64_t p = PhotoOf(c.path, [&](entity::Photo& row) {
                  row.MotionType = c.motionBefore;
                  row.ContentIdentifier = "old-id";
                  row.ModTime = 1;
                }).Id;
    ids[c.path] = {p, UserPhotoOf(kAlice, p, [&](entity::UserPhoto& u) {
                     u.IsLive = 1;
                     u.LiveVideoId = c.videoBefore;
                   })};
  }
  const int64_t gonePhoto = PhotoOf(gone).Id;
  const int64_t goneEntry = UserPhotoOf(kAlice, gonePhoto);
  const int64_t bobsEntry = UserPhotoOf(kBob, PhotoOf(Jpeg("bobs.jpg"), [](entity::Photo& p) { p.ModTime = 1; }).Id);

  auto task = RecheckUser(kAlice);
  EXPECT_EQ(task->Name, "数据修复");
  EXPECT_FALSE(task->Err());
  // Six cases and the missing file; bob's photo isn't part of the run.
  EXPECT_EQ(task->Total.load(), 7);
  // Files that can't be read and the missing one are counted as well, so the run always reaches
  // its total.
  EXPECT_EQ(task->SuccessCount.load(), 7);

  std::vector<PhotoChangeMsg> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [photoId, entryId] = ids[c.path];
    entity::Photo row = Row(photoId);
    EXPECT_EQ(row.MotionType, c.motionType);
    EXPECT_EQ(row.ContentIdentifier, c.identifier);
    EXPECT_EQ(row.ModTime, c.updated ? ModSeconds(c.path) : 1);
    auto entry = dao::UserPhotoDao.SelectById(entryId).value();
    EXPECT_EQ(entry.IsLive, c.isLive);
    EXPECT_EQ(entry.LiveVideoId, c.liveVideoId);
    // Four of the six cases are updated, so four messages are expected, and none for the
    // unreadable files or the missing one.
    if (c.updated) want.push_back(Updated(kAlice, photoId, entryId));
  }

  // The missing file's rows are gone; bob's photo was not looked at.
  EXPECT_FALSE(dao::PhotoDao.SelectById(gonePhoto));
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(goneEntry));
  // The missing file is an error in the log, not one of the task, which ends without.
  EXPECT_NE(ErrorLog().find("check photo type error: "), std::string::npos);
  EXPECT_NE(ErrorLog().find("get livp exif err, file: " + broken), std::string::npos);
  EXPECT_EQ(ErrorLog().find("get livp exif err, file: " + notLive), std::string::npos);
  // Still the 1 it was stored with, although bob's file exists and would have given it a new time.
  EXPECT_EQ(Row(dao::UserPhotoDao.SelectById(bobsEntry)->PhotoId).ModTime, 1);

  EXPECT_EQ(ByUserPhoto(Updates(rec_->Settled())), ByUserPhoto(want))
      << "one message per user photo that was updated";
}

TEST_F(FixServiceTest, ARecheckRunsOncePerUserAndWalksPagesOf100) {
  const std::string bytes = exiftest::ReadBytes(Jpeg("seed.jpg"));
  std::vector<int64_t> entries;
  // With pages of 100 this takes two full pages and one of 5, so both page borders and a short
  // last page are walked.
  for (int i = 0; i < 205; ++i) {
    const int64_t p = PhotoOf(Write("p" + std::to_string(i) + ".jpg", bytes)).Id;
    entries.push_back(UserPhotoOf(kAlice, p));
  }
  UserPhotoOf(kBob, PhotoOf(Write("bob.jpg", bytes)).Id);

  common::UserTaskPtr first;
  {
    // The run waits for photo.db's connection held here, so it is still
    // unfinished when the second request comes.
    auto held = dao::BeginTx();
    ASSERT_TRUE(fix_->FixAllUserPhotoTypeByUserId(kAlice));
    first = Tasks(kAlice).back();
    // Refused while the first run is still waiting for the connection, so the answer can't depend
    // on how fast that run is.
    auto again = fix_->FixAllUserPhotoTypeByUserId(kAlice);
    ASSERT_FALSE(again);
    ASSERT_TRUE(again.error().Biz());
    EXPECT_EQ(again.error().Biz()->Code, 4028);
    EXPECT_EQ(again.error().Text(), "task is running");
    ASSERT_TRUE(fix_->FixAllUserPhotoTypeByUserId(kBob)) << "another user's run is no obstacle";
    EXPECT_FALSE(first->Done());
    // Nothing was written in this transaction; it only held the connection. It has to end before
    // the waits below, or neither run could finish.
    ASSERT_TRUE(dao::Rollback(held));
  }
  first->WaitForDone();
  Tasks(kBob).back()->WaitForDone();
  // The refused request must not leave a second task in the list.
  EXPECT_EQ(Tasks(kAlice).size(), 1u);
  EXPECT_EQ(first->Total.load(), 205);
  EXPECT_EQ(first->SuccessCount.load(), 205);
  EXPECT_FALSE(first->Err());

  std::vector<int64_t> told;
  for (const auto& m : Updates(rec_->Settled())) {
    // Bob's run sends messages too, and only alice's are compared.
    if (m.UserId == kAlice) told.push_back(m.UserPhotoId);
  }
  std::sort(told.begin(), told.end());
  // The entries were added with rising ids, so the sorted list must match them exactly: a photo
  // skipped or visited twice at a page border would show.
  EXPECT_EQ(told, entries);

  // Once finished, the user may ask again.
  EXPECT_TRUE(RecheckUser(kAlice));
}

}  // namespace
}  // namespace fix_service_test
