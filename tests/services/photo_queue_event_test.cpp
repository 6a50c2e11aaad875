// The persistent queue's item: what PushPhotoEvent stores and what
// DecodePhotoEvent makes of stored and foreign payloads.
#include <gtest/gtest.h>

#include "core/mq/consumer/photo_event.h"
#include "core/mq/events/events.h"
#include "core/mq/producer/producer.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "storage/storage_fixture.h"

namespace {

class PhotoQueueEventTest : public storagetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The path has to be set before Init opens the queue. It lies in the test's own directory, so
    // no rows come over from another test.
    hubconfig::SetForTest("infra.queue.dsn", Path("queue.db") + "?_journal_mode=WAL");
    events::Init();
  }
  std::vector<std::string> Payloads() {
    // Reads the file through a second connection, so the rows seen are those really stored.
    // Ordering by id gives the order of the pushes.
    auto db = hubdb::OpenSqlite("check", Path("queue.db"), {});
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(**db, rows, "select payload from messages order by id");
    return rows;
  }
};

TEST_F(PhotoQueueEventTest, PushStoresTheCompactObjectThatDecodesBack) {
  ASSERT_TRUE(producer::PushPhotoEvent(42));
  ASSERT_TRUE(producer::PushPhotoEvent(-7));
  EXPECT_EQ(Payloads(), (std::vector<std::string>{R"({"photoId":42})", R"({"photoId":-7})"}));
  // Messages are expected in the order they were pushed, 42 and then -7. The receive gives up
  // after 5 s, so a lost message fails the test and does not hang it.
  for (int64_t want : {42, -7}) {
    auto msg = events::Queue()->GetQueue().ReceiveFor(std::chrono::seconds(5));
    ASSERT_TRUE(msg);
    auto ev = consumer::DecodePhotoEvent(*msg);
    ASSERT_TRUE(ev) << ev.error().Text();
    EXPECT_EQ(ev->PhotoId, want);
  }
}

TEST_F(PhotoQueueEventTest, PushAfterCloseKeepsTheRowForTheNextOpen) {
  ASSERT_TRUE(events::Queue()->Close());
  // Storing does not depend on the open reader: the push succeeds and its row is in the file.
  ASSERT_TRUE(producer::PushPhotoEvent(5));
  EXPECT_EQ(Payloads(), (std::vector<std::string>{R"({"photoId":5})"}));
}

TEST(DecodePhotoEvent, PayloadTable) {
  // A missing or null photoId, and a payload of null, decode to 0. Both int64 limits pass and one
  // above the maximum is refused. 1e3 is refused although its value is whole.
  struct Case {
    const char* payload;
    bool ok;
    int64_t id;
  } cases[] = {
      {R"({"photoId":42})", true, 42},
      {R"({})", true, 0},
      {R"({"photoId":null})", true, 0},
      {R"({"other":"x","photoId":9,"more":[1,2]})", true, 9},
      {R"({"photoId":9223372036854775807})", true, INT64_MAX},
      {R"({"photoId":-9223372036854775808})", true, INT64_MIN},
      {R"( {"photoId" : 3} )", true, 3},
      {"null", true, 0},
      {"x", false, 0},
      {"", false, 0},
      {R"({"photoId":42)", false, 0},
      {R"({"photoId":"42"})", false, 0},
      {R"({"photoId":4.5})", false, 0},
      {R"({"photoId":1e3})", false, 0},
      {R"({"photoId":9223372036854775808})", false, 0},
      {R"({"photoId":18446744073709551616})", false, 0},
      {R"({"photoId":true})", false, 0},
      {R"([{"photoId":1}])", false, 0},
      {"42", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ruvo_queue::Message msg;
    msg.Payload = c.payload;
    auto ev = consumer::DecodePhotoEvent(msg);
    if (!ev) {
      EXPECT_FALSE(c.ok) << ev.error().Text();
      // A refused payload has no event to compare, so the row ends here.
      continue;
    }
    EXPECT_TRUE(c.ok) << "decoded to " << ev->PhotoId;
    EXPECT_EQ(ev->PhotoId, c.id);
  }
}

}  // namespace
