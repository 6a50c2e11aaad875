// The task panel through its real routes: test jobs register their stores
// under the real task-type keys, start tasks for alice, bob or the system,
// and end them when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/common/user_task_storager.h"
#include "core/service/task_panel_service.h"
#include "core/web/controller/controller.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "hubmodel/bizerror/bizerror.h"
#include "storage/photo_seed.h"
#include "web/web_fixture.h"

namespace task_panel_test {
namespace {

using nlohmann::json;
using service::kSystemUserId;
using service::TaskPanelService;
using testproc::BusSim;

constexpr const char* kAlice = BusSim::kAliceToken;
constexpr const char* kBob = BusSim::kBobToken;
// The tests that build queries by hand spell two of these keys out as "folder-scan" and
// "face-rec".
const std::string kFolderScan(common::kTaskTypeFolderScan);
const std::string kFaceRec(common::kTaskTypeFaceRec);
const std::string kFixData(common::kTaskTypeFixData);

// One job kind: its store is registered with the panel under `key`. Its
// retryable tasks start a new task of the same owner when retried.
class TestJob {
 public:
  // The panel and the job share one store. Tasks started after registration are listed at once,
  // and Count() and Tasks() see what the panel deleted.
  explicit TestJob(std::string_view key) : store_(common::NewUserTaskMemoryStorager()) {
    TaskPanelService::Instance().registerTaskSrv(key, store_);
  }

  // Without `retryable` the task gets an empty retry function, and that is what makes the panel
  // refuse a retry.
  common::UserTaskPtr Start(int64_t owner, bool cancellable = false, bool retryable = false) {
    bo::UserTask::RetryFunc retry;
    if (retryable) {
      // Captures this job by pointer, so the TestJob must outlive every retry made through the
      // panel. The new task is again retryable but not cancellable, whatever the old one was.
      retry = [this, owner]() -> hubmodel::Status {
        ++retries;
        Start(owner, false, true);
        return {};
      };
    }
    auto task = bo::NewUserTask("job", cancellable, std::move(retry));
    store_->Add(owner, task);
    return task;
  }
  common::UserTaskPtr Finished(int64_t owner, bool retryable = false) {
    auto task = Start(owner, false, retryable);
    task->UpgradeAsDone();
    return task;
  }
  // Counts finished and running tasks alike, but only those stored under this owner. System tasks
  // need kSystemUserId.
  size_t Count(int64_t owner) const { return store_->List(owner)->size(); }
  std::vector<common::UserTaskPtr> Tasks(int64_t owner) const { return *store_->List(owner); }

  // Atomic because a retry runs while a request is being served and the test thread reads the
  // count.
  std::atomic<int> retries{0};

 private:
  std::shared_ptr<common::UserTaskMemoryStorager> store_;
};

// The worker of a cancellable task: waits for the cancellation, then for
// Release(), then ends the task as cancelled. Destroying it cancels and
// releases, so a failing test does not hang.
class CancellableWorker {
 public:
  explicit CancellableWorker(common::UserTaskPtr task)
      : task_(std::move(task)), thread_([this] {
          {
            std::unique_lock lock(mu_);
            std::condition_variable_any cv;
            // The predicate is never true and nobody notifies, so only a stop request on the
            // task's Ctx ends the wait. The overload taking a stop token exists only on
            // condition_variable_any, and a local one is enough.
            cv.wait(lock, task_->Ctx, [] { return false; });
          }
          // Reported before waiting for the release, which gives the test a window where the
          // cancellation has arrived but the task has not ended.
          stopRequested_.count_down();
          release_.wait();
          // Ending with ErrManualCancel is what makes the task both done and canceled, and so lets
          // the waiting cancel request answer.
          task_->HandleError(std::optional<hubmodel::Error>(bo::ErrManualCancel));
        }) {}
  // The order matters: the thread first waits for the stop request and then for the release, so
  // joining before both were given would block forever.
  ~CancellableWorker() {
    task_->CancelFunc();
    Release();
    thread_.join();
  }
  void WaitForStopRequest() { stopRequested_.wait(); }
  void Release() {
    // A test and the destructor may both call this. The latch starts at 1 and must not be counted
    // below zero, so only the first call counts it down.
    if (!released_.exchange(true)) release_.count_down();
  }

 private:
  common::UserTaskPtr task_;
  std::mutex mu_;
  std::latch stopRequested_{1};
  std::latch release_{1};
  std::atomic<bool> released_{false};
  // Declared last because members are initialised in this order: the thread uses the mutex and
  // both latches as soon as it starts.
  std::thread thread_;
};

// Each test registers TestJob stores with the panel, puts tasks into them under an owner id and
// drives the panel by signed HTTP requests. The job side (Count(), Tasks(), the task objects) then
// confirms what an answer claims. Tokens say who asks and local ids say who owns, so SetUp() looks
// up the ids behind both tokens. The panel is one instance for the whole process and is reset
// before and after each test, so that stores of an earlier test do not appear in the lists.
class TaskPanelRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    TaskPanelService::Instance().ResetForTest();
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    // Has to be registered before Serve(), while LocalId() can only be used after it.
    engine_.GET("/test/whoami", web::ChainHandlers(web::Chain::TS), [](hubweb::Context& ctx) {
      ctx.String(200, std::to_string(controller::GetUserId(ctx)));
    });
    Serve(engine_);
    alice_ = LocalId(kAlice);
    bob_ = LocalId(kBob);
  }
  void TearDown() override {
    WebTest::TearDown();
    TaskPanelService::Instance().ResetForTest();
  }

  // The local user id the access-token check gives a token's user (the
  // process caches it across tests, so it is asked of the check itself).
  int64_t LocalId(const char* token) {
    auto r = Signed("GET", "/test/whoami", token);
    EXPECT_EQ(r.status, 200);
    return std::stoll(r.body);
  }

  // The route may carry its query string along, as Detail() and the "fail" requests do.
  static std::string Target(std::string_view route) { return "/p/api/v1/task-panel/" + std::string(route); }

  json Envelope(const webtest::Response& r) {
    // The panel reports its refusals in the envelope's code, so the HTTP status is 200 for them as
    // well.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Get(std::string_view routeAndQuery, const char* token = kAlice) {
    return Envelope(Signed("GET", Target(routeAndQuery), token));
  }
  json Post(std::string_view route, const std::string& body, const char* token = kAlice,
            std::string contentType = "application/json") {
    return Envelope(Signed("POST", Target(route), token, body, {{"Content-Type", std::move(contentType)}}));
  }
  // The type of the third argument picks the overload. A std::string id comes here, while a const
  // char* is taken as the token of the overload above: Post("clear-done", "", kBob) sends an empty
  // body as bob, not a task id.
  json Post(std::string_view route, std::string_view type, std::string_view id, const char* token = kAlice) {
    return Post(route, json{{"taskType", type}, {"taskId", id}}.dump(), token);
  }
  // The values go into the query unescaped, so they must not contain characters with a meaning in
  // a URL.
  json Detail(std::string_view type, std::string_view id, const char* token = kAlice) {
    return Get("detail?taskType=" + std::string(type) + "&taskId=" + std::string(id), token);
  }
  // Keeps the order of the answer, so comparing with a vector checks the sorting as well as the
  // content.
  std::vector<std::string> ListedIds(const char* token = kAlice) {
    json r = Get("list", token);
    std::vector<std::string> ids;
    for (const auto& t : r["data"]["list"]) ids.push_back(t["id"]);
    return ids;
  }

  static json Ok() { return json{{"code", 0}, {"msg", ""}, {"data", nullptr}}; }
  static json Err(int code, std::string_view msg) { return json{{"code", code}, {"msg", msg}, {"data", nullptr}}; }

  hubweb::Engine engine_;
  int64_t alice_ = 0;
  int64_t bob_ = 0;
};

TEST_F(TaskPanelRoutes, ListShowsUnfinishedTasksFirstAndSystemTasksToEveryone) {
  EXPECT_EQ(Get("list"), (json{{"code", 0}, {"msg", ""}, {"data", {{"list", json::array()}}}}));

  TestJob scans(kFolderScan);
  TestJob repairs(kFixData);
  // Started first and yet expected third: the unfinished tasks of both stores come before the
  // finished ones. Bob's task is missing from alice's list, and hers from his.
  auto aliceDone = scans.Finished(alice_);
  auto aliceRunning = scans.Start(alice_, true);
  auto system = scans.Finished(kSystemUserId);
  auto bobs = scans.Start(bob_);
  auto repair = repairs.Start(alice_);

  EXPECT_EQ(ListedIds(), (std::vector<std::string>{aliceRunning->Id, repair->Id, aliceDone->Id, system->Id}));
  EXPECT_EQ(ListedIds(kBob), (std::vector<std::string>{bobs->Id, system->Id}));

  // The whole view of a running task, keys in their documented order.
  aliceRunning->Total = 10;
  aliceRunning->SuccessCount = 3;
  aliceRunning->UpgradeState("scanning");
  auto r = Signed("GET", Target("list"), kAlice);
  // Index 0 is aliceRunning, as the list above has shown.
  json first = json::parse(r.body)["data"]["list"][0];
  // The creation time differs in each run, so only its length is checked and the key is removed
  // before the exact comparison.
  EXPECT_EQ(first["createdAt"].get<std::string>().size(), 19u);
  first.erase("createdAt");
  EXPECT_EQ(first, (json{{"id", aliceRunning->Id}, {"type", "folder-scan"}, {"name", "job"}, {"state", "scanning"},
                         {"total", 10}, {"successCount", 3}, {"failCount", 0}, {"done", false},
                         {"canceled", false}, {"canceledCount", 0}, {"errCode", 0}, {"errMsg", ""},
                         {"cancellable", true}, {"retryable", false}, {"doneAt", ""}}));
  // Comparing json objects ignores the order of keys, so the order is checked on the raw body. The
  // text stops before the creation time, which can't be predicted.
  const std::string order = R"({"id":")" + aliceRunning->Id +
                            R"(","type":"folder-scan","name":"job","state":"scanning","total":10,"successCount":3,)"
                            R"("failCount":0,"done":false,"canceled":false,"canceledCount":0,"errCode":0,"errMsg":"",)"
                            R"("cancellable":true,"retryable":false,"createdAt":")";
  EXPECT_NE(r.body.find(order), std::string::npos) << r.body;
}

TEST_F(TaskPanelRoutes, SystemTaskIsClearedOrDeletedByAnyUserOnceDone) {
  TestJob scans(kFolderScan);
  auto cleared = scans.Start(kSystemUserId);
  auto deleted = scans.Start(kSystemUserId);
  auto aliceRunning = scans.Start(alice_);

  EXPECT_EQ(Post("delete", kFolderScan, deleted->Id, kBob), Err(4028, "task is running"));
  // Nothing is done yet, so this clears nothing and still answers OK.
  EXPECT_EQ(Post("clear-done", "", kBob), Ok());
  EXPECT_EQ(scans.Count(kSystemUserId), 2u) << "running tasks stay";

  cleared->UpgradeAsDone();
  deleted->UpgradeAsDone();
  aliceRunning->UpgradeAsDone();
  EXPECT_EQ(Post("delete", kFolderScan, deleted->Id, kBob), Ok());
  // There is one system task for all users, so after bob's delete it is gone for alice too.
  EXPECT_EQ(Post("delete", kFolderScan, deleted->Id, kAlice), Err(404, "task not found"));
  // Removes `cleared`, the system task still left. Alice's task is also done by now but belongs to
  // her, so it has to survive bob's request.
  EXPECT_EQ(Post("clear-done", "", kBob), Ok());
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{aliceRunning->Id})) << "bob cleared only his own and the system's";
  EXPECT_EQ(Post("clear-done", "", kAlice), Ok());
  EXPECT_TRUE(ListedIds().empty());
}

TEST_F(TaskPanelRoutes, RunningTasksCanNeitherBeDeletedNorRetried) {
  TestJob scans(kFolderScan);
  // Retryable on purpose: the refusal must come from the task still running, and the retry
  // function must not be reached.
  auto running = scans.Start(alice_, false, true);
  EXPECT_EQ(Post("delete", kFolderScan, running->Id), Err(4028, "task is running"));
  EXPECT_EQ(Post("retry", kFolderScan, running->Id), Err(4028, "task is running"));
  EXPECT_EQ(scans.Count(alice_), 1u);
  EXPECT_EQ(scans.retries.load(), 0);
}

TEST_F(TaskPanelRoutes, CancelEndsOnlyCancellableTasksAndWaitsForTheJob) {
  TestJob scans(kFolderScan);
  auto fixed = scans.Start(alice_, false);
  EXPECT_EQ(Post("cancel", kFolderScan, fixed->Id), Err(-1, "task can not be canceled"));
  EXPECT_FALSE(fixed->Done());

  auto finished = scans.Start(alice_, true);
  finished->UpgradeAsDone();
  // Cancelling a task that has already ended is accepted without effect: it stays done and is not
  // marked canceled.
  EXPECT_EQ(Post("cancel", kFolderScan, finished->Id), Ok());
  EXPECT_FALSE(finished->Canceled());

  auto running = scans.Start(alice_, true);
  EXPECT_EQ(Post("cancel", kFolderScan, running->Id, kBob), Err(404, "not found")) << "alice's task";
  std::future<json> cancel;  // destroyed after the worker, which releases it
  CancellableWorker worker(running);
  // The request needs its own thread because it is not answered until the job ends the task.
  // launch::async starts it at once; a deferred start would leave WaitForStopRequest() waiting for
  // a request never sent.
  cancel = std::async(std::launch::async, [&] { return Post("cancel", kFolderScan, running->Id); });
  worker.WaitForStopRequest();
  // The worker is held before its release, so this state can't pass by unseen. It also shows that
  // other requests are served while the cancel request waits.
  EXPECT_EQ(Detail(kFolderScan, running->Id)["data"]["state"], "canceling");
  EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the answer waits for the job";
  worker.Release();
  EXPECT_EQ(cancel.get(), Ok());
  json view = Detail(kFolderScan, running->Id)["data"];
  EXPECT_EQ(view["done"], true);
  EXPECT_EQ(view["canceled"], true);
  // The "canceling" state is emptied once the task has ended.
  EXPECT_EQ(view["state"], "");
  EXPECT_EQ(view["doneAt"].get<std::string>().size(), 19u);
}

TEST_F(TaskPanelRoutes, RetryReplacesAFinishedTaskByTheJobsNewOne) {
  TestJob scans(kFolderScan);
  auto old = scans.Finished(alice_, true);
  auto plain = scans.Finished(alice_);
  auto system = scans.Finished(kSystemUserId, true);

  EXPECT_EQ(Post("retry", kFolderScan, plain->Id), Err(400, "task can not be retried"));
  EXPECT_EQ(Post("retry", kFolderScan, old->Id, kBob), Err(404, "task not found"));
  // Alice sees system tasks in her list and may delete them when done, but for a retry they count
  // as not found.
  EXPECT_EQ(Post("retry", kFolderScan, system->Id), Err(404, "task not found")) << "system tasks are not retried";
  EXPECT_EQ(scans.retries.load(), 0);

  EXPECT_EQ(Post("retry", kFolderScan, old->Id), Ok());
  EXPECT_EQ(scans.retries.load(), 1);
  auto tasks = scans.Tasks(alice_);
  ASSERT_EQ(tasks.size(), 2u);
  // The old task stood first. With it removed, `plain` moves to index 0 and the job's new task
  // follows it, so the count is two again.
  EXPECT_EQ(tasks[0]->Id, plain->Id);
  EXPECT_NE(tasks[1]->Id, old->Id);
  EXPECT_EQ(Detail(kFolderScan, old->Id), Err(404, "not found"));
  EXPECT_EQ(Detail(kFolderScan, tasks[1]->Id)["data"]["done"], false);
}

TEST_F(TaskPanelRoutes, RetryAndSkipOneItem) {
  TestJob scans(kFolderScan);
  TestJob faces(kFaceRec);
  struct Call {
    int64_t user, item;
    std::string task;
  };
  std::vector<Call> retried, skipped;
  // The handlers are registered for face-rec alone. They write to the vectors of this test by
  // reference, which lets it check exactly what reached the job.
  TaskPanelService::Instance().registerRetryFailOne(kFaceRec, [&](int64_t u, int64_t i, std::string_view t) {
    // The text is copied because a string_view does not own the characters it points to.
    retried.push_back({u, i, std::string(t)});
    return hubmodel::Status();
  });
  TaskPanelService::Instance().registerSkipFailOne(kFaceRec, [&](int64_t u, int64_t i, std::string_view t) {
    skipped.push_back({u, i, std::string(t)});
    // Fails on purpose, to show that the job's own code and text reach the client.
    return hubmodel::Status(hubmodel::Fail(hubmodel::bizerror::ErrPhotoNotExist));
  });
  auto scan = scans.Finished(alice_, true);
  auto face = faces.Finished(alice_, true);
  auto running = faces.Start(alice_, false, true);
  auto plain = faces.Finished(alice_);
  auto body = [](const common::UserTaskPtr& t, std::string_view type) {
    return json{{"id", 42}, {"taskId", t->Id}, {"taskType", type}}.dump();
  };

  // The scan task is finished and retryable, so the missing handler for its type is the only
  // reason left to refuse.
  EXPECT_EQ(Post("retry-one", body(scan, kFolderScan)), Err(400, "task type can not retry one item"));
  EXPECT_EQ(Post("skip-one", body(scan, kFolderScan)), Err(400, "task type can not skip one item"));
  EXPECT_EQ(Post("retry-one", body(running, kFaceRec)), Err(4028, "task is running"));
  EXPECT_EQ(Post("skip-one", body(plain, kFaceRec)), Err(400, "task can not be retried"));
  EXPECT_EQ(Post("retry-one", body(face, kFaceRec), kBob), Err(404, "task not found"));
  // Checked before the valid requests, since these fill both vectors.
  EXPECT_TRUE(retried.empty() && skipped.empty());

  EXPECT_EQ(Post("retry-one", body(face, kFaceRec)), Ok());
  EXPECT_EQ(Post("skip-one", body(face, kFaceRec)), Err(4004, "图片不存在")) << "the job's own error";
  ASSERT_EQ(retried.size(), 1u);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(retried[0].user, alice_);
  EXPECT_EQ(retried[0].item, 42);
  EXPECT_EQ(retried[0].task, face->Id);
  EXPECT_EQ(skipped[0].task, face->Id);
}

TEST_F(TaskPanelRoutes, UnknownTypesAndMissingTasks) {
  TestJob scans(kFolderScan);
  auto task = scans.Finished(alice_, true);
  // The task id sent along mostly belongs to a real, finished task of alice, so the type is what
  // gets refused.
  const json unknown = Err(400, "unknown task type");
  const std::string item = json{{"id", 1}, {"taskId", task->Id}, {"taskType", "no-such"}}.dump();
  EXPECT_EQ(Post("cancel", "no-such", task->Id), unknown);
  EXPECT_EQ(Post("retry", "no-such", task->Id), unknown);
  EXPECT_EQ(Post("delete", "no-such", task->Id), unknown);
  EXPECT_EQ(Get("detail?taskType=no-such&taskId=" + task->Id), unknown);
  EXPECT_EQ(Get("fail?taskType=no-such&taskId=" + task->Id), unknown);
  EXPECT_EQ(Get("detail"), unknown) << "missing query values are empty texts";
  EXPECT_EQ(Post("retry-one", item), unknown);
  EXPECT_EQ(Post("skip-one", item), unknown);

  // Formed like an id but given to no task. The routes word this differently: cancel, detail and
  // fail say "not found", retry and delete "task not found".
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(Detail(kFolderScan, missing), Err(404, "not found"));
  EXPECT_EQ(Get("fail?taskType=folder-scan&taskId=" + missing), Err(404, "not found"));
  EXPECT_EQ(Post("cancel", kFolderScan, missing), Err(404, "not found"));
  EXPECT_EQ(Post("retry", kFolderScan, missing), Err(404, "task not found"));
  EXPECT_EQ(Post("delete", kFolderScan, missing), Err(404, "task not found"));
  EXPECT_EQ(scans.Count(alice_), 1u);
}

TEST_F(TaskPanelRoutes, FailedItemsNameTheirFilesAndNullForGonePhotos) {
  TestJob faces(kFaceRec);
  auto p1 = storagetest::AddPhoto(*photo_, "/vol1/1000/Photos/a.jpg", [](entity::Photo& p) { p.UUID = "uuid-a"; });
  auto p3 = storagetest::AddPhoto(*photo_, "/vol1/1000/Photos/c.mp4", [](entity::Photo& p) { p.UUID = "uuid-c"; });
  auto up1 = storagetest::AddUserPhoto(*photo_, alice_, p1.Id);
  auto up3 = storagetest::AddUserPhoto(*photo_, alice_, p3.Id);
  auto task = faces.Finished(alice_);
  // Errors are recorded by the id of the user's photo, not of the photo itself. Path and uuid in
  // the answer come from the library through that id.
  task->AddError(up1.Id, "a.jpg", hubmodel::bizerror::ErrNoFace, 1);
  // No user photo has this id. The answer keeps a null in its place instead of dropping it, so the
  // list stays as long as the recorded errors and in their order.
  task->AddError(up3.Id + 100, "gone.jpg", hubmodel::Error("decode failed"), 1);
  task->AddError(up3.Id, "c.mp4", hubmodel::Error("timeout"), 2);

  auto r = Signed("GET", Target("fail?taskType=face-rec&taskId=" + task->Id), kAlice);
  // An error from the business list brings its own code, such as 4027, while one made from a plain
  // text gets -1.
  EXPECT_EQ(json::parse(r.body),
            (json{{"code", 0},
                  {"msg", ""},
                  {"data",
                   {{"list",
                     {{{"id", up1.Id}, {"filePath", p1.FilePath}, {"uuid", "uuid-a"}, {"errCode", 4027},
                       {"errMsg", "没有可操作的人脸"}, {"category", 1}},
                      nullptr,
                      {{"id", up3.Id}, {"filePath", p3.FilePath}, {"uuid", "uuid-c"}, {"errCode", -1},
                       {"errMsg", "timeout"}, {"category", 2}}}}}}}));
  EXPECT_NE(r.body.find(R"({"id":)" + std::to_string(up1.Id) + R"(,"filePath":)"), std::string::npos) << r.body;
  EXPECT_EQ(Get("fail?taskType=face-rec&taskId=" + task->Id, kBob), Err(404, "not found"));
}

// Bodies and queries a client may send wrongly: each answers its code,
// changes no task, and the server goes on answering.
TEST_F(TaskPanelRoutes, BadInputAnswersItsCodeAndChangesNothing) {
  TestJob scans(kFolderScan);
  TestJob faces(kFaceRec);
  // No case below may get as far as the job, so a call is a failure in itself.
  TaskPanelService::Instance().registerRetryFailOne(kFaceRec, [](int64_t, int64_t, std::string_view) {
    ADD_FAILURE() << "reached the job";
    return hubmodel::Status();
  });
  // Both tasks are bob's while the cases are sent as alice. Even a well-formed request must
  // therefore end in 404 and leave them alone.
  auto bobs = scans.Finished(bob_, true);
  auto face = faces.Finished(bob_, true);
  // 1 << 20 is 1,048,576 characters, sent once as a task id and once as a task type.
  const std::string huge(1 << 20, 'x');
  const json busy = Err(1001, "System busy, please retry later.");
  const json badRequest = Err(400, "bad request");
  struct Case {
    std::string route;
    std::string body;
    json want;
    std::string contentType = "application/json";
  };
  // A body that does not bind answers 1001 on the task routes and 400 on the one-item routes. The
  // task routes insist on both fields, so "{}" is refused there, while skip-one takes it and fails
  // on the empty type. The complete form body gets a 404, which shows that its fields were read.
  const std::vector<Case> cases = {
      {"cancel", "{}", busy},
      {"retry", R"({"taskType":"folder-scan"})", busy},
      {"delete", json{{"taskId", bobs->Id}}.dump(), busy},
      {"delete", R"({"taskType":"folder-scan","taskId":7})", busy},
      {"retry", R"({"taskType":["folder-scan"],"taskId":")" + bobs->Id + "\"}", busy},
      {"cancel", "not json", busy},
      {"delete", std::string(600, '[') + std::string(600, ']'), busy},
      {"delete", "taskType=folder-scan", busy, "application/x-www-form-urlencoded"},
      {"delete", "taskType=folder-scan&taskId=" + bobs->Id, Err(404, "task not found"),
       "application/x-www-form-urlencoded"},
      {"delete", json{{"taskType", "folder-scan"}, {"taskId", bobs->Id}, {"extra", {1, 2}}}.dump(),
       Err(404, "task not found")},
      {"retry", json{{"taskType", "folder-scan"}, {"taskId", huge}}.dump(), Err(404, "task not found")},
      {"delete", json{{"taskType", huge}, {"taskId", bobs->Id}}.dump(), Err(400, "unknown task type")},
      {"retry-one", "not json", badRequest},
      {"retry-one", json{{"id", "42"}, {"taskId", face->Id}, {"taskType", "face-rec"}}.dump(), badRequest},
      {"skip-one", json{{"id", 1}, {"taskId", 7}, {"taskType", "face-rec"}}.dump(), badRequest},
      {"retry-one", json{{"id", 1}, {"taskId", face->Id}, {"taskType", "face-rec"}}.dump(),
       Err(404, "task not found")},
      {"skip-one", "{}", Err(400, "unknown task type")},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, or a failure in a case with the huge text would print a megabyte.
    SCOPED_TRACE(c.route + " " + c.body.substr(0, 80));
    EXPECT_EQ(Post(c.route, c.body, kAlice, c.contentType), c.want);
  }
  EXPECT_EQ(Get("detail?taskType=folder-scan&taskId=" + bobs->Id), Err(404, "not found"));
  // Shortened to 4000 characters because here the text travels in the URL and not in a body.
  EXPECT_EQ(Get("detail?taskType=folder-scan&taskId=" + huge.substr(0, 4000)), Err(404, "not found"));
  EXPECT_EQ(Get("fail?taskId=" + bobs->Id), Err(400, "unknown task type"));
  EXPECT_NE(ErrorLog().find("uri: /p/api/v1/task-panel/cancel, err: "), std::string::npos);

  EXPECT_EQ(scans.Count(bob_), 1u);
  EXPECT_EQ(faces.Count(bob_), 1u);
  EXPECT_EQ(scans.retries.load(), 0);
  EXPECT_FALSE(bobs->Canceled());
  // Bob can still fetch his task, so the server went on answering and the 404s above came from
  // ownership, not from a lost task.
  EXPECT_EQ(Get("detail?taskType=folder-scan&taskId=" + bobs->Id, kBob)["code"], 0);
}

}  // namespace
}  // namespace task_panel_test
