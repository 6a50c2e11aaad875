// Face boxes turned with their photo, on a real photo.db, and the
// face-recognition and smart-recognition task stores' running state.
#include "core/service/face_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/model/bo/user_task.h"
#include "core/service/ai_smart_rec_service.h"
#include "core/storage/dao/face.h"
#include "hubdb/common.h"
#include "hublog/file_logger.h"
#include "storage/storage_fixture.h"

namespace {

// A box is x1,y1,x2,y2 as fractions of the picture. A 90 turn maps it to y1, 1-x2, y2, 1-x1:
// 0.1,0.2,0.3,0.4 gives 0.2, 1-0.3, 0.4, 1-0.1. A 180 turn gives 1-x2, 1-y2, 1-x1, 1-y1. Whole
// circles in a positive angle drop out, so 450 acts as 90.
TEST(RotateRelativeBox, BoxCases) {
  struct Case {
    const char* box;
    int64_t angle;
    // nullopt when fewer than four numbers can be read. Skipped parts explain it: in the list with
    // blanks the first number alone is readable, and with 1e40 or nan three remain.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"0.1,0.2,0.3,0.4", 90, "0.2,0.7,0.4,0.9"},
      {"0.1,0.2,0.3,0.4", 180, "0.7,0.6,0.9,0.8"},
      {"0.1,0.2,0.3,0.4", 450, "0.2,0.7,0.4,0.9"},  // turned once
      {"0.1,0.2,0.3,0.4", 360, "0.1,0.2,0.3,0.4"},
      {"0.1,0.2,0.3,0.4", 0, "0.1,0.2,0.3,0.4"},
      {"0.1,0.2,0.3,0.4", -90, "0.1,0.2,0.3,0.4"},  // a negative angle turns nothing
      {"0.1,0.2,0.3,0.4", -450, "0.1,0.2,0.3,0.4"},
      {"0.1,0.2,0.3,0.4", 89, "0.1,0.2,0.3,0.4"},  // below a quarter turn
      {"[0.1,0.2,0.3,0.4]", 90, "0.2,0.7,0.4,0.9"},
      {"[[0.1,0.2,0.3,0.4]]", 90, "0.2,0.7,0.4,0.9"},
      {"0.1,0.2,0.3,0.4,0.5", 90, "0.2,0.7,0.4,0.9"},  // only four count
      {"0.1,x,0.2,,0.3,0.4", 90, "0.2,0.7,0.4,0.9"},   // unreadable parts skipped
      {"1e-1,2e-1,3e-1,4e-1", 0, "0.1,0.2,0.3,0.4"},
      {"0.00001,0.2,0.3,0.4", 0, "0.00001,0.2,0.3,0.4"},  // written without exponent
      {"1.25,-0.5,0.3,0.4", 0, "1,0,0.3,0.4"},             // clamped to 0..1
      {"0.1,0.2,1.5,0.4", 90, "0.2,0,0.4,0.9"},
      {"-0,0,1,1", 0, "0,0,1,1"},
      {"0.1,0.2,0.3", 90, std::nullopt},
      {"0.1, 0.2, 0.3, 0.4", 90, std::nullopt},  // a blank is no number
      {"0.1,0.2,0.3,1e40", 90, std::nullopt},    // beyond a 32-bit float
      {"0.1,0.2,0.3,nan", 90, std::nullopt},
      {"[]", 90, std::nullopt},
      {"", 90, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::RotateRelativeBox(c.box, c.angle), c.want) << c.box << " by " << c.angle;
  }
}

class RotateFaceTest : public storagetest::LibraryTest {
 protected:
  // Stores one face and returns the id that BatchCreateFace writes back into the entity. Bbox is
  // the same for each face, so the tests can see that a turn leaves it alone.
  int64_t AddFace(int64_t userPhotoId, const std::string& relative, int64_t personId = 0) {
    std::vector<entity::Face> faces(1);
    faces[0].UserPhotoId = userPhotoId;
    faces[0].UserId = 1;
    faces[0].Bbox = "10,20,30,40";
    faces[0].RelativeBbox = relative;
    faces[0].PersonId = personId;
    EXPECT_TRUE(dao::faceDao.BatchCreateFace(faces));
    return faces[0].Id;
  }
  // A missing row gives an empty string, which equals none of the expected texts.
  std::string Row(int64_t faceId) {
    std::vector<std::string> out;
    hubdb::QueryRowsWithClient(hubdb::Client(*photo_), out,
                               "SELECT user_photo_id || '|' || bbox || '|' || relative_bbox || '|' || person_id "
                               "FROM face WHERE id = ?",
                               faceId);
    return out.empty() ? "" : out[0];
  }
};

TEST_F(RotateFaceTest, EveryFaceOfThePhotoTurnsAndNothingElseChanges) {
  const int64_t a = AddFace(5, "0.1,0.2,0.3,0.4", 3);
  const int64_t b = AddFace(5, "[0.5,0.5,0.75,1]");
  // Too few numbers to turn: the row has to keep its text and the call still has to succeed.
  const int64_t unreadable = AddFace(5, "0.1,0.2");
  const int64_t other = AddFace(6, "0.1,0.2,0.3,0.4");
  ASSERT_TRUE(service::FaceService::Instance().RotateFace(5, 90));
  EXPECT_EQ(Row(a), "5|10,20,30,40|0.2,0.7,0.4,0.9|3");
  // 0.5,0.5,0.75,1 turns into 0.5, 1-0.75, 1, 1-0.5, and the brackets of the stored text are gone.
  EXPECT_EQ(Row(b), "5|10,20,30,40|0.5,0.25,1,0.5|0");
  EXPECT_EQ(Row(unreadable), "5|10,20,30,40|0.1,0.2|0");
  EXPECT_EQ(Row(other), "6|10,20,30,40|0.1,0.2,0.3,0.4|0");
  std::vector<int64_t> count;
  hubdb::QueryRowsWithClient(hubdb::Client(*photo_), count, "SELECT count(*) FROM face");
  // Guards against a save that inserts turned copies instead of updating the rows in place.
  EXPECT_EQ(count, std::vector<int64_t>{4});
}

TEST_F(RotateFaceTest, APhotoWithoutFacesIsNoError) {
  EXPECT_TRUE(service::FaceService::Instance().RotateFace(77, 90));
}

TEST_F(RotateFaceTest, AFailedSaveIsLoggedReturnedAndChangesNoFace) {
  const int64_t a = AddFace(5, "0.1,0.2,0.3,0.4");
  const int64_t b = AddFace(5, "0.1,0.2,0.3,0.4");
  // The trigger refuses face b alone. In SQLite, ABORT undoes what the current statement has
  // changed, so if face a was already turned by the same statement, it gets its old box back.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
      "CREATE TRIGGER no_turns BEFORE UPDATE ON face WHEN NEW.id = " + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'boxes refused'); END"));
  auto st = service::FaceService::Instance().RotateFace(5, 90);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("boxes refused"), std::string::npos) << st.error().Text();
  // One statement for the photo's faces: none of them turned.
  EXPECT_EQ(Row(a), "5|10,20,30,40|0.1,0.2,0.3,0.4|0");
  // Pending log lines have to be written out before the error log is read.
  hublog::WaitIdleForTest();
  EXPECT_NE(ErrorLog().find("BatchUpdateFacesBBox error: "), std::string::npos) << ErrorLog();
}

TEST_F(RotateFaceTest, AFailedListingIsReturned) {
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DROP TABLE face"));
  EXPECT_FALSE(service::FaceService::Instance().RotateFace(5, 90));
}

// A store's HasRunning follows its unfinished tasks, whichever user has them.
TEST(RecognitionTasks, RunningWhileAnyTaskIsUnfinished) {
  // Both smart-recognition rows use the same HasRunning, so each of its two stores has to turn it
  // on by itself.
  struct Store {
    const char* name;
    std::shared_ptr<common::UserTaskMemoryStorager> tasks;
    bool (*running)();
  };
  const Store stores[] = {
      {"face-rec", service::FaceService::Instance().TaskStorager(),
       [] { return service::FaceService::Instance().HasRunning(); }},
      {"smart-rec", service::AISmartRecService::Instance().PhotoTasks(),
       [] { return service::AISmartRecService::Instance().HasRunning(); }},
      {"smart-rec-video", service::AISmartRecService::Instance().VideoTasks(),
       [] { return service::AISmartRecService::Instance().HasRunning(); }},
  };
  for (const Store& s : stores) {
    SCOPED_TRACE(s.name);
    // The services are singletons that outlive each row, so an unfinished task left by a previous
    // row or test would show here; that is why the loop deletes its tasks at the end.
    ASSERT_FALSE(s.running());
    auto done = bo::NewUserTask("done", true);
    done->UpgradeAsDone();
    s.tasks->Add(1, done);
    EXPECT_FALSE(s.running());
    auto open = bo::NewUserTask("open", true);
    s.tasks->Add(2, open);
    EXPECT_TRUE(s.running());
    // Cancelling counts as finished, just as done does.
    open->UpgradeAsCancel();
    EXPECT_FALSE(s.running());
    ASSERT_TRUE(s.tasks->Delete(1, done->Id));
    ASSERT_TRUE(s.tasks->Delete(2, open->Id));
  }
}

}  // namespace
