// The search results route of the whole process on --photos indexed user
// photos of one user, against the bare work under it in the same run: the
// Xapian query of the same terms and sort straight on the user's index,
// plus the re-read of the ids by the route's statement through bare sqlite3
// (fragments of 1500). Prints p50 and p99 of each over --rounds requests per
// search, and the ratio of the p99s (aim: at most 2).
//
// Searches: a keyword; a keyword and three filters; filters only; a
// one-letter keyword whose index terms have many one-character extensions;
// limit 10000 over every photo, and the same in the "simple" view (ids
// only), which shows what the photo views and their JSON add.
//
// The library is written into the running process's photo.db (photos,
// user photos, tags) and indexed by the rebuild route.
//
// Run (as root: the process's sockets live in a private mount namespace):
//   ninja -C build search_results_bench   (builds the service and simulators too)
//   build/bench/search_results_bench [--photos=100000] [--rounds=40]

#include <signal.h>
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/storage/dao/photo_columns.h"
#include "core/storage/search_index/analyzers.h"
#include "core/storage/search_index/code_point.h"
#include "core/storage/search_index/index_terms.h"
#include "core/storage/search_index/photo_search_index.h"
#include "core/util/text/text.h"
#include "hublog/log.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "library_gen.h"
#include "support/private_namespace.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using benchgen::Clock;
using nlohmann::json;

constexpr const char* kSalt = "Sb3eNcHrE5uL7tS9pR0cE2sS4wQ6xY8";
constexpr const char* kApiKey = "4b6d8f0a-3c5e-4f7a-9b1d-6e8a0c2e4f6b";
constexpr const char* kResults = "/p/api/v1/search/results";
constexpr int kTags = 20;

const std::vector<std::string> kWords = {"海边", "日落", "家人", "生日", "蛋糕", "小猫", "旅行", "雪山",
                                         "花园", "朋友", "婚礼", "夜景", "美食", "公园", "孩子", "春天"};
// Extensions of the one-letter keyword "q": "qa", "qb", ..., "q9", "qα", ...
const std::vector<std::string> kExtensions = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
                                              "p", "r", "s", "t", "u", "v", "w", "x", "y", "z", "0", "1", "2", "3", "4",
                                              "5", "6", "7", "8", "9", "α", "β", "γ", "δ", "ε", "ζ", "η", "θ", "ι", "κ",
                                              "λ", "μ", "ν", "ξ", "ο", "π", "ρ", "σ", "τ", "υ", "φ", "χ", "ψ", "ω"};

using benchkit::Fail;
using benchkit::Ms;
using benchkit::Percentile;

entity::Photo LibraryPhoto(int i) {
  entity::Photo p = benchgen::MakePhoto(i);
  char date[32];
  std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", 2015 + i % 10, 1 + i % 12, 1 + i % 28, i % 24,
                i % 60, (i / 60) % 60);
  p.DateTime = date;
  return p;
}

std::string Description(int i) {
  std::string out;
  for (int w = 0; w < 2 + i % 3; ++w) out += kWords[(i * 7 + w * 5) % kWords.size()];
  return out + " q" + kExtensions[i % kExtensions.size()];
}

// Photos, user photos of `user` (a Chinese description each, with one
// "q" word) and tags on every 7th, straight into the process's photo.db.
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
    for (int k = 0; k < n; ++k) {
      entity::UserPhoto u = benchgen::MakeUserPhoto(slice[k]);
      const int i = base + k;
      u.UserId = user;
      u.Description = Description(i);
      u.Year = 2015 + i % 10;
      u.Month = 1 + i % 12;
      u.Day = 1 + i % 28;
      users.push_back(std::move(u));
    }
    if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(users), 1500) || !tx->Commit()) Fail("insert failed");
  }
  std::string sql = "BEGIN;";
  for (int t = 1; t <= kTags; ++t) {
    sql += "INSERT INTO user_tag (id, user_id, name) VALUES (" + std::to_string(t) + ", " + std::to_string(user) +
           ", 'tag" + std::to_string(t) + "');";
  }
  sql += "INSERT INTO user_photo_tag (user_photo_id, tag_id) SELECT id, 1 + id % " + std::to_string(kTags) +
         " FROM user_photo WHERE user_id = " + std::to_string(user) + " AND id % 7 = 0;COMMIT;";
  if (!itest::ExecSql(path, sql)) Fail("tag insert failed");
}

// The bare side: the same query on the index, by hand.
class Bare {
 public:
  Bare(const std::string& index, const std::string& db) : index_(index) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Fail("open " + db);
  }
  ~Bare() { sqlite3_close(db_); }

  static std::string Term(std::string_view field, std::string_view value) {
    return search_index::PrefixedTerm(search_index::FieldPrefix(field), value);
  }

  // The keyword's parts: composite-field tokens and their one-character
  // extensions, file-name tokens, the file type, make, model and folder.
  static Xapian::Query Keyword(const Xapian::Database& db, const std::string& keyword) {
    std::vector<Xapian::Query> all;
    for (const auto& t : search_index::CnTokenize(keyword)) {
      const std::string exact = Term("_all", t.term);
      for (auto it = db.allterms_begin(exact); it != db.allterms_end(exact); ++it) {
        const std::string term = *it;
        const std::string_view rest = std::string_view(term).substr(exact.size());
        if (rest.empty() || search_index::NextCodePoint(rest, 0).len == rest.size()) all.emplace_back(term);
      }
    }
    std::vector<Xapian::Query> names;
    for (const auto& t : search_index::FileNameTokenize(keyword)) names.emplace_back(Term("file_name", t.term));
    std::vector<Xapian::Query> parts = {Xapian::Query(Xapian::Query::OP_OR, all.begin(), all.end()),
                                        Xapian::Query(Xapian::Query::OP_OR, names.begin(), names.end()),
                                        Xapian::Query(Term("file_type", keyword))};
    const std::string lower = text::ToLower(keyword);
    for (std::string_view f : {"make", "model", "file_dir"}) parts.emplace_back(Term(f, lower));
    return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
  }

  // The ids the index picks, then their rows; the number of rows.
  size_t Run(const std::vector<std::pair<std::string, std::string>>& filters, const std::string& keyword, int64_t limit,
             int64_t user) {
    Xapian::Database db(index_);
    std::vector<Xapian::Query> clauses;
    for (const auto& [field, value] : filters) clauses.emplace_back(Term(field, value));
    if (!keyword.empty()) clauses.push_back(Keyword(db, keyword));
    Xapian::Enquire enquire(db);
    enquire.set_query(Xapian::Query(Xapian::Query::OP_AND, clauses.begin(), clauses.end()));
    enquire.set_weighting_scheme(Xapian::BoolWeight());
    Xapian::MultiValueKeyMaker keys;
    keys.add_value(search_index::kDateTimeSlot, true);
    keys.add_value(search_index::kIdSlot, true);
    enquire.set_sort_by_key(&keys, false);
    Xapian::MSet mset = enquire.get_mset(0, static_cast<Xapian::doccount>(limit), db.get_doccount());
    std::vector<int64_t> ids;
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      ids.push_back(std::stoll(it.get_document().get_value(search_index::kIdSlot)));
    }
    return Reread(ids, user);
  }

 private:
  size_t Reread(const std::vector<int64_t>& ids, int64_t user) {
    size_t rows = 0;
    for (size_t at = 0; at < ids.size(); at += 1500) {
      const size_t n = std::min<size_t>(1500, ids.size() - at);
      std::string sql =
          "select up.id, up.photo_id, up.description, up.is_collect, up.date_time,up.year,up.month,p.country_code, "
          "up.live_video_id, up.is_live, " +
          dao::PhotoColumnSet() +
          ", p.original_hash AS photo_original_hash from user_photo up left join photo p on p.id = up.photo_id "
          "where up.user_id = ? and up.id in (";
      for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
      sql += ")";
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db_));
      sqlite3_bind_int64(s, 1, user);
      for (size_t i = 0; i < n; ++i) sqlite3_bind_int64(s, static_cast<int>(i + 2), ids[at + i]);
      std::vector<std::string> copied;
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) copied.push_back(benchgen::Text(s, c));
        ++rows;
      }
      sqlite3_finalize(s);
    }
    return rows;
  }

  std::string index_;
  sqlite3* db_ = nullptr;
};

struct Search {
  const char* name;
  json body;
  std::vector<std::pair<std::string, std::string>> terms;  // the filters' index terms
  std::string keyword;
  int64_t limit;
};

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 40));
  if (photos < 1000 || rounds < 2) Fail("need --photos>=1000, --rounds>=2");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testproc::EnterPrivateNamespace()) return 1;
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  hublog::SetLevel(hublog::Level::Error);
  search_index::Init();

  testproc::TempDir index("search-results-bench-");
  itest::ServiceProcess p(itest::ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt},
                                                     {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
                                                     {"APP_BLEVE_INDEX__DIR", index.path() + "/"}});
  p.Start();
  if (!p.WaitForSockets()) Fail("vesk-photos did not start: " + p.Stderr());
  // The envelope; a code other than 0 and `code` ends the program.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body, int code = 0) {
    auto r = itest::Send(itest::kPublicSock, itest::SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken,
                                                                      method, target, body));
    json envelope = json::parse(r.body, nullptr, false);
    if (!envelope.is_object() || (envelope["code"] != 0 && envelope["code"] != code)) Fail(target + ": " + r.body);
    return envelope;
  };
  const std::string db = p.WorkDir() + "/db/photo.db";
  call("GET", "/p/api/v1/search/filterlist", "");
  std::string alice;
  for (int i = 0; i < 200 && (alice = itest::QueryText(db, "SELECT id FROM user WHERE nas_uid = 1000")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (alice.empty()) Fail("no user row for alice");
  const int64_t user = std::stoll(alice);

  std::printf("writing %d photos of one user...\n", photos);
  BuildLibrary(db, user, photos);
  std::printf("indexing them through the rebuild route...\n");
  const auto indexStart = Clock::now();
  call("GET", "/p/api/v1/search/index", "");
  // 4016 while the rebuild runs.
  while (call("GET", "/p/api/v1/search/index/status", "", 4016)["code"] != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("indexed in %.1f s\n", Ms(Clock::now() - indexStart) / 1000);

  const json photoType = {{"filterName", "file_type"}, {"filterValue", "photo"}};
  const json year2020 = {{"filterName", "photo_date"}, {"filterValue", "2020"}};
  // Tag 7 is on photos of 2020 (ids 7k with id % 20 == 6).
  const json tag7 = {{"filterName", "photo_tag"}, {"filterValue", "tag7"}};
  const json maker = {{"filterName", "make_model"}, {"filterValue", "Maker"}};
  const Search searches[] = {
      {"keyword", {{"keyword", "海边"}}, {}, "海边", 10000},
      {"keyword and three filters",
       {{"keyword", "海边"}, {"filters", json::array({photoType, year2020, tag7})}},
       {{"category", "photo"}, {"photo_year", "2020"}, {"tag_ids", "7"}},
       "海边",
       10000},
      {"filters",
       {{"filters", json::array({year2020, maker})}},
       {{"photo_year", "2020"}, {"make", "maker"}},
       "",
       10000},
      {"one letter, many extensions", {{"keyword", "q"}}, {}, "q", 10000},
      {"limit 10000", {{"filters", json::array({photoType})}, {"limit", 10000}}, {{"category", "photo"}}, "", 10000},
      // The same without the photo views: what the views and their JSON cost.
      {"limit 10000, simple view",
       {{"filters", json::array({photoType})}, {"limit", 10000}, {"viewMode", "simple"}},
       {{"category", "photo"}},
       "",
       10000},
  };

  Bare bare(index.path() + "/" + alice + ".bleve", db);
  std::printf(
      "%d user photos of one user; %d requests per search, over the socket, against the bare query and "
      "re-read\n",
      photos, rounds);
  std::printf("%-30s %8s %10s %10s %10s %10s %12s\n", "search", "hits", "ours p50", "ours p99", "bare p50", "bare p99",
              "p99 ratio");
  for (const auto& s : searches) {
    const std::string body = s.body.dump();
    std::vector<double> ours, bareMs;
    uint64_t total = 0;
    size_t bareRows = 0;
    for (int r = 0; r < rounds; ++r) {
      // The sides alternate which goes first.
      auto runOurs = [&] {
        const auto start = Clock::now();
        json answer = call("POST", kResults, body);
        ours.push_back(Ms(Clock::now() - start));
        total = answer["data"]["total"];
      };
      auto runBare = [&] {
        const auto start = Clock::now();
        bareRows = bare.Run(s.terms, s.keyword, s.limit, user);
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
    if (total != bareRows) {
      Fail(std::string(s.name) + ": ours " + std::to_string(total) + " photos, bare " + std::to_string(bareRows));
    }
    const double oursP99 = Percentile(ours, 0.99), bareP99 = Percentile(bareMs, 0.99);
    std::printf("%-30s %8llu %8.1fms %8.1fms %8.1fms %8.1fms %12.2f\n", s.name, static_cast<unsigned long long>(total),
                Percentile(ours, 0.5), oursP99, Percentile(bareMs, 0.5), bareP99, oursP99 / bareP99);
  }
  p.Signal(SIGTERM);
  p.WaitExit(std::chrono::seconds(60));
  return 0;
}
