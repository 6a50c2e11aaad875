// A folder's file-list page through the whole process ("getFileList" over
// the unix socket) against its bare SQL through sqlite3 in the same run: the
// count of the folder's photos, the page by the route's listing statement,
// and the tags of the page's photos (links, then tag names). Prints p50 and
// p99 of each over --rounds requests per page and the ratio of the p99s.
//
// The library: --photos photos of one user, half of them in one folder,
// the rest in folders of 1000, a tag on every 7th, written straight into
// the running process's photo.db.
//
// Run (as root: the process's sockets live in a private mount namespace):
//   ninja -C build folder_view_bench   (builds the service and simulators too)
//   build/bench/folder_view_bench [--photos=20000] [--rounds=200]

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/storage/dao/photo_columns.h"
#include "hublog/log.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "library_gen.h"
#include "support/private_namespace.h"
#include "support/request_signer.h"

namespace {

using benchgen::Clock;
using nlohmann::json;

constexpr const char* kSalt = "Fb4eNcHvI3wP7aG9eR1cE5sT2xY6qZ";
constexpr const char* kApiKey = "7e1a3c5b-9d2f-4e6a-8b0c-2d4f6a8c0e1b";
constexpr const char* kFolder = "/vol1/1000/Photos/Big";
constexpr int kTags = 20;
constexpr int kPage = 100;

using benchkit::Fail;
using benchkit::Ms;
using benchkit::Percentile;

// Every other photo lies in the benchmarked folder, under a name whose
// order differs from its date's.
entity::Photo LibraryPhoto(int i) {
  // The photo starts as the generator makes it, and only even numbers are changed: their name,
  // directory and full path are set together so that the three agree. The multiplication scatters
  // the names. Number 1262 gives IMG_9993778.jpg, while 1264 gives 10009616, wraps past the
  // modulus and becomes IMG_0009597.jpg, so neighbours in number are far apart by name.
  entity::Photo p = benchgen::MakePhoto(i);
  if (i % 2 == 0) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%07d.jpg", (i * 7919) % 10000019);
    p.FileName = name;
    p.FileDir = kFolder;
    p.FilePath = std::string(kFolder) + "/" + name;
  }
  return p;
}

// Writes the library in slices of up to 1000 photos, each slice's photo and user_photo rows in one
// transaction; 2500 photos make slices of 1000, 1000 and 500. The tags come last because their
// links are selected from user_photo rows that must already be committed.
void BuildLibrary(const std::string& path, int64_t user, int photos) {
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) Fail(opened.error().Text());
  hubdb::Db& db = **opened;
  for (int base = 0; base < photos; base += 1000) {
    const int n = std::min(1000, photos - base);
    std::vector<entity::Photo> slice;
    for (int i = base; i < base + n; ++i) slice.push_back(LibraryPhoto(i));
    auto tx = hubdb::Tx::Begin(db);
    hubdb::Client c(tx);
    if (!hubdb::InsertBatch(c, std::span<entity::Photo>(slice), 1500)) Fail("photo insert failed");
    std::vector<entity::UserPhoto> users;
    for (const auto& p : slice) {
      entity::UserPhoto u = benchgen::MakeUserPhoto(p);
      // Replaces the generator's owner with the id read from the service's own user table. The tag
      // insert and the queries of both sides filter on this user.
      u.UserId = user;
      users.push_back(std::move(u));
    }
    if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(users), 1500) || !tx->Commit()) Fail("insert failed");
  }
  // Tags get the explicit ids 1 to 20, because the link statement computes tag ids instead of
  // looking them up.
  std::string sql = "BEGIN;";
  for (int t = 1; t <= kTags; ++t) {
    sql += "INSERT INTO user_tag (id, user_id, name) VALUES (" + std::to_string(t) + ", " + std::to_string(user) +
           ", 'tag" + std::to_string(t) + "');";
  }
  // The remainder plus one stays within 1 to kTags: row 7 gets tag 8, row 140 gets tag 1. As 7 and
  // 20 share no factor, a large enough library spreads its links over all the tags.
  sql += "INSERT INTO user_photo_tag (user_photo_id, tag_id) SELECT id, 1 + id % " + std::to_string(kTags) +
         " FROM user_photo WHERE user_id = " + std::to_string(user) + " AND id % 7 = 0;COMMIT;";
  if (!itest::ExecSql(path, sql)) Fail("tag insert failed");
}

// The bare side: the same statements, prepared once, through sqlite3.
class Bare {
 public:
  explicit Bare(const std::string& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Fail("open " + db);
    count_ = Prepare(
        "SELECT count(1) FROM user_photo INNER JOIN photo p ON p.id = user_photo.photo_id "
        "WHERE user_photo.user_id = ? AND p.file_dir = ?");
    // A sort column cannot be bound as a parameter, so each order has its own statement. The order
    // of this list matters: Run takes index 0 for names and index 1 for dates.
    for (const char* column : {"p.file_name", "up.date_time"}) {
      page_.push_back(Prepare("SELECT up.id, up.photo_id, up.description, up.is_collect, up.date_time, up.is_live, " +
                              dao::PhotoColumnSet() +
                              ", up.live_video_id FROM user_photo up INNER JOIN photo p ON p.id = up.photo_id "
                              "WHERE up.user_id = ? AND p.file_dir = ? ORDER BY " +
                              column + " LIMIT ? OFFSET ?"));
    }
  }
  // Statements are finalized before the close, since sqlite3_close refuses a connection that still
  // has live ones.
  ~Bare() {
    sqlite3_finalize(count_);
    for (sqlite3_stmt* s : page_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // The page's rows (by name when `byName`, else by date), with the count
  // and the tags of the page; the number of rows.
  size_t Run(int64_t user, bool byName, int64_t offset, int64_t* total) {
    // Bindings survive a reset, but both are set again on each call because the user is an
    // argument.
    sqlite3_bind_int64(count_, 1, user);
    benchgen::BindText(count_, 2, folder_);
    if (sqlite3_step(count_) == SQLITE_ROW) *total = sqlite3_column_int64(count_, 0);
    // Without the reset the statement would stay open, holding its read of the database, and could
    // not be bound again in the next round.
    sqlite3_reset(count_);

    sqlite3_stmt* s = page_[byName ? 0 : 1];
    sqlite3_bind_int64(s, 1, user);
    benchgen::BindText(s, 2, folder_);
    sqlite3_bind_int64(s, 3, kPage);
    sqlite3_bind_int64(s, 4, offset);
    std::vector<int64_t> ids;
    std::vector<std::string> copied;
    // Each column is copied out as text, so the measured time covers fetching the values and not
    // just stepping over the rows.
    while (sqlite3_step(s) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(s, 0));
      for (int c = 0; c < sqlite3_column_count(s); ++c) copied.push_back(benchgen::Text(s, c));
    }
    sqlite3_reset(s);
    // An offset past the end leaves no ids to look tags up for; the total has been filled in by
    // then.
    if (ids.empty()) return 0;

    std::string in;
    // Builds a list such as 3,5,9. The values are integers read from the database, so they need no
    // quoting.
    for (int64_t id : ids) in += (in.empty() ? "" : ",") + std::to_string(id);
    std::vector<int64_t> tagIds;
    Each("SELECT id, user_photo_id, tag_id FROM user_photo_tag WHERE user_photo_id IN (" + in + ")",
         [&](sqlite3_stmt* row) { tagIds.push_back(sqlite3_column_int64(row, 2)); });
    if (!tagIds.empty()) {
      std::string tags;
      // Photos sharing a tag repeat its id here, as in 8,15,8; IN still returns each tag row once.
      for (int64_t id : tagIds) tags += (tags.empty() ? "" : ",") + std::to_string(id);
      Each("SELECT id, name, user_id FROM user_tag WHERE id IN (" + tags + ")",
           [&](sqlite3_stmt* row) { copied.push_back(benchgen::Text(row, 1)); });
    }
    return ids.size();
  }

 private:
  // The caller owns the statement and must finalize it. The SQL text may go away once this
  // returns.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db_));
    return s;
  }
  template <class F>
  void Each(const std::string& sql, F&& row) {
    // The id lists change from page to page, so these statements are compiled on every call and
    // that cost is part of the bare time.
    sqlite3_stmt* s = Prepare(sql);
    while (sqlite3_step(s) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
  }

  const std::string folder_ = kFolder;  // bound without a copy
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  std::vector<sqlite3_stmt*> page_;
};

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 20000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 200));
  // With 200 photos the folder holds 100, just enough to fill the first page.
  if (photos < 2 * kPage || rounds < 2) Fail("need --photos>=200, --rounds>=2");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testproc::EnterPrivateNamespace()) return 1;
  // The final 0 keeps a value already set in the environment.
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  hublog::SetLevel(hublog::Level::Error);

  // The same salt and key sign the requests below; a mismatch between the two would make the
  // signatures differ.
  itest::ServiceProcess p(
      itest::ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}});
  p.Start();
  if (!p.WaitForSockets()) Fail("vesk-photos did not start: " + p.Stderr());
  auto call = [&](const std::string& target) {
    auto r = itest::Send(itest::kPublicSock,
                         itest::SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken, "GET", target));
    // With exceptions off, a body that is not JSON becomes a discarded value, which the object
    // check then turns into a failure showing the raw reply.
    json envelope = json::parse(r.body, nullptr, false);
    if (!envelope.is_object() || envelope["code"] != 0) Fail(target + ": " + r.body);
    return envelope;
  };
  const std::string db = p.WorkDir() + "/db/photo.db";
  call("/p/api/v1/folder_view/checkFolderAccess?folderPath=%2Fvol1");
  std::string alice;
  // Polls for the user's row every 50 ms for at most 200 tries, about ten seconds, and stops at
  // the first non-empty answer.
  for (int i = 0; i < 200 && (alice = itest::QueryText(db, "SELECT id FROM user WHERE nas_uid = 1000")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (alice.empty()) Fail("no user row for alice");
  const int64_t user = std::stoll(alice);

  // Even numbers starting at 0 go into the folder, so an odd count rounds up: 5 photos put 3
  // there.
  std::printf("writing %d photos of one user, %d of them in %s...\n", photos, (photos + 1) / 2, kFolder);
  BuildLibrary(db, user, photos);
  Bare bare(db);

  // Half of the folder's photos: 20000 photos put 10000 in the folder, and the page starts at
  // offset 5000.
  const int64_t middle = (photos / 2) / 2;
  const struct {
    const char* name;
    bool byName;
    int64_t offset;
  } pages[] = {{"by name, middle page", true, middle}, {"by date, first page", false, 0}};
  std::printf("a page of %d; %d requests per page over the socket, against the bare SQL\n", kPage, rounds);
  std::printf("%-24s %8s %10s %10s %10s %10s %10s\n", "page", "total", "ours p50", "ours p99", "bare p50", "bare p99",
              "p99 ratio");
  for (const auto& page : pages) {
    // The encoded path must name the same folder as kFolder, and orderBy 2 or 0 must match the
    // name or date statement of the bare side, or the two would be timing different pages.
    const std::string target =
        std::string("/p/api/v1/folder_view/getFileList?folderPath=%2Fvol1%2F1000%2FPhotos%2FBig") +
        "&orderBy=" + (page.byName ? "2" : "0") + "&limit=" + std::to_string(kPage) +
        "&offset=" + std::to_string(page.offset);
    std::vector<double> ours, bareMs;
    int64_t oursTotal = 0, bareTotal = 0;
    size_t oursRows = 0, bareRows = 0;
    for (int r = 0; r < rounds; ++r) {
      // The sides alternate which goes first.
      auto runOurs = [&] {
        const auto start = Clock::now();
        // The timed span covers signing the request, the exchange over the socket and parsing the
        // reply; the fields are read after the clock stops.
        json answer = call(target);
        ours.push_back(Ms(Clock::now() - start));
        oursTotal = answer["data"]["total"];
        oursRows = answer["data"]["list"].size();
      };
      auto runBare = [&] {
        const auto start = Clock::now();
        bareRows = bare.Run(user, page.byName, page.offset, &bareTotal);
        bareMs.push_back(Ms(Clock::now() - start));
      };
      if (r % 2 == 0) {
        runOurs();
        runBare();
      } else {
        runBare();
        runOurs();
      }
    }
    // Compares the totals and row counts of the last round, so that no ratio is printed for sides
    // that returned different amounts of data. The rows' contents are not compared.
    if (oursTotal != bareTotal || oursRows != bareRows) {
      Fail(std::string(page.name) + ": ours " + std::to_string(oursRows) + "/" + std::to_string(oursTotal) + ", bare " +
           std::to_string(bareRows) + "/" + std::to_string(bareTotal));
    }
    const double oursP99 = Percentile(ours, 0.99), bareP99 = Percentile(bareMs, 0.99);
    std::printf("%-24s %8lld %8.2fms %8.2fms %8.2fms %8.2fms %10.2f\n", page.name, static_cast<long long>(oursTotal),
                Percentile(ours, 0.5), oursP99, Percentile(bareMs, 0.5), bareP99, oursP99 / bareP99);
  }
  p.Signal(SIGTERM);
  p.WaitExit(std::chrono::seconds(60));
  return 0;
}
