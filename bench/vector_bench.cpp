// The private vector server and its photo-vector searches against bare
// libpq and bare child processes, in one run.
//
// Server part:
//   Cold start  GetDB on a fresh data directory (initdb, start, connect,
//               extension) against the same commands spawned bare (chown,
//               initdb, pg_ctl start with the same options) and a bare libpq
//               connection making the extension. Printed: the medians over
//               R rounds (taken in turns) and bare/ours (aim: 0.9).
//   Warm path   K calls of GetDB, each followed by "SELECT 1", from 8
//               threads, against K "SELECT 1" on 8 bare libpq connections.
//               Printed: bare/ours and the share of the wall time that the
//               status command (run alone between slices of the run,
//               median) takes at one per call.
//               GetDB runs it under one mutex, so the calls queue behind it.
//
// Table part: a private vector server in a temporary directory holds N photo
// vectors of 1024 values (clustered around C centres, seeded), first in one
// shard table, then in three. For Q query vectors near the centres:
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
//   build-release/bench/vector_bench [--part=all|server|tables] [--cold=3]
//     [--calls=2000] [--photos=100000] [--centres=1000] [--queries=50]

#include <fcntl.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/storage/vectordb/tool.h"
#include "core/storage/vectordb/user_photo_vector.h"
#include "hubconfig/config.h"
#include "hubutils/process/child.h"
#include "pgvector-host/vector_text.h"
#include "support/temp_dir.h"
#include "support/vector_server.h"

extern char** environ;

namespace {

using benchkit::Median;

using Clock = std::chrono::steady_clock;
using Vec = std::vector<float>;

using benchkit::Ms;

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
    for (int i = 0; i < PQntuples(r); ++i)
      out.push_back({std::atoll(PQgetvalue(r, i, 0)), std::atof(PQgetvalue(r, i, 1))});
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

constexpr const char* kPgCtl = "/usr/lib/postgresql/15/bin/pg_ctl";

std::string Conninfo(const std::string& base) {
  return "host=" + base + "/sock user=postgres password=" + testvector::kPassword + " dbname=postgres sslmode=disable";
}

// Stops the server of a data directory and removes it on every way out.
struct StopsServer {
  std::string data_dir;
  ~StopsServer() { testvector::StopServer(data_dir); }
};

// A child spawned bare: no pipes (output to /dev/null), waited for with
// waitpid; `env` on top of this process's environment. Throws unless it
// exits 0.
void Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    });
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(argv[0] + ": cannot start: " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

// What GetDB does on a fresh directory, done by hand.
void BareColdStart(const std::string& base) {
  std::filesystem::create_directories(base + "/sock");
  ::chmod(base.c_str(), 0755);
  ::chmod((base + "/sock").c_str(), 0755);
  const std::string pwfile = base + "/pwfile.txt";
  {
    int fd = ::open(pwfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, testvector::kPassword, 6) != 6) throw std::runtime_error("write " + pwfile);
    ::close(fd);
  }
  Spawn({"sudo", "chown", "-R", "postgres:postgres", base});
  Spawn({"sudo", "-u", "postgres", "/usr/lib/postgresql/15/bin/initdb", "-D", base + "/db", "--pwfile=" + pwfile,
         "--auth=scram-sha-256"},
        {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"});
  ::unlink(pwfile.c_str());
  Spawn({"sudo", "-u", "postgres", kPgCtl, "-D", base + "/db", "-o",
         "-c listen_addresses='' -c unix_socket_directories='" + base +
             "/sock' -c logging_collector=on -c log_directory='" + base + "/logs' -c log_filename='postgresql.log'",
         "start"});
  Bare(Conninfo(base)).Exec("CREATE EXTENSION IF NOT EXISTS vector");
}

// One fresh data directory under `root` for `start`, removed (its server
// stopped) afterwards; the time `start` took, in ms.
double FreshStart(const std::string& root, const std::string& name,
                  const std::function<void(const std::string&)>& start) {
  const std::string data_dir = root + "/" + name;
  std::filesystem::create_directories(data_dir);
  ::chmod(data_dir.c_str(), 0755);
  StopsServer stop{data_dir};
  auto a = Clock::now();
  start(data_dir);
  return Ms(Clock::now() - a);
}

void ColdStart(const std::string& root, long rounds) {
  std::vector<double> ours, bare;
  auto mine = [&](long r) {
    ours.push_back(FreshStart(root, "ours-" + std::to_string(r), [](const std::string& data_dir) {
      hubconfig::SetForTest("app.storage.data", data_dir);
      (void)vectordb::GetDB();
    }));
  };
  auto theirs = [&](long r) {
    bare.push_back(FreshStart(root, "bare-" + std::to_string(r),
                              [](const std::string& data_dir) { BareColdStart(data_dir + "/pgvector"); }));
  };
  // Taken in turns, each side first every other round, so neither gains
  // from what the other left in the page cache.
  for (long r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      mine(r);
      theirs(r);
    } else {
      theirs(r);
      mine(r);
    }
  }
  std::printf("cold start (%ld rounds): GetDB median %.0f ms, bare %.0f ms, bare/ours %.2f (aim >= 0.90)\n", rounds,
              Median(ours), Median(bare), Median(bare) / Median(ours));
}

// Runs `calls` times `one(thread)` spread over `threads` threads; the wall
// time in ms. The first failure of any thread is thrown.
double OnThreads(int threads, long calls, const std::function<void(int)>& one) {
  std::atomic<long> next{0};
  std::string failure;
  std::mutex mu;
  auto a = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      try {
        while (next++ < calls) one(t);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failure = e.what();
      } catch (const hubmodel::Error& e) {
        std::lock_guard lock(mu);
        failure = e.Text();
      }
    });
  }
  for (auto& th : pool) th.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  return Ms(Clock::now() - a);
}

void WarmPath(const std::string& data_dir, long calls) {
  constexpr int kThreads = 8;
  constexpr long kSlices = 10;
  const std::string base = data_dir + "/pgvector";
  // The status command alone is timed between slices of the run, so its
  // samples see the load the calls saw.
  std::vector<double> status;
  double ours = 0;
  for (long slice = 0; slice < kSlices; ++slice) {
    ours += OnThreads(kThreads, calls / kSlices + (slice < calls % kSlices ? 1 : 0), [](int) {
      auto one = vectordb::GetDB()->QueryInt("SELECT 1");
      if (!one || *one != 1) throw std::runtime_error("SELECT 1 through GetDB failed");
    });
    for (int i = 0; i < 3; ++i) {
      auto a = Clock::now();
      auto run = hubutils::process::Run({"sudo", "-u", "postgres", kPgCtl, "-D", base + "/db", "status"});
      status.push_back(Ms(Clock::now() - a));
      if (!run || run->out.find("server is running") == std::string::npos) throw std::runtime_error("status command");
    }
  }
  std::vector<std::unique_ptr<Bare>> conns;
  for (int t = 0; t < kThreads; ++t) conns.push_back(std::make_unique<Bare>(Conninfo(base)));
  double bare = OnThreads(kThreads, calls, [&](int t) { conns[t]->Exec("SELECT 1"); });

  std::printf(
      "warm path (%ld calls, %d threads): GetDB + SELECT 1 %.0f ms (%.2f ms a call), bare %.0f ms "
      "(%.3f ms a call), bare/ours %.4f\n",
      calls, kThreads, ours, ours / calls, bare, bare / calls, bare / ours);
  std::printf("  status command alone: median %.1f ms; at one a call that is %.0f%% of GetDB's wall time\n",
              Median(status), 100.0 * Median(status) * calls / ours);
}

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
  const std::string part = benchkit::TextFlag(argc, argv, "part", "all");
  const long rounds = benchkit::IntFlag(argc, argv, "cold", 3);
  const long calls = benchkit::IntFlag(argc, argv, "calls", 2000);
  const long photos = benchkit::IntFlag(argc, argv, "photos", 100000);
  const long centres = benchkit::IntFlag(argc, argv, "centres", 1000);
  const long nqueries = benchkit::IntFlag(argc, argv, "queries", 50);
  if (part != "all" && part != "server" && part != "tables") {
    std::fprintf(stderr, "vector_bench: --part is all, server or tables\n");
    return 2;
  }
  try {
    testproc::TempDir dir("vector-bench-");
    ::chmod(dir.path().c_str(), 0755);
    hubconfig::SetForTest("app.vectordb.password", testvector::kPassword);
    if (part != "tables") ColdStart(dir.path(), rounds);

    const std::string data_dir = dir.path() + "/data";
    testvector::StartServer(data_dir);
    StopsServer stop{data_dir};
    hubconfig::SetForTest("app.storage.data", data_dir);
    if (part != "tables") WarmPath(data_dir, calls);
    if (part == "server") return 0;

    Data data;
    data.centres.resize(centres, Vec(1024));
    for (auto& c : data.centres) {
      for (auto& x : c) x = data.unit(data.rng);
    }
    std::vector<Vec> queries;
    for (long i = 0; i < nqueries; ++i) queries.push_back(data.Near(data.centres[data.rng() % centres]));

    Bare bare(Conninfo(data_dir + "/pgvector"));
    bare.Exec("SET hnsw.ef_search = 50");
    std::printf("vector_bench: %ld photos of 1024 values around %ld centres, %ld queries, limit 50\n", photos, centres,
                nqueries);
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
