// Place lookups of photos against the simulated geocoding service and a
// real photo.db: the immediate road, the retry run over address_task and the
// data upgrade's worker over a file queue.db.
#include "core/service/photo_address_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "core/mq/events/events.h"
#include "core/mq/producer/producer.h"
#include "core/storage/dao/address_task.h"
#include "core/storage/dao/photo.h"
#include "core/util/geo/client.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubtime/period.h"
#include "storage/photo_seed.h"
#include "storage/storage_fixture.h"
#include "support/change_stream_recorder.h"
#include "support/geo_sim.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using events::PhotoChangeMsg;
using testproc::GeoSim;

// Drives PhotoAddressService along its three roads: AsyncPullAddress on the worker pool,
// PatchAddress over the address_task rows, and PatchAddressForDataUpdate over queued photo events.
// A test first chooses the simulator's answers or an unreachable endpoint, then adds photos, runs
// a lookup and compares requests, photo rows, task rows, change messages and logs. Pool lookups
// end on other threads, so Drain has to come before their results are read. AddressWorkerTest adds
// the queue file and short waits on top of the same fixture.
constexpr int64_t kNowMs = 1760000000123;
const std::string kShanghaiAnswer =
    R"({"code":0,"msg":"","data":{"countryCode":"CN","city":"上海","path":["中国","上海","黄浦区"]}})";

// A fault answering every lookup with `body` (HTTP 200), `times` times (0: always).
std::string Answering(const std::string& body, int times = 0) {
  // The body is put in YAML single quotes, so the double quotes of JSON pass unescaped, but a body
  // holding a single quote would end the text early.
  return "  - {path: \"/api/v1/regeo\", action: status, status: 200, times: " + std::to_string(times) +
         ", body: '" + body + "'}\n";
}

class PhotoAddressTest : public storagetest::LibraryTest {
 protected:
  // Salt and key are the simulator's own constants and are set before StartSim or Unreachable
  // initialises a client.
  void SetUp() override {
    LibraryTest::SetUp();
    hubconfig::SetForTest("infra.web.backend-salt", GeoSim::kSalt);
    hubconfig::SetForTest("app.platform.sign-key", GeoSim::kApiKey);
  }
  // Lookups still in the pool use the database and the endpoint, so they must end before either is
  // taken away.
  void TearDown() override {
    Drain();
    geo::InitClientForTest("");
    LibraryTest::TearDown();
  }

  // The geocoding service, told `faults` (YAML list entries) or none.
  void StartSim(const std::string& faults = "") {
    // A second call replaces the simulator, and the request log starts from zero again. Tests that
    // loop over cases count on this.
    sim_ = std::make_unique<GeoSim>(GeoSim::Config(faults.empty() ? "" : "faults:\n" + faults));
    ASSERT_NO_THROW(sim_->Start());
    UseEndpoint(sim_->Endpoint());
  }
  // A port nothing listens on.
  void Unreachable() { UseEndpoint("http://127.0.0.1:1"); }
  // The setting is changed before the client is initialised again, which lets a test switch
  // endpoints halfway through.
  void UseEndpoint(const std::string& endpoint) {
    hubconfig::SetForTest("app.geosvc-endpoint", endpoint);
    geo::InitClientForTest("nas-5e1d");
  }

  // A photo saved with these position texts; the create hook stores the map
  // point (shifted to GCJ-02 inside China).
  int64_t AddPhoto(const std::string& name, const std::string& lat, const std::string& lon, int gpsStandard = 0) {
    entity::Photo p;
    p.FilePath = "/vol1/1000/Photos/" + name;
    p.FileDir = "/vol1/1000/Photos";
    p.FileName = name;
    p.Category = "photo";
    p.Latitude = lat;
    p.Longitude = lon;
    p.GpsStandard = gpsStandard;
    // A marker no simulated answer contains: a row still holding it was not written, while an
    // empty Geo means that an empty address was stored.
    p.Geo = "old place";
    auto st = dao::PhotoDao.Create(p);
    EXPECT_TRUE(st) << st.error().Text();
    return p.Id;
  }
  int64_t AddUserPhoto(int64_t userId, int64_t photoId) {
    return storagetest::AddUserPhoto(*photo_, userId, photoId).Id;
  }
  entity::Photo Row(int64_t photoId) { return dao::PhotoDao.SelectById(photoId).value(); }
  std::vector<entity::AddressTask> Tasks() { return dao::AddressTaskDao.List(1000); }
  void AddTask(int64_t photoId) {
    entity::AddressTask t;
    t.PhotoId = photoId;
    dao::AddressTaskDao.Insert(t);
  }
  std::vector<int64_t> TaskPhotoIds() {
    std::vector<int64_t> ids;
    for (const auto& t : Tasks()) ids.push_back(t.PhotoId);
    return ids;
  }

  // The query pairs of logged lookup `i`.
  std::map<std::string, std::string> Query(size_t i) {
    auto reqs = sim_->Requests();
    EXPECT_LT(i, reqs.size());
    if (i >= reqs.size()) return {};
    std::string target = reqs[i]["target"];
    std::map<std::string, std::string> q;
    auto mark = target.find('?');
    std::string rest = mark == std::string::npos ? "" : target.substr(mark + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string pair = rest.substr(0, amp);
      rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
      auto eq = pair.find('=');
      q[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    }
    return q;
  }
  // Gives 0 when no simulator was started, so it says nothing about attempts made against the
  // unreachable port.
  size_t RequestCount() { return sim_ ? sim_->Requests().size() : 0; }

  // Waits until every lookup handed to the pool has ended.
  void Drain() {
    for (int i = 0; i < 2000 && (pool_.Running() > 0 || pool_.Queued() > 0); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pool_.Running() + pool_.Queued(), 0u);
  }

  std::unique_ptr<GeoSim> sim_;
  // Declared before service_, which is built with it, and therefore also destroyed after it.
  hubutils::pool::WorkerPool pool_{4, hubutils::pool::WorkerPool::WhenBusy::kQueue};
  // The clock is fixed, so the time stamps of a task row can be compared exactly with kNowMs.
  service::PhotoAddressService service_{
      pool_, [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); }};
};

TEST_F(PhotoAddressTest, NewPhotoGetsThePlaceOfItsMapPointAndEveryUserPhotoIsTold) {
  StartSim(Answering(kShanghaiAnswer));
  streamtest::RecordingStream rec;
  int64_t photo = AddPhoto("a.jpg", "31.230416", "121.473701");
  int64_t other = AddPhoto("b.jpg", "31.3", "121.5");
  int64_t upA = AddUserPhoto(1, photo), upB = AddUserPhoto(2, photo);
  AddUserPhoto(1, other);
  auto point = dao::PhotoDao.SelectGeoById(photo).value();
  ASSERT_NE(point.Latitude, "31.230416") << "the map point is shifted from the position texts";

  service_.AsyncPullAddress(photo);
  Drain();

  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["target"].get<std::string>().rfind("/api/v1/regeo?", 0), 0u) << reqs[0]["target"];
  auto q = Query(0);
  EXPECT_EQ(q["lat"], point.Latitude);
  EXPECT_EQ(q["lon"], point.Longitude);
  EXPECT_EQ(q["language"], "zh-CN");
  // Absent on the immediate road; the data upgrade's worker sends executeMode=leisure, as its own
  // test checks.
  EXPECT_EQ(q.count("executeMode"), 0u);

  auto row = Row(photo);
  EXPECT_EQ(row.CountryCode, "CN");
  EXPECT_EQ(row.City, "上海");
  EXPECT_EQ(row.Geo, "中国,上海,黄浦区");
  EXPECT_EQ(Row(other).Geo, "old place");
  EXPECT_TRUE(Tasks().empty());
  auto msgs = rec.Settled();
  // Sorted by user because the order in which the owners are told is not part of what is tested.
  std::sort(msgs.begin(), msgs.end(), [](const auto& a, const auto& b) { return a.UserId < b.UserId; });
  // One message for each user photo of the looked-up photo. User 1 also owns the other photo,
  // which gets none.
  EXPECT_EQ(msgs, (std::vector<PhotoChangeMsg>{{events::PhotoChangeEventType::kUserPhotoUpdated, 1, photo, upA, 0},
                                               {events::PhotoChangeEventType::kUserPhotoUpdated, 2, photo, upB, 0}}));
}

TEST_F(PhotoAddressTest, PhotosWithoutAUsablePointAskNothingAndLeaveNoRow) {
  StartSim();
  streamtest::RecordingStream rec;
  int64_t latOnly = AddPhoto("lat-only.jpg", "31.2", "");
  int64_t none = AddPhoto("none.jpg", "", "");
  // Latitude 91 lies beyond 90, and -180.5 in the next row lies beyond -180. Both texts are
  // readable numbers, so only a range check can stop these lookups.
  int64_t north = AddPhoto("north.jpg", "91", "10", 1);
  int64_t west = AddPhoto("west.jpg", "10", "-180.5", 1);
  AddUserPhoto(1, latOnly);
  AddUserPhoto(1, north);
  for (int64_t id : {latOnly, none, north, west, int64_t{987654}}) {
    SCOPED_TRACE(id);
    // True means there is nothing to retry, which is why a missing photo or point must not leave a
    // task row behind.
    EXPECT_TRUE(service_.pullAddress(id, false));
    service_.AsyncPullAddress(id);
  }
  Drain();
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_TRUE(Tasks().empty());
  for (int64_t id : {latOnly, none, north, west}) EXPECT_EQ(Row(id).Geo, "old place");
  EXPECT_TRUE(rec.Settled().empty());
  EXPECT_NE(InfoLog().find("photo not found, id: 987654"), std::string::npos);
}

TEST_F(PhotoAddressTest, FailedOrGarbledAnswersLeaveOneTaskRowAndTheOldPlace) {
  std::string many;
  // Builds the list "p","p",... with a comma before every entry but the first, so the JSON around
  // it stays valid and only its length is unusual.
  for (int i = 0; i < 100000; ++i) many += std::string(i ? "," : "") + "\"p\"";
  std::string huge(6 << 20, 'x');
  struct Case {
    const char* name;
    std::string faults;  // empty: unreachable
  } cases[] = {
      {"non-zero code", "  - {path: \"/api/v1/regeo\", action: biz_error, code: 500, msg: busy}\n"},
      {"not JSON", "  - {path: \"/api/v1/regeo\", action: non_json}\n"},
      {"unreachable", ""},
      {"number for the city", Answering(R"({"code":0,"data":{"countryCode":"CN","city":7,"path":["a"]}})")},
      {"text for the path", Answering(R"({"code":0,"data":{"countryCode":"CN","city":"c","path":"a,b"}})")},
      {"100000 path entries", Answering(R"({"code":0,"data":{"countryCode":"CN","city":"c","path":[)" + many + "]}}")},
      {"megabytes of city", Answering(R"({"code":0,"data":{"countryCode":"CN","city":")" + huge + R"(","path":[]}})")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text selects the closed port. Dropping the simulator as well makes the request
    // count below be skipped for this case.
    if (c.faults.empty()) {
      sim_.reset();
      Unreachable();
    } else {
      StartSim(c.faults);
    }
    streamtest::RecordingStream rec;
    int64_t photo = AddPhoto("f" + std::to_string(n++) + ".jpg", "31.2", "121.4");
    AddUserPhoto(1, photo);
    service_.AsyncPullAddress(photo);
    Drain();
    if (sim_) {
      // One request per photo: a failed lookup is not repeated on the spot but left to the task
      // row.
      EXPECT_EQ(RequestCount(), 1u);
    }
    auto tasks = Tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].PhotoId, photo);
    // The row names the photo only; the position is not copied into it.
    EXPECT_EQ(tasks[0].Latitude, "");
    EXPECT_EQ(tasks[0].Longitude, "");
    EXPECT_EQ(tasks[0].CreatedAt, kNowMs);
    EXPECT_EQ(tasks[0].UpdatedAt, kNowMs);
    auto row = Row(photo);
    EXPECT_EQ(row.Geo, "old place");
    EXPECT_EQ(row.City, "");
    EXPECT_TRUE(rec.Settled().empty());
    // Clears the row so that the next case can again expect exactly one.
    ASSERT_TRUE(hubdb::Client(*photo_).Exec("DELETE FROM address_task"));
  }
}

TEST_F(PhotoAddressTest, EmptyPathStoresAnEmptyAddressAndNullDataStoresNothing) {
  // The first answer holds for one request and the second rule takes over after it, so the photo
  // with the empty path must be looked up first.
  StartSim(Answering(R"({"code":0,"data":{"countryCode":"JP","city":"Tokyo","path":[]}})", 1) +
           "  - {path: \"/api/v1/regeo\", action: null_data}\n");
  streamtest::RecordingStream rec;
  int64_t empty = AddPhoto("empty.jpg", "35.68", "139.76");
  int64_t null = AddPhoto("null.jpg", "35.68", "139.76");
  int64_t up = AddUserPhoto(3, empty);
  AddUserPhoto(3, null);
  EXPECT_TRUE(service_.pullAddress(empty, false));
  // Null data is a finished lookup: it returns true, so no retry is asked for, and the photo keeps
  // its old place.
  EXPECT_TRUE(service_.pullAddress(null, false));
  auto row = Row(empty);
  // An empty path is a real answer and overwrites the marker, unlike null data.
  EXPECT_EQ(row.Geo, "");
  EXPECT_EQ(row.City, "Tokyo");
  EXPECT_EQ(row.CountryCode, "JP");
  EXPECT_EQ(Row(null).Geo, "old place");
  EXPECT_EQ(Row(null).City, "");
  EXPECT_EQ(rec.Settled(),
            (std::vector<PhotoChangeMsg>{{events::PhotoChangeEventType::kUserPhotoUpdated, 3, empty, up, 0}}));
  EXPECT_NE(InfoLog().find("regeo resp is nil, photo id: " + std::to_string(null)), std::string::npos);
}

TEST_F(PhotoAddressTest, DatabaseFailuresAreLoggedAndNeverRaised) {
  // A failing read inside the lookup counts as done: no row, no retry.
  StartSim();
  int64_t photo = AddPhoto("a.jpg", "31.2", "121.4");
  ASSERT_TRUE(hubdb::Client(*photo_).Exec("DROP TABLE user_photo"));
  service_.AsyncPullAddress(photo);
  Drain();
  // The request can be answered, so the failure lies in the database. It is logged but does not
  // become a retry.
  EXPECT_TRUE(Tasks().empty());
  EXPECT_NE(ErrorLog().find("async pull address error, photo id: " + std::to_string(photo)), std::string::npos);

  // A task row that cannot be stored is logged with the photo id.
  Unreachable();
  // The lookup now fails at the service and wants a task row, which the missing table makes
  // impossible.
  ASSERT_TRUE(hubdb::Client(*photo_).Exec("DROP TABLE address_task"));
  service_.AsyncPullAddress(photo);
  Drain();
  EXPECT_NE(ErrorLog().find("save address task error, photo id: " + std::to_string(photo)), std::string::npos);
  // The retry run cannot even list its rows here and must return normally, with the error only in
  // the log.
  service_.PatchAddress();
  EXPECT_NE(ErrorLog().find("patch address error"), std::string::npos);
}

TEST_F(PhotoAddressTest, RetryRunDeletesTheRowsBeforeTheFirstFailure) {
  // The first request succeeds, the second gets code 500, and later ones get the simulator's
  // normal answer.
  StartSim(Answering(kShanghaiAnswer, 1) +
           "  - {path: \"/api/v1/regeo\", action: biz_error, code: 500, msg: busy, times: 1}\n");
  int64_t first = AddPhoto("1.jpg", "31.2", "121.4");
  int64_t second = AddPhoto("2.jpg", "31.3", "121.4");
  int64_t third = AddPhoto("3.jpg", "31.4", "121.4");
  int64_t noPoint = AddPhoto("4.jpg", "", "");
  AddTask(987654);  // a deleted photo
  AddTask(first);
  AddTask(noPoint);
  AddTask(second);
  AddTask(third);

  service_.PatchAddress();
  // The walk finishes the missing photo, the first one and the one without a point, then fails at
  // the second. Those three rows go; the failed row and the untried one behind it stay.
  EXPECT_EQ(TaskPhotoIds(), (std::vector<int64_t>{second, third}));
  // Only the first and second photo cost a request, since a missing photo and one without a point
  // are settled without asking.
  EXPECT_EQ(RequestCount(), 2u) << "the walk stopped at the second photo";
  EXPECT_EQ(Row(first).Geo, "中国,上海,黄浦区");
  EXPECT_EQ(Row(third).Geo, "old place");

  // The next run takes the rest (the service answers normally now).
  service_.PatchAddress();
  EXPECT_TRUE(Tasks().empty());
  EXPECT_EQ(Row(third).CountryCode, "CN");
}

TEST_F(PhotoAddressTest, RetryRunWithTheServiceUnreachableDeletesNothing) {
  Unreachable();
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) AddTask(AddPhoto(name, "31.2", "121.4"));
  service_.PatchAddress();
  // The very first lookup fails, so no row stands before the failure and none may be deleted.
  EXPECT_EQ(Tasks().size(), 3u);
}

TEST_F(PhotoAddressTest, OverlappingRunsSkipAndOnlyTheRunningOneClearsTheFlag) {
  StartSim("  - {path: \"/api/v1/regeo\", action: delay, delay_ms: 3000, times: 1}\n");
  int64_t photo = AddPhoto("slow.jpg", "31.2", "121.4");
  AddTask(photo);
  std::thread slow([&] { service_.PatchAddress(); });
  // Waits at most 400 rounds of 5 ms, two seconds, which is less than the three-second delay, so
  // the slow run is still held in its request during the checks that follow.
  for (int i = 0; i < 400 && RequestCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(RequestCount(), 1u);

  service_.PatchAddress();  // skips
  service_.PatchAddress();  // skips again: the skipped run left the flag set
  EXPECT_EQ(Tasks().size(), 1u);
  // With the table empty a run ends before the flag: no skip, and the flag
  // still stands for the next one.
  ASSERT_TRUE(hubdb::Client(*photo_).Exec("DELETE FROM address_task"));
  service_.PatchAddress();
  AddTask(photo);
  service_.PatchAddress();
  EXPECT_EQ(RequestCount(), 1u);
  slow.join();

  std::string log = InfoLog();
  size_t skips = 0;
  for (auto at = log.find("DoAddressTaskJob is still running, skip this round"); at != std::string::npos;
       at = log.find("DoAddressTaskJob is still running, skip this round", at + 1)) {
    ++skips;
  }
  // Two skips from the back-to-back calls and one after the row was added again. The run over the
  // empty table logs none.
  EXPECT_EQ(skips, 3u);
  // The slow run cleared the flag: the next run works the row. (The slow
  // one deleted its row id, which the re-added row had taken again.)
  AddTask(photo);
  service_.PatchAddress();
  EXPECT_TRUE(Tasks().empty());
  // One request from the slow run and one from the last; the skipped runs asked nothing.
  EXPECT_EQ(RequestCount(), 2u);
}

// The worker over a file queue.db, with its waits shortened.
class AddressWorkerTest : public PhotoAddressTest {
 protected:
  // The DSN is set before events::Init opens the queue. WAL mode lets Payloads read over a second
  // connection while the queue has the file open.
  void SetUp() override {
    PhotoAddressTest::SetUp();
    hubconfig::SetForTest("infra.queue.dsn", Path("queue.db") + "?_journal_mode=WAL");
    events::Init();
  }
  // Reads the queue's table directly. A handled message loses its row, so what is returned here is
  // what was not acknowledged.
  std::vector<std::string> Payloads() {
    auto db = hubdb::OpenSqlite("check", Path("queue.db"), {});
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(**db, rows, "select payload from messages order by id");
    return rows;
  }
  // As a member it is set before SetUp runs. The reload hook makes the changed variable take
  // effect in the periods.
  testproc::ScopedEnv periods_{"VESK_PHOTOS_PERIODS", "address-queue-idle=1000ms,address-retry-wait=150ms",
                               hubtime::ReloadForTest};
};

TEST_F(AddressWorkerTest, LooksUpEveryEventInOrderAcknowledgesAndClosesWhenIdle) {
  StartSim();
  std::vector<int64_t> photos = {AddPhoto("1.jpg", "31.2", "121.4"), AddPhoto("2.jpg", "35.68", "139.76"),
                                 AddPhoto("3.jpg", "48.86", "2.34")};
  for (int64_t id : photos) ASSERT_TRUE(producer::PushPhotoEvent(id));
  // Runs on the calling thread and returns only once the queue has been idle for the shortened
  // second, so no Drain is needed.
  service_.PatchAddressForDataUpdate();

  ASSERT_EQ(RequestCount(), 3u);
  for (size_t i = 0; i < photos.size(); ++i) {
    auto point = dao::PhotoDao.SelectGeoById(photos[i]).value();
    auto q = Query(i);
    EXPECT_EQ(q["lat"], point.Latitude) << i;
    EXPECT_EQ(q["executeMode"], "leisure") << i;
    EXPECT_NE(Row(photos[i]).Geo, "old place") << i;
  }
  EXPECT_TRUE(Payloads().empty());
  EXPECT_NE(InfoLog().find("no photo event in 1s, closing queue"), std::string::npos);
  bool closed = false;
  // A zero wait returns at once, and the closed flag tells a closed queue from one that is merely
  // empty.
  EXPECT_FALSE(events::Queue()->GetQueue().ReceiveFor(0ms, &closed));
  EXPECT_TRUE(closed);
  // After the close a push keeps its row for the next start.
  ASSERT_TRUE(producer::PushPhotoEvent(photos[0]));
  EXPECT_EQ(Payloads().size(), 1u);
}

TEST_F(AddressWorkerTest, FailingPhotoIsRetriedAfterTheWaitBeforeAnythingBehindIt) {
  StartSim("  - {path: \"/api/v1/regeo\", action: biz_error, code: 500, msg: busy, times: 2}\n");
  int64_t failing = AddPhoto("1.jpg", "31.2", "121.4");
  int64_t behind = AddPhoto("2.jpg", "48.86", "2.34");
  ASSERT_TRUE(producer::PushPhotoEvent(failing));
  ASSERT_TRUE(producer::PushPhotoEvent(behind));
  service_.PatchAddressForDataUpdate();

  auto failingPoint = dao::PhotoDao.SelectGeoById(failing).value();
  auto behindPoint = dao::PhotoDao.SelectGeoById(behind).value();
  // Two failures and one success for the first photo, then one request for the photo behind it: 2
  // + 1 + 1 = 4.
  ASSERT_EQ(RequestCount(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Query(i)["lat"], failingPoint.Latitude) << i;
  EXPECT_EQ(Query(3)["lat"], behindPoint.Latitude);
  EXPECT_EQ(Row(failing).CountryCode, "CN");
  EXPECT_TRUE(Payloads().empty());
  std::string want =
      "pull address failed, photoID=" + std::to_string(failing) + "; retry in 150ms error:business err busy";
  std::string log = ErrorLog();
  auto at = log.find(want);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching on from the first hit proves a second line, one for each of the two failed attempts.
  EXPECT_NE(log.find(want, at + 1), std::string::npos) << "one line per failed attempt";
}

TEST_F(AddressWorkerTest, RetryWaitEndsWhenTheQueueCloses) {
  StartSim("  - {path: \"/api/v1/regeo\", action: biz_error, code: 500, msg: busy, times: 0}\n");
  // A wait far longer than the test may take: only the close can end it.
  testproc::ScopedEnv longer("VESK_PHOTOS_PERIODS", "address-retry-wait=120s", hubtime::ReloadForTest);
  int64_t photo = AddPhoto("1.jpg", "31.2", "121.4");
  ASSERT_TRUE(producer::PushPhotoEvent(photo));
  auto worker = std::async(std::launch::async, [&] { service_.PatchAddressForDataUpdate(); });
  for (int i = 0; i < 2000 && RequestCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(RequestCount(), 1u);
  ASSERT_TRUE(events::Queue()->Close());
  // Ten seconds is far below the 120-second wait, so a worker that is ready by then was woken by
  // the close.
  EXPECT_EQ(worker.wait_for(10s), std::future_status::ready) << "the worker slept through the close";
  worker.wait();
  // Being woken must end the worker, not start another attempt: there is still only the first
  // request.
  EXPECT_EQ(RequestCount(), 1u);
  EXPECT_NE(ErrorLog().find("retry in 2m0s"), std::string::npos) << ErrorLog();
  EXPECT_EQ(Payloads().size(), 1u) << "the failing photo's message stays for the next open";
}

TEST_F(AddressWorkerTest, UndecodablePayloadStaysAndComesAgainAfterAReopen) {
  StartSim();
  int64_t photo = AddPhoto("1.jpg", "31.2", "121.4");
  ASSERT_TRUE(events::Queue()->Push("x"));
  ASSERT_TRUE(producer::PushPhotoEvent(photo));
  service_.PatchAddressForDataUpdate();
  // The bad payload is not acknowledged and keeps its row, yet it does not hold up the valid event
  // behind it, which makes the one request.
  EXPECT_EQ(Payloads(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(RequestCount(), 1u);

  // Opening the queue again hands out the rows still stored, so the second run meets the same
  // payload.
  events::Init();  // the next start
  service_.PatchAddressForDataUpdate();
  EXPECT_EQ(Payloads(), (std::vector<std::string>{"x"}));
  std::string log = ErrorLog();
  auto at = log.find("pop photo queue event error");
  ASSERT_NE(at, std::string::npos);
  // One error line for each of the two runs.
  EXPECT_NE(log.find("pop photo queue event error", at + 1), std::string::npos) << "delivered again: " << log;
}

TEST_F(AddressWorkerTest, SecondStartWhileOneRunsDoesNothing) {
  StartSim();
  // A longer idle time keeps the first worker alive while the second start is tried and another
  // event is pushed.
  testproc::ScopedEnv longer("VESK_PHOTOS_PERIODS", "address-queue-idle=1500ms", hubtime::ReloadForTest);
  int64_t photo = AddPhoto("1.jpg", "31.2", "121.4");
  ASSERT_TRUE(producer::PushPhotoEvent(photo));
  std::atomic<bool> ended{false};
  std::thread first([&] {
    service_.PatchAddressForDataUpdate();
    ended = true;
  });
  for (int i = 0; i < 400 && RequestCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(RequestCount(), 1u) << "the first worker reads the queue";

  // Another service object is held to the same single reader.
  service::PhotoAddressService other(pool_, [] { return std::chrono::system_clock::now(); });
  other.PatchAddressForDataUpdate();
  EXPECT_NE(InfoLog().find("photo queue worker is already running"), std::string::npos);
  EXPECT_FALSE(ended) << "the second start returned before the first worker ended";

  // The first worker must still be reading after the refused start: it takes this event too, which
  // makes the second request.
  ASSERT_TRUE(producer::PushPhotoEvent(photo));
  first.join();
  EXPECT_EQ(RequestCount(), 2u);
  EXPECT_TRUE(Payloads().empty());
}

}  // namespace
