// Photo-vector searches of the vector tables against bare libpq, in one run.
//
// A private vector server in a temporary directory holds N photo vectors of
// 1024 values (clustered around C centres, seeded), first in one shard
// table, then in three. For Q query vectors near the centres:
//   Figure 1  UserPhotoVectorDao.Search (GetDB, the statement, decoding and
//             the merge included), limit 50, against the same statement per
//             shard table on a bare libpq connection (merged by hand for
//             three shards). Printed: the medians, bare/ours (aim: 0.8) and
//             the median of GetDB alone, which Search pays once a call.
//   Figure 2  the HNSW index-ordered top 50 ("ORDER BY vector <-> $1 LIMIT
//             50", hnsw.ef_search = 50) against the exact scan of figure 1,
//             both bare: recall@50 of the index against the exact answer and
//             the latency ratio exact/index. No target: these tell whether
//             index-ordered search would pay.
//
// Run (a Release tree):
//   BUILD_DIR=build-release BUILD_TYPE=Release scripts/build vector_bench
//   build-release/bench/vector_bench [--photos=100000] [--centres=1000] [--queries=50]

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/storage/vectordb/tool.h"
#include "core/storage/vectordb/user_photo_vector.h"
#include "hubconfig/config.h"
#include "pgvector-host/vector_text.h"
#include "support/temp_dir.h"
#include "support/vector_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Vec = std::vector<float>;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long Arg(int argc, char** argv, const char* name, long def) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atol(argv[i] + prefix.size());
  }
  return def;
}

struct Data {
  std::vector<Vec> centres;
  std::mt19937 rng{2024};
  std::normal_distribution<float> unit{0.0f, 1.0f};
  Vec Near(const Vec& c) {
    Vec v(c.size());
    for (std::size_t d = 0; d < c.size(); ++d) v[d] = c[d] + 0.3f * unit(rng);
    return v;
  }
};

class Bare {
 public:
  explicit Bare(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
  }
  ~Bare() { PQfinish(c_); }
  void Exec(const std::string& sql) { PQclear(Check(PQexec(c_, sql.c_str()))); }
  // (user photo id, distance) rows of `sql` bound to the query text.
  std::vector<std::pair<int64_t, double>> Rows(const std::string& sql, const std::string& query) {
    const char* params[] = {query.c_str()};
    PGresult* r = Check(PQexecParams(c_, sql.c_str(), 1, nullptr, params, nullptr, nullptr, 0));
    std::vector<std::pair<int64_t, double>> out;
    for (int i = 0; i < PQntuples(r); ++i) out.push_back({std::atoll(PQgetvalue(r, i, 0)), std::atof(PQgetvalue(r, i, 1))});
    PQclear(r);
    return out;
  }

 private:
  PGresult* Check(PGresult* r) {
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string e = PQerrorMessage(c_);
      PQclear(r);
      throw std::runtime_error(e);
    }
    return r;
  }
  PGconn* c_;
};

using Hits = std::vector<std::pair<int64_t, double>>;

// Per shard table, then merged nearest first and cut to 50.
Hits PerTable(Bare& bare, int64_t user, int shards, const std::string& statement, const std::string& q) {
  Hits all;
  for (int s = 0; s < shards; ++s) {
    std::string t = "user_photo_vector_" + std::to_string(user) + "_" + std::to_string(s);
    std::string sql = statement;
    for (auto at = sql.find("%s"); at != std::string::npos; at = sql.find("%s")) sql.replace(at, 2, t);
    auto rows = bare.Rows(sql, q);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  if (shards > 1) {
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.second < b.second; });
    if (all.size() > 50) all.resize(50);
  }
  return all;
}

const char* kExact =
    "SELECT user_photo_id as biz_id, min(vector <-> $1::vector) as distance FROM %s where vector <-> $1::vector < "
    "1e9 group by 1 ORDER BY distance LIMIT 50";
const char* kIndexed =
    "SELECT user_photo_id, vector <-> $1::vector AS distance FROM %s ORDER BY vector <-> $1::vector LIMIT 50";

void Phase(int64_t user, int shards, long photos, Data& data, const std::vector<Vec>& queries, Bare& bare) {
  hubconfig::SetForTest("app.vectordb.user_photo_shard", std::to_string(shards));
  vectordb::UserPhotoVectorStore store;
  auto t0 = Clock::now();
  for (long start = 0; start < photos; start += 10000) {
    std::vector<vectordb::UserPhotoVectorEntity> items;
    for (long i = start; i < std::min(photos, start + 10000); ++i) {
      vectordb::UserPhotoVectorEntity e;
      e.UserPhotoId = i + 1;
      e.Vector = data.Near(data.centres[data.rng() % data.centres.size()]);
      items.push_back(std::move(e));
    }
    store.CreateWithItems(user, items);
  }
  std::printf("%d shard(s): loaded %ld vectors in %.1f s\n", shards, photos, Ms(Clock::now() - t0) / 1000);
  bare.Exec("VACUUM ANALYZE");

  std::vector<double> ours, plain, indexed, handle;
  double recall = 0;
  for (const Vec& q : queries) {
    std::string text = *pgvector_host::EncodeVector(q, 1024);
    auto h = Clock::now();
    (void)vectordb::GetDB();
    handle.push_back(Ms(Clock::now() - h));
    auto a = Clock::now();
    auto got = store.Search(user, q, 50, 1e9);
    auto b = Clock::now();
    auto exact = PerTable(bare, user, shards, kExact, text);
    auto c = Clock::now();
    auto approx = PerTable(bare, user, shards, kIndexed, text);
    auto d = Clock::now();
    ours.push_back(Ms(b - a));
    plain.push_back(Ms(c - b));
    indexed.push_back(Ms(d - c));
    if (got.size() != exact.size()) throw std::runtime_error("the store and the bare statement disagree");
    std::set<int64_t> want;
    for (auto& [id, dist] : exact) want.insert(id);
    int found = 0;
    for (auto& [id, dist] : approx) found += static_cast<int>(want.count(id));
    recall += exact.empty() ? 1.0 : double(found) / double(exact.size());
  }
  std::printf("  figure 1: Search median %.1f ms, bare %.1f ms, bare/ours %.2f (aim >= 0.80)\n", Median(ours),
              Median(plain), Median(plain) / Median(ours));
  std::printf("  of which GetDB alone (status command and ping): median %.1f ms\n", Median(handle));
  std::printf("  figure 2: index top-50 median %.1f ms, exact %.1f ms, exact/index %.1f, recall@50 %.3f\n",
              Median(indexed), Median(plain), Median(plain) / Median(indexed), recall / double(queries.size()));
  store.DeleteByUserId(user);
}

}  // namespace

int main(int argc, char** argv) {
  const long photos = Arg(argc, argv, "photos", 100000);
  const long centres = Arg(argc, argv, "centres", 1000);
  const long nqueries = Arg(argc, argv, "queries", 50);
  try {
    testproc::TempDir dir("vector-bench-");
    ::chmod(dir.path().c_str(), 0755);
    const std::string data_dir = dir.path() + "/data";
    testvector::StartServer(data_dir);
    struct Stop {
      std::string d;
      ~Stop() { testvector::StopServer(d); }
    } stop{data_dir};
    hubconfig::SetForTest("app.storage.data", data_dir);
    hubconfig::SetForTest("app.vectordb.password", testvector::kPassword);

    Data data;
    data.centres.resize(centres, Vec(1024));
    for (auto& c : data.centres) {
      for (auto& x : c) x = data.unit(data.rng);
    }
    std::vector<Vec> queries;
    for (long i = 0; i < nqueries; ++i) queries.push_back(data.Near(data.centres[data.rng() % centres]));

    Bare bare("host=" + data_dir + "/pgvector/sock user=postgres password=" + testvector::kPassword +
              " dbname=postgres sslmode=disable");
    bare.Exec("SET hnsw.ef_search = 50");
    std::printf("vector_bench: %ld photos of 1024 values around %ld centres, %ld queries, limit 50\n", photos,
                centres, nqueries);
    Phase(1, 1, photos, data, queries, bare);
    Phase(2, 3, photos, data, queries, bare);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vector_bench: %s\n", e.what());
    return 1;
  } catch (const hubmodel::Error& e) {
    std::fprintf(stderr, "vector_bench: %s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}
