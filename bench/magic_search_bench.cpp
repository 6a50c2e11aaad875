// Magic search through the whole process on --photos stored photo vectors of
// 1024 components of one user (the service's own shard table with its HNSW
// index), for a smart-category keyword whose prompt vector is stored (no
// text-to-vector call), against the bare pgvector query of the store with
// the same vector, threshold and limit on a bare libpq connection, in the
// same run. Prints p50 and p99 of each over --rounds requests and the ratio
// of the p99s (aim: at most 2), for the full view and the "simple" view.
//
// The vectors lie in --clusters clusters; the keyword's prompt vector is the
// centre of cluster 0, so about photos / clusters photos lie within the
// category's distance. The photo rows are written into the running
// process's photo.db, the vectors into its vector server with COPY.
//
// Run (as root: the process's sockets live in a private mount namespace):
//   ninja -C build magic_search_bench   (builds the service and simulators too)
//   build/bench/magic_search_bench [--photos=100000] [--clusters=50] [--rounds=40]

#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/common/smart_category.h"
#include "hublog/log.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "library_gen.h"
#include "support/private_namespace.h"

namespace {

using benchgen::Clock;
using nlohmann::json;

constexpr const char* kSalt = "Mb4gIcSeArCh8eNcH1sA1tF0rW3bX9";
constexpr const char* kApiKey = "7a9c1e3f-5b7d-4e9f-8a2c-4d6f8b0a2c4e";
constexpr const char* kPassword = "864209";
constexpr const char* kDo = "/p/api/v1/magic-search/do";
constexpr const char* kKeyword = "湖泊";
// Matches the vector(1024) column of the prompt table below and the category's SearchDistance1024.
constexpr std::size_t kDim = 1024;
// Bound as the bare query's LIMIT. The hit counts of both sides are compared, so it has to equal
// the limit the service applies.
constexpr int64_t kLimit = 5000;

using benchkit::Fail;
using benchkit::Ms;
using benchkit::Percentile;

// pgvector's text form: {0.5, -1} becomes "[0.5,-1]". Seven significant digits may lose a float's
// last bits, but the stored prompt and the bare query share one such text, so both sides measure
// from the same point.
std::string Literal(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.7g", i ? "," : "", static_cast<double>(v[i]));
    out += buf;
  }
  return out + "]";
}

// Photos and one user photo each of `user`, straight into photo.db; the
// user photo ids, in order.
std::vector<int64_t> BuildLibrary(const std::string& path, int64_t user, int photos) {
  // A second handle on the database the running service also uses.
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) Fail(opened.error().Text());
  hubdb::Db& db = **opened;
  // One transaction per slice, so SQLite's write lock is released between slices and the service
  // can get in. 2500 photos make slices of 1000, 1000 and 500.
  for (int base = 0; base < photos; base += 1000) {
    const int n = std::min(1000, photos - base);
    std::vector<entity::Photo> slice;
    for (int i = base; i < base + n; ++i) slice.push_back(benchgen::MakePhoto(i));
    auto tx = hubdb::Tx::Begin(db);
    hubdb::Client c(tx);
    // Goes before the user photos are made, because a photo's Id exists only once its row is
    // inserted.
    if (!hubdb::InsertBatch(c, std::span<entity::Photo>(slice), 1500)) Fail("photo insert failed");
    std::vector<entity::UserPhoto> users;
    for (const auto& p : slice) {
      entity::UserPhoto u = benchgen::MakeUserPhoto(p);
      // Replaces the generator's user with the service's own row id; the SELECT below filters by
      // it.
      u.UserId = user;
      users.push_back(std::move(u));
    }
    if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(users), 1500) || !tx->Commit()) Fail("insert failed");
  }
  // Ordered by id, so that position i here pairs with vector i in Copy.
  auto ids =
      hubdb::QueryRows<int64_t>(hubdb::Client(db), "SELECT id FROM user_photo WHERE user_id = ? ORDER BY id", user);
  if (!ids) Fail("reading the user photo ids failed: " + ids.error().Text());
  return *ids;
}

// Owns one libpq connection, hence no copies: two owners would finish it twice. Errors of the
// server end in Fail, so callers get no status back.
class Pg {
 public:
  explicit Pg(const std::string& sock) {
    // The host is a directory, which makes libpq connect through the Unix socket in it instead of
    // TCP.
    const std::string info =
        "host=" + sock + " user=postgres password=" + kPassword + " dbname=postgres sslmode=disable";
    conn_ = PQconnectdb(info.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) Fail(std::string("vector server: ") + PQerrorMessage(conn_));
    // Drops notices that libpq would print to stderr, such as the one CREATE TABLE IF NOT EXISTS
    // raises for an existing table.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~Pg() { PQfinish(conn_); }
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;

  void Exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    // Copied before PQclear, which frees the message along with the result. The statement is cut
    // to 120 characters in the failure text because the prompt INSERT carries a whole vector.
    const std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) Fail(sql.substr(0, 120) + ": " + err);
  }
  // COPY of "<user photo id>\t<vector>" lines.
  void Copy(const std::string& table, const std::vector<int64_t>& ids, const std::vector<std::vector<float>>& vectors) {
    // Needs a vector for each id, since both are read by the same index. In COPY's text format a
    // tab parts the columns and a newline ends the row.
    PGresult* r = PQexec(conn_, ("COPY " + table + " (user_photo_id, vector) FROM STDIN").c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) Fail(std::string("COPY: ") + PQresultErrorMessage(r));
    PQclear(r);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string line = std::to_string(ids[i]) + "\t" + Literal(vectors[i]) + "\n";
      if (PQputCopyData(conn_, line.data(), static_cast<int>(line.size())) != 1) Fail("COPY data failed");
    }
    // A null message ends the data normally; a text there would make the server abort the COPY.
    if (PQputCopyEnd(conn_, nullptr) != 1) Fail("COPY end failed");
    // The server reports the outcome only now, and the connection takes no further command until
    // PQgetResult has returned null.
    while ((r = PQgetResult(conn_)) != nullptr) {
      if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(std::string("COPY: ") + PQresultErrorMessage(r));
      PQclear(r);
    }
  }
  // The store's search statement with the same parameters; its rows.
  int Search(const std::string& table, const std::string& vector, double threshold, int64_t limit) {
    // Grouping folds several vectors of one photo into its nearest, so LIMIT counts photos, not
    // vectors. The threshold is strict: a photo exactly at it is left out.
    const std::string sql = "SELECT user_photo_id as biz_id, min(vector <-> $1::vector) as distance FROM " + table +
                            " where vector <-> $1::vector < $2::float8 group by 1 ORDER BY distance LIMIT $3::int8";
    char thr[32];
    // 17 significant digits carry a double through text unchanged, so the border is not shifted by
    // rounding.
    std::snprintf(thr, sizeof thr, "%.17g", threshold);
    const std::string lim = std::to_string(limit);
    const char* values[] = {vector.c_str(), thr, lim.c_str()};
    // No parameter types are passed; the casts in the statement set them. The final 0 asks for
    // text results.
    PGresult* r = PQexecParams(conn_, sql.c_str(), 3, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Fail(std::string("search: ") + PQresultErrorMessage(r));
    int rows = PQntuples(r);
    // Parses each id so that the bare time includes reading the rows out, not just receiving them.
    for (int i = 0; i < rows; ++i) (void)std::strtoll(PQgetvalue(r, i, 0), nullptr, 10);
    PQclear(r);
    return rows;
  }

 private:
  PGconn* conn_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const int clusters = static_cast<int>(benchkit::IntFlag(argc, argv, "clusters", 50));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 40));
  if (photos < 1000 || clusters < 2 || rounds < 2) Fail("need --photos>=1000, --clusters>=2, --rounds>=2");
  // Line buffering shows progress at once even when the output goes to a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Has to precede the service's start, so that its sockets lie in the private namespace.
  if (!testproc::EnterPrivateNamespace()) return 1;
  // The 0 keeps a value the caller has already set.
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  hublog::SetLevel(hublog::Level::Error);
  const common::SmartCategory* category = common::FindSmartCategory(kKeyword);
  // A distance of zero or less would match no photo under the strict comparison in Search.
  if (category == nullptr || category->SearchDistance1024 <= 0) Fail("no distance for the keyword's category");
  const double threshold = static_cast<double>(category->SearchDistance1024);

  // The same salt and key sign the requests in call, and the same password logs Pg in, so these
  // must stay in step.
  itest::ServiceProcess p(itest::ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt},
                                                     {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
                                                     {"APP_VECTORDB_PASSWORD", kPassword}},
                          testproc::BusSim::Config(), testproc::AiSim::Config("installed_img_txt: clip-768\n"));
  if (::chmod(p.WorkDir().c_str(), 0755) != 0) Fail("chmod of the working directory failed");
  p.Start();
  if (!p.WaitForSockets()) Fail("vesk-photos did not start: " + p.Stderr());
  // Signs, sends and parses one request as alice. Parsing without exceptions turns a non-JSON
  // answer into a non-object, which fails here with the raw body. All of this counts in the
  // service's measured time.
  auto call = [&](const std::string& target, const std::string& body) {
    auto r = itest::Send(itest::kPublicSock, itest::SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken,
                                                                      "POST", target, body));
    json envelope = json::parse(r.body, nullptr, false);
    if (!envelope.is_object() || envelope["code"] != 0) Fail(target + ": " + r.body);
    return envelope;
  };
  const std::string db = p.WorkDir() + "/db/photo.db";
  call("/p/api/v1/magic-search/ready", "");  // makes alice's user row and vector table
  std::string alice;
  // Waits for the user row for up to 200 × 50 ms, about 10 s; an empty text means it is not there
  // yet.
  for (int i = 0; i < 200 && (alice = itest::QueryText(db, "SELECT id FROM user WHERE nas_uid = 1000")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (alice.empty()) Fail("no user row for alice");
  const int64_t user = std::stoll(alice);
  const std::string table = "user_photo_vector_" + alice + "_0";

  std::printf("writing %d photos of one user...\n", photos);
  const std::vector<int64_t> ids = BuildLibrary(db, user, photos);
  // A differing count would mean rows other than the ones just written, or missing ones.
  if (ids.size() != static_cast<std::size_t>(photos)) Fail("the library has another size");

  // Centres far apart (about 3.2), photos about 1.1 from their centre.
  std::mt19937 rng(36);
  // Over 1024 components a deviation grows by √1024 = 32: 0.035 × 32 ≈ 1.1 from photo to centre,
  // and 0.07 × √2 × 32 ≈ 3.2 between centres.
  std::normal_distribution<float> centreDist(0.0f, 0.07f), noise(0.0f, 0.035f);
  std::vector<std::vector<float>> centres(static_cast<std::size_t>(clusters), std::vector<float>(kDim));
  for (auto& c : centres) {
    for (float& x : c) x = centreDist(rng);
  }
  std::vector<std::vector<float>> vectors(ids.size(), std::vector<float>(kDim));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Photos go round the clusters in turn. By default 100000 / 50 = 2000 belong to cluster 0,
    // below kLimit; far fewer clusters would let the limit cut the hits.
    const auto& c = centres[i % centres.size()];
    for (std::size_t k = 0; k < kDim; ++k) vectors[i][k] = c[k] + noise(rng);
  }
  Pg pg(p.WorkDir() + "/data/vesk-photos/pgvector/sock");
  std::printf("storing %d vectors of %zu components (HNSW index kept up)...\n", photos, kDim);
  const auto copyStart = Clock::now();
  pg.Copy(table, ids, vectors);
  // Refreshes the planner's statistics after the bulk load, before anything is timed.
  pg.Exec("ANALYZE " + table);
  std::printf("stored in %.1f s\n", benchgen::Seconds(Clock::now() - copyStart));
  pg.Exec(
      "CREATE TABLE IF NOT EXISTS category_prompt_vector (id bigserial PRIMARY KEY, prompt varchar NOT NULL DEFAULT "
      "'', vector vector(1024))");
  const std::string query = Literal(centres[0]);
  // Must be stored before the first search, or the keyword would need a text-to-vector call.
  pg.Exec("INSERT INTO category_prompt_vector (prompt, vector) VALUES ('" + std::string(kKeyword) + "', '" + query +
          "')");

  // Taken after the setup, so the check at the end covers just the searches.
  const std::size_t aiBefore = p.Ai()->Requests().size();
  std::printf(
      "%d photo vectors of one user, keyword %s (stored prompt, distance %.2f, limit %lld); %d requests per "
      "view over the socket, against the bare pgvector query\n",
      photos, kKeyword, threshold, static_cast<long long>(kLimit), rounds);
  std::printf("%-14s %8s %10s %10s %10s %10s %12s\n", "view", "hits", "ours p50", "ours p99", "bare p50", "bare p99",
              "p99 ratio");
  for (const char* view : {"", "simple"}) {
    const std::string body = json{{"keyword", kKeyword}, {"viewMode", view}}.dump();
    std::vector<double> ours, bare;
    std::size_t oursHits = 0;
    int bareHits = 0;
    for (int r = 0; r < rounds; ++r) {
      auto runOurs = [&] {
        const auto start = Clock::now();
        json answer = call(kDo, body);
        ours.push_back(Ms(Clock::now() - start));
        const json& data = answer["data"];
        // The two views return their hits under different keys.
        oursHits = std::string(view) == "simple" ? data["idList"].size() : data["list"].size();
      };
      auto runBare = [&] {
        const auto start = Clock::now();
        bareHits = pg.Search(table, query, threshold, kLimit);
        bare.push_back(Ms(Clock::now() - start));
      };
      // The order alternates so that neither side always runs on caches the other has just warmed.
      if (r % 2 == 0) {
        runOurs();
        runBare();
      } else {
        runBare();
        runOurs();
      }
    }
    // Times are comparable only if both sides found equally many photos; the counts are those of
    // the last round.
    if (oursHits != static_cast<std::size_t>(bareHits)) {
      Fail(std::string("view ") + view + ": ours " + std::to_string(oursHits) + " hits, bare " +
           std::to_string(bareHits));
    }
    const double oursP99 = Percentile(ours, 0.99), bareP99 = Percentile(bare, 0.99);
    std::printf("%-14s %8zu %8.1fms %8.1fms %8.1fms %8.1fms %12.2f\n", *view ? view : "full", oursHits,
                Percentile(ours, 0.5), oursP99, Percentile(bare, 0.5), bareP99, oursP99 / bareP99);
  }
  // An unchanged count shows that the stored prompt vector served each search.
  if (p.Ai()->Requests().size() != aiBefore) Fail("the keyword asked the AI manager");
  std::printf("the AI manager was not asked\n");
  p.Signal(SIGTERM);
  p.WaitExit(std::chrono::seconds(90));
  return 0;
}
