// The nightly purge of the recycle bin against photo.db and files on the
// test's private /vol1, on a frozen clock in a fixed zone: what the cutoff
// takes, what the system removal takes with it, its pages and its retries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/service/recycle_bin_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "hubtime/clock.h"
#include "services/photo_fixture.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;

// Local wall time (Asia/Shanghai, UTC+8) as Unix seconds.
int64_t Local(sys_days day, std::chrono::seconds sinceMidnight) {
  return std::chrono::duration_cast<std::chrono::seconds>((day - 8h + sinceMidnight).time_since_epoch()).count();
}

const sys_days kToday = sys_days{std::chrono::year(2024) / 3 / 31};
// Local midnight of the day 30 days before kToday.
const int64_t kCutoff = Local(sys_days{std::chrono::year(2024) / 3 / 1}, 0s);

class RecycleBinPurge : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    Sql("INSERT INTO user (id, nas_uid) VALUES (1, 1000), (2, 1001);");
    hubtime::SetNowForTest(std::chrono::system_clock::from_time_t(Local(kToday, 1h)));
  }
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    PhotoLifecycleTest::TearDown();
  }
  // An entry of `userId` for user photo `userPhotoId` deleted at `deleteAt`.
  void Binned(int64_t userId, int64_t userPhotoId, int64_t photoId, int64_t liveVideoId, int64_t deleteAt) const {
    Sql("INSERT INTO recycle_bin (user_id, user_photo_id, photo_id, live_video_id, delete_at) VALUES (" +
        std::to_string(userId) + ", " + std::to_string(userPhotoId) + ", " + std::to_string(photoId) + ", " +
        std::to_string(liveVideoId) + ", " + std::to_string(deleteAt) + ");");
  }
  entity::Photo File(const std::string& path, const std::string& category = "photo") {
    Put(path, "bytes");
    return InsertPhoto(path, category, "", 0);
  }
  bool Entry(int64_t userPhotoId) const {
    return Int("SELECT count(*) FROM recycle_bin WHERE user_photo_id = " + std::to_string(userPhotoId)) == 1;
  }
  bool Exists(const entity::Photo& p) const { return dao::PhotoDao.SelectById(p.Id).has_value(); }
  size_t Occurrences(const std::string& log, const std::string& text) const {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  testproc::ScopedTimeZone zone_{"Asia/Shanghai"};
};

// The cutoff is local midnight 30 days back: an entry of 23:00 the day
// before it goes, one of 23:00 on that day waits for tomorrow's run. What
// goes takes its photo, its live video, every user's user photos of them
// and the files with it.
TEST_F(RecycleBinPurge, EntriesAtOrBeforeTheCutoffGoWithTheirPhotosAndFiles) {
  struct Case {
    const char* name;
    int64_t deleteAt;
    bool purged;
  } cases[] = {
      {"the evening before the cutoff", kCutoff - 3600, true},
      {"exactly at the cutoff", kCutoff, true},
      {"a second after it", kCutoff + 1, false},
      {"30 days ago at 23:00", Local(sys_days{std::chrono::year(2024) / 3 / 1}, 23h), false},
      {"yesterday", Local(kToday, -1h), false},
  };
  struct Seeded {
    entity::Photo still, video;
    entity::UserPhoto othersCopy;
  };
  std::vector<Seeded> seeded;
  int64_t userPhotoId = 100;
  for (const Case& c : cases) {
    const std::string base = "/vol1/1000/Photos/" + std::to_string(userPhotoId);
    Seeded s{File(base + ".heic"), File(base + ".mov", "video"), {}};
    // Another user still shows the photo; the system removal takes that too.
    s.othersCopy = NewEntry(2, s.still.Id);
    Binned(1, ++userPhotoId, s.still.Id, s.video.Id, c.deleteAt);
    seeded.push_back(s);
  }

  service::recycleBin.CleanUpTask();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Seeded& s = seeded[i];
    EXPECT_EQ(Entry(101 + static_cast<int64_t>(i)), !c.purged) << c.name;
    EXPECT_EQ(Exists(s.still), !c.purged) << c.name;
    EXPECT_EQ(Exists(s.video), !c.purged) << c.name;
    EXPECT_EQ(fs::exists(s.still.FilePath), !c.purged) << c.name;
    EXPECT_EQ(fs::exists(s.video.FilePath), !c.purged) << c.name;
    EXPECT_EQ(dao::UserPhotoDao.SelectById(s.othersCopy.Id).has_value(), !c.purged) << c.name;
  }
  EXPECT_NE(InfoLog().find("RecycleBin CleanUpTask user:1, start:0, limit:1000, upIds:[102 101]"), std::string::npos)
      << InfoLog();
  EXPECT_NE(InfoLog().find("RecycleBin CleanUpTask user:2, start:0, limit:1000, upIds:[]"), std::string::npos)
      << "every user is visited";
}

TEST_F(RecycleBinPurge, LargeBinsGoInPagesOfAThousand) {
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO recycle_bin (user_id, user_photo_id, photo_id, delete_at) "
      "SELECT 1, 10000 + i, 50000 + i, " + std::to_string(kCutoff - 86400) + " - i FROM n;");
  Binned(2, 7, 7007, 0, kCutoff - 60);
  Binned(2, 8, 7008, 0, kCutoff + 60);

  service::recycleBin.CleanUpTask();
  EXPECT_EQ(Int("SELECT count(*) FROM recycle_bin WHERE user_id = 1"), 0);
  EXPECT_FALSE(Entry(7));
  EXPECT_TRUE(Entry(8));
  const std::string log = InfoLog();
  EXPECT_EQ(Occurrences(log, "RecycleBin CleanUpTask user:1, start:0, limit:1000, upIds:["), 3u) << log;
  // Newest first: the first page begins with the latest deletion.
  EXPECT_NE(log.find("user:1, start:0, limit:1000, upIds:[10001 10002 "), std::string::npos);
  EXPECT_NE(log.find(" 12499 12500]"), std::string::npos) << "the last page ends with the oldest";
}

// A page whose removal keeps failing is tried three times, then the purge
// goes on with the next user.
TEST_F(RecycleBinPurge, AFailingPageIsRetriedThenTheNextUserGoesOn) {
  Binned(1, 5, 5005, 0, kCutoff - 60);
  Binned(2, 6, 6006, 0, kCutoff - 60);
  Sql("CREATE TRIGGER held BEFORE DELETE ON recycle_bin WHEN old.user_id = 1 BEGIN SELECT RAISE(ABORT, 'held'); END;");

  service::recycleBin.CleanUpTask();
  EXPECT_TRUE(Entry(5));
  EXPECT_FALSE(Entry(6));
  const std::string errors = ErrorLog();
  EXPECT_EQ(Occurrences(errors, "SystemRemove DeleteByUserPhotoIds err:"), 3u) << errors;
  EXPECT_EQ(Occurrences(errors, "SystemRemove err:"), 3u) << errors;
  EXPECT_NE(errors.find("held"), std::string::npos);

  Sql("DROP TRIGGER held;");
  service::recycleBin.CleanUpTask();
  EXPECT_FALSE(Entry(5)) << "the next night takes it";
}

TEST_F(RecycleBinPurge, SystemRemoveIgnoresIdsWithoutEntries) {
  const entity::Photo kept = File("/vol1/1000/Photos/kept.heic");
  EXPECT_TRUE(service::recycleBin.SystemRemove(std::vector<int64_t>{9999}));
  EXPECT_TRUE(service::recycleBin.SystemRemove(std::vector<int64_t>{}));
  EXPECT_TRUE(Exists(kept));
  EXPECT_TRUE(fs::exists(kept.FilePath));
}

}  // namespace
