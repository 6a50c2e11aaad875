// The explore routes through the real process, by signed requests of user
// 1000 over the public unix socket, on rows written to photo.db and the
// country names system.db is made with: each route's answer, the period's
// edges, the place names and posters, the favourites offered, and the
// refused periods.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/wait_until.h"

namespace itest {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Runs the explore routes of a fresh service per test and compares their JSON with values worked
// out from rows the test wrote itself. SetUp sends a first request and waits for the user row of
// uid 1000, whose id lands in alice_; Add and the tag insert splice that id into their SQL, so
// they have to come after it. Rows go into photo.db over a second SQLite connection while the
// service is running. Answers come back through Get, which signs, sends and parses, or through
// List, which also checks the page and returns its list.
constexpr const char* kSalt = "Ex9pL0rE3vI6eW2sT4pR8cE1sS5yZ7q";
constexpr const char* kApiKey = "3b7e1d9c-5a2f-4c8e-b6d4-9f1a3c5e7b2d";
// Goes into the request target as it is, hence the "%20" for the space inside each time. The date
// parts are joined by colons; the refused periods below show that dashes do not pass.
constexpr const char* kPeriod = "start_time=2024:01:01%2000:00:00&end_time=2024:01:31%2023:59:59";

// Runs `sql` on the database with SpatiaLite loaded, as the photo table's
// geometry triggers need; the error text, empty on success.
std::string ExecSpatial(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  char* message = nullptr;
  // Without SQLITE_OPEN_CREATE a wrong path is an error here, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = "cannot open " + path;
  } else if (sqlite3_enable_load_extension(db, 1) != SQLITE_OK ||
             sqlite3_load_extension(db, "mod_spatialite", nullptr, &message) != SQLITE_OK ||
             sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // Loading the extension and running the SQL can set `message`; enabling extensions has no such
    // argument, so the connection's own error text fills in.
    error = message != nullptr ? message : sqlite3_errmsg(db);
  }
  // Reached on success and failure alike: a failed open can still leave a handle to close, and
  // both calls accept null.
  sqlite3_free(message);
  sqlite3_close(db);
  return error;
}

class ExploreProcess : public testing::Test {
 protected:
  void SetUp() override {
    p_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}},
        testproc::BusSim::Config());
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
    // Sent for its effect, not its answer: the wait below needs the user row.
    Get("/p/api/v1/explore/recent_timeline");
    // The lambda assigns alice_ on every try and stops at the first non-empty id, so the member is
    // filled once the wait succeeds.
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return !(alice_ = QueryText(Db(), "SELECT id FROM user WHERE nas_uid = 1000")).empty(); }, seconds(10)));
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the process may be absent or
    // already gone.
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
  }

  json Get(const std::string& target) {
    auto r = Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken, "GET", target, ""));
    // Holds for refusals too: a bad period answers HTTP 200 and carries its 400 in the body's
    // "code".
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    // With exceptions off, a body that is not JSON gives a discarded value, which then fails the
    // caller's comparison.
    return json::parse(r.body, nullptr, false);
  }
  // The list of a page answer, checking the page around it.
  json List(const std::string& target) {
    json r = Get(target);
    EXPECT_EQ(r["code"], 0) << target << " -> " << r;
    const json& data = r["data"];
    // Three keys in all, so nothing may stand beside "count", "hasNext" and "list".
    EXPECT_TRUE(data.is_object() && data.size() == 3 && data["count"].is_null() && data["hasNext"].is_null())
        << target << " -> " << r;
    return data["list"];
  }
  // Keeps the order of the answer, so comparing the result checks the sorting as well.
  static std::vector<int64_t> Ids(const json& list) {
    std::vector<int64_t> ids;
    for (const json& v : list) ids.push_back(v["id"]);
    return ids;
  }

  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  // The ASSERT leaves this helper alone: a failed statement marks the test as failed, but its
  // later lines still run.
  void Exec(const std::string& sql) { ASSERT_EQ(ExecSpatial(Db(), sql), "") << sql; }

  // User photo `id` of alice over photo `id` (uuid "u<id>"), added at
  // `createdMs`, with photo columns `photoCols`/`photoVals` and user-photo
  // columns `upCols`/`upVals` (SQL lists starting with a comma, or empty).
  void Add(int64_t id, int64_t createdMs, const std::string& photoCols = "", const std::string& photoVals = "",
           const std::string& upCols = "", const std::string& upVals = "") {
    const std::string i = std::to_string(id);
    Exec("INSERT INTO photo (id, file_path, file_name, file_type, category, uuid" + photoCols + ") VALUES (" + i +
         ", '/vol1/1000/x/" + i + ".jpg', '" + i + ".jpg', 'jpg', 'photo', 'u" + i + "'" + photoVals + ")");
    // date_time is always a January 2024 day, whatever createdMs says: id 3 gives 3 % 9 + 1 = 4,
    // "2024:01:04". Photo 3 is thus inside kPeriod by date_time and outside it by created_at,
    // which shows that recent_photos filters on created_at.
    Exec("INSERT INTO user_photo (id, user_id, photo_id, date_time, created_at" + upCols + ") VALUES (" + i + ", " +
         alice_ + ", " + i + ", '2024:01:0" + std::to_string(id % 9 + 1) + " 00:00:00', " + std::to_string(createdMs) +
         upVals + ")");
  }

  std::unique_ptr<ServiceProcess> p_;
  // Row id of the user as text, ready to be joined into SQL.
  std::string alice_;
};

TEST_F(ExploreProcess, RoutesAnswerPagesOfTheUsersLibrary) {
  // Before any photo exists the list is an empty array, not null.
  EXPECT_EQ(Get("/p/api/v1/explore/geos"),
            json::parse(R"({"code":0,"msg":"","data":{"count":null,"hasNext":null,"list":[]}})"));

  // The first two times are the edges of kPeriod and must be found; the third is one second past
  // its end and must not.
  const int64_t jan1 = 1704067200000;      // 2024-01-01T00:00:00Z
  const int64_t jan31End = 1706745599000;  // 2024-01-31T23:59:59Z
  const int64_t feb1 = 1706745600000;      // 2024-02-01T00:00:00Z
  Add(1, jan1, ", country_code, city", ", 'CN', 'Beijing'");
  Add(2, jan31End, ", country_code, city", ", 'CN', 'Beijing'");
  Add(3, feb1, ", country_code, city", ", 'XK', 'Pristina'");
  // Three favourites, of which one may be offered: 4 is a jpg with a thumbnail, 5 becomes a gif, 6
  // has no thumbnail. Created a second before the period, they stay out of recent_photos.
  Add(4, jan1 - 1000, ", has_thumbnail", ", 1", ", is_collect", ", 1");
  Add(5, jan1 - 1000, ", has_thumbnail", ", 1", ", is_collect", ", 1");
  // Add writes 'jpg' as a fixed value, so the type is changed afterwards.
  Exec("UPDATE photo SET file_type = 'gif', file_name = '5.gif', file_path = '/vol1/1000/x/5.gif' WHERE id = 5");
  Add(6, jan1 - 1000, "", "", ", is_collect", ", 1");
  Exec("INSERT INTO user_tag (id, user_id, name) VALUES (31, " + alice_ +
       ", 'Holiday');"
       "INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (1, 31), (2, 31)");

  json recent = List(std::string("/p/api/v1/explore/recent_photos?") + kPeriod);
  // Newest first, with both edges included.
  EXPECT_EQ(Ids(recent), (std::vector<int64_t>{2, 1}));
  ASSERT_EQ(recent.size(), 2u);
  // dump() gives a number's bare digits, so an id sent as a JSON string would fail here by its
  // quotes.
  EXPECT_EQ(recent[1]["ownerId"].dump(), alice_);
  EXPECT_EQ(recent[1]["additional"]["thumbnail"]["sUrl"], "/p/api/v1/stream/p/t/1/s/u1");
  EXPECT_EQ(recent[1]["additional"]["tags"], json::parse(R"([{"id":31,"tagName":"Holiday"}])"));

  // 'CN' is answered by its name, 'XK' by the code itself. Beijing counts photos 1 and 2 and takes
  // its poster from the later one; photos 4 to 6 have no place and do not appear.
  EXPECT_EQ(
      List("/p/api/v1/explore/geos?limit=-1"),
      json::parse(R"([{"country":"中国","city":"Beijing","itemCount":2,"posterUrl":"/p/api/v1/stream/p/t/2/s/u2"},)"
                  R"({"country":"XK","city":"Pristina","itemCount":1,"posterUrl":"/p/api/v1/stream/p/t/3/s/u3"}])"));
  EXPECT_EQ(List("/p/api/v1/explore/tags"),
            json::parse(R"([{"name":"Holiday","itemCount":2,"posterUrl":"/p/api/v1/stream/p/t/2/s/u2"}])"));
  EXPECT_EQ(Ids(List("/p/api/v1/explore/recommended_photos")), (std::vector<int64_t>{4}));

  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Its date_time is 2024:01:08, so an entry for today can come only from created_at.
  Add(7, now);
  json days = List("/p/api/v1/explore/recent_timeline");
  // The photos added around January 2024 give no day here.
  ASSERT_EQ(days.size(), 1u);
  // Cuts the same `now` down to its UTC day; a second look at the clock could fall past midnight
  // and expect another date.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now)))};
  EXPECT_EQ(days[0], (json{{"year", static_cast<int>(today.year())},
                           {"month", static_cast<unsigned>(today.month())},
                           {"day", static_cast<unsigned>(today.day())},
                           {"itemCount", 1}}));
}

TEST_F(ExploreProcess, MalformedOrMissingPeriodsAnswer400AndTheProcessStaysUp) {
  const json refused = json::parse(R"({"code":400,"msg":"invalid start/end time","data":null})");
  // Dashes in start_time, with a valid end_time.
  EXPECT_EQ(Get("/p/api/v1/explore/recent_photos?start_time=2024-01-01%2000:00:00&end_time=2024:01:31%2023:59:59"),
            refused);
  EXPECT_EQ(Get("/p/api/v1/explore/recent_photos?start_time=2024:01:01%2000:00:00"), refused);
  // Neither bound is given, and the paging values are no numbers either.
  EXPECT_EQ(Get("/p/api/v1/explore/recent_photos?offset=x&limit=%FF"), refused);
  EXPECT_TRUE(p_->Running());
  // A valid period still gets a proper page, so the refusals left the service working.
  EXPECT_EQ(List(std::string("/p/api/v1/explore/recent_photos?") + kPeriod), json::array());
}

}  // namespace
}  // namespace itest
