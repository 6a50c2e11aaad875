/*
 * Runs the SQLite-backed queue through push, receive, acknowledge, close and reopen, and checks
 * both what the consumer gets and what stays in the messages table. A pushed payload becomes a row
 * and is handed out through GetQueue; its status reads 1 once delivered, and acknowledging it
 * removes the row. Table changes can lag behind the calls, so row checks mostly poll. Reopening
 * the same file must bring back whatever was never acknowledged.
 */
#include "ruvo-queue/queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "storage_fixture.h"

namespace {

using ruvo_queue::SqliteQueue;
using namespace std::chrono_literals;

class Queue : public storagetest::TempDirTest {
 protected:
  std::unique_ptr<SqliteQueue> Open() {
    auto q = SqliteQueue::NewQueue(Path("queue.db") + "?_journal_mode=WAL", 0);
    EXPECT_TRUE(q) << q.error().Text();
    EXPECT_TRUE((*q)->Initialize());
    return std::move(*q);
  }
  // Rows of messages as "id:status".
  std::vector<std::string> Rows() {
    // A second connection to the same file, so only what the queue has committed shows up here.
    auto db = hubdb::OpenSqlite("check", Path("queue.db"), {});
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(**db, rows, "select id || ':' || status from messages order by id");
    return rows;
  }
  // Waits (bounded) until `pred` holds; the queue's passes run on their own thread.
  template <class P>
  static bool Eventually(P pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // After about 5 s of polling (1000 sleeps of 5 ms), one last look covers a change made during
    // the final sleep.
    return pred();
  }
};

TEST_F(Queue, AcknowledgedMessagesLeaveNoRows) {
  auto q = Open();
  for (const char* p : {"{\"photoId\":1}", "{\"photoId\":2}", "{\"photoId\":3}"}) ASSERT_TRUE(q->Push(p));
  for (const char* want : {"{\"photoId\":1}", "{\"photoId\":2}", "{\"photoId\":3}"}) {
    auto m = q->GetQueue().ReceiveFor(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Payload, want);
    ASSERT_TRUE(q->Acknowledge(m->ID));
  }
  EXPECT_TRUE(q->Acknowledge(987654));  // unknown id: nothing to delete
  EXPECT_TRUE(Eventually([&] { return Rows().empty(); }));
}

TEST_F(Queue, TwentyFiveWaitInPushOrderAllMarkedDelivered) {
  auto q = Open();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(q->Push(std::to_string(i)));
  // all_of is also true for no rows, so the size check here and the row count below are both
  // needed. Nothing is received until all 25 are marked.
  ASSERT_TRUE(Eventually([&] {
    auto rows = Rows();
    return q->GetQueue().Size() == 25 &&
           std::all_of(rows.begin(), rows.end(), [](const std::string& r) { return r.ends_with(":1"); });
  }));
  EXPECT_EQ(Rows().size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(q->GetQueue().ReceiveFor(1s)->Payload, std::to_string(i));
}

TEST_F(Queue, UnacknowledgedMessageComesBackFirstAfterReopen) {
  int64_t id = 0;
  {
    auto q = Open();
    ASSERT_TRUE(q->Push("first"));
    auto m = q->GetQueue().ReceiveFor(5s);
    ASSERT_TRUE(m);
    id = m->ID;
    // Status 1 must be on disk before the queue goes out of scope; otherwise the reopen would only
    // prove that an undelivered row comes back.
    ASSERT_TRUE(Eventually([&] { return Rows() == std::vector<std::string>{std::to_string(id) + ":1"}; }));
  }
  auto q = Open();
  ASSERT_TRUE(q->Push("second"));
  auto m = q->GetQueue().ReceiveFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, id);
  EXPECT_EQ(m->Payload, "first");
  EXPECT_EQ(q->GetQueue().ReceiveFor(5s)->Payload, "second");
}

TEST_F(Queue, PushAfterCloseKeepsTheRowForTheNextOpen) {
  {
    auto q = Open();
    ASSERT_TRUE(q->Close());
    EXPECT_TRUE(q->Push("late"));
    EXPECT_EQ(q->GetQueue().Receive(), nullptr);  // closed and empty: the consumer's loop ends
  }
  auto q = Open();
  ASSERT_TRUE(q->Push("next"));
  EXPECT_EQ(q->GetQueue().ReceiveFor(5s)->Payload, "late");
  EXPECT_EQ(q->GetQueue().ReceiveFor(5s)->Payload, "next");
}

TEST_F(Queue, DeliveredButKilledBeforeAcknowledgementIsDeliveredAgain) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit so that it never runs the parent's test teardown. If a step
  // fails, its pipe end closes and the parent's read returns 0 instead of 1.
  if (pid == 0) {
    close(ready[0]);
    auto q = SqliteQueue::NewQueue(Path("queue.db"), 0);
    if (!q || !(*q)->Initialize() || !(*q)->Push("crash")) _exit(3);
    auto m = (*q)->GetQueue().ReceiveFor(5s);
    if (!m || !Eventually([&] { return Rows() == std::vector<std::string>{std::to_string(m->ID) + ":1"}; })) _exit(4);
    (void)!write(ready[1], "r", 1);
    // Keeps the queue open until SIGKILL arrives, so no destructor or Close gets to tidy up.
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto q = Open();
  auto m = q->GetQueue().ReceiveFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, "crash");
  ASSERT_TRUE(q->Acknowledge(m->ID));
  EXPECT_TRUE(Eventually([&] { return Rows().empty(); }));
}

TEST_F(Queue, EmptyDsnIsASharedMemoryDatabase) {
  auto q = SqliteQueue::NewQueue("", 2);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Initialize());
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE((*q)->Push(p));
  for (const char* p : {"a", "b", "c"}) EXPECT_EQ((*q)->GetQueue().ReceiveFor(5s)->Payload, p);
}

}  // namespace
