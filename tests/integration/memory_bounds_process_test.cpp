// The resident set of the real process under clients that send too much or
// send garbage: download keys of huge selections stay within their bounds,
// and passes of malformed requests over every public route leave it flat.
// Alice (uid 1000) has the library folder "/vol1/1000/Photos" with
// "album/p1.jpg", "album/p2.jpg" and "other/p3.jpg", indexed by its scan.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/child_process.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace itest::memory_bounds_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kSalt = "M3mB0uNd5Pr0cE5sT7eS1tS4lT2xY8";
constexpr const char* kApiKey = "5d1c9e2a-7b3f-4e6d-a1c0-8f2e4b6d9a3c";
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kLib = "/vol1/1000/Photos";
constexpr long kMiB = 1024;  // in KiB, as /proc reports

long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs `work(i)` for i in [0, n) on `threads` threads, each its own
// connections, as several clients at once.
template <class F>
void OnThreads(size_t n, size_t threads, F work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) work(i);
    });
  }
  for (auto& t : pool) t.join();
}

class MemoryBoundsProcess : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"album/p1.jpg", "album/p2.jpg", "other/p3.jpg"}) {
      const std::string path = std::string(kLib) + "/" + name;
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(media_.Jpeg(fs::path(name).filename().string(), 80, 60), path);
    }
  }
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
  }
  void StartWithLibrary(ServiceProcess::Env extra = {}) {
    extra.emplace("INFRA_WEB_FRONTEND__SALT", kSalt);
    extra.emplace("INFRA_WEB_FRONTEND__API__KEY", kApiKey);
    p_ = std::make_unique<ServiceProcess>(extra, testproc::BusSim::Config());
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
    json added = Call("POST", "/p/api/v1/photo/folder/add", json{{"folder_path", "vol1/1000/Photos"}}.dump());
    ASSERT_EQ(0, added.value("code", -1)) << added;
    ASSERT_TRUE(testproc::WaitUntil([&] { return Query("SELECT count(*) FROM user_photo") == "3"; }, seconds(60)));
  }
  HttpResponse Raw(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, kAlice, method, target, body));
  }
  json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return json::parse(Raw(method, target, body).body, nullptr, false);
  }
  std::string Query(const std::string& sql) { return QueryText(p_->WorkDir() + "/db/photo.db", sql); }
  int64_t UserPhotoId(const std::string& name) {
    return std::stoll(Query("SELECT up.id FROM user_photo up JOIN photo p ON p.id = up.photo_id WHERE p.file_path = '" +
                            std::string(kLib) + "/" + name + "'"));
  }
  // The key of a download request; empty when none came.
  std::string Key(const std::string& body) {
    json answer = json::parse(Send(kPublicSock, {"POST", "/p/api/v1/file/download",
                                                 {std::string("accessToken: ") + kAlice, "Content-Type: application/json"},
                                                 body})
                                  .body,
                              nullptr, false);
    if (!answer.is_object() || answer.value("code", -1) != 0 || !answer["data"].is_object()) return "";
    return answer["data"].value("uuid", "");
  }
  HttpResponse Download(const std::string& key) {
    return Send(kPublicSock,
                HttpRequest{"GET", "/p/api/v1/file/download?uuid=" + key, {std::string("accessToken: ") + kAlice}, ""});
  }
  // The entry names of a ZIP answer, as zipinfo lists them.
  std::vector<std::string> Entries(const std::string& zip) {
    const std::string file = tmp_.path() + "/answer.zip";
    EXPECT_TRUE(exiftest::WriteBytes(file, zip));
    testproc::ChildProcess zipinfo("/usr/bin/zipinfo", {"-1", file}, {});
    zipinfo.Start();
    auto exit = zipinfo.WaitExit(seconds(30));
    EXPECT_TRUE(exit && exit->exited && exit->code == 0) << zipinfo.Stderr();
    std::vector<std::string> names;
    std::istringstream lines(zipinfo.Stdout());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  exiftest::MediaDir media_;
  testproc::TempDir tmp_;
  std::unique_ptr<ServiceProcess> p_;
};

// 400 key requests of 120,000 ids, then 400 of 60,000 folder names: the
// process keeps only a few keys of what can be downloaded.
TEST_F(MemoryBoundsProcess, DownloadKeysOfHugeSelectionsStayBounded) {
  StartWithLibrary();
  if (HasFatalFailure()) return;
  const int64_t p1 = UserPhotoId("album/p1.jpg");
  const int64_t p3 = UserPhotoId("other/p3.jpg");
  std::string ids = "{\"ids\":[" + std::to_string(p1) + "," + std::to_string(p3);
  for (int i = 0; i < 120'000 - 2; ++i) ids += "," + std::to_string(1'000'000 + i);
  ids += "]}";
  std::string names = "{\"path\":\"" + std::string(kLib) + "\",\"dirList\":[\"album\"";
  for (int i = 0; i < 60'000 - 1; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), ",\"folder-%06d\"", i);
    names += name;
  }
  names += "]}";

  ASSERT_FALSE(Key(ids).empty());
  const long before = RssKib(p_->Pid());
  ASSERT_GT(before, 0);
  constexpr size_t kEach = 400;
  std::vector<std::string> keys(2 * kEach);
  OnThreads(keys.size(), 4, [&](size_t i) { keys[i] = Key(i < kEach ? ids : names); });
  const long after = RssKib(p_->Pid());
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_FALSE(keys[i].empty()) << i;
  EXPECT_LT(after - before, 64 * kMiB) << "resident set " << before / kMiB << " -> " << after / kMiB << " MiB";
  std::printf("download keys: resident set %ld -> %ld MiB over %zu requests\n", before / kMiB, after / kMiB,
              keys.size());

  // The oldest keys made way for the newer ones and are unknown now.
  EXPECT_EQ(json::parse(R"({"code":400,"msg":"bad request","data":null})"),
            json::parse(Download(keys.front()).body, nullptr, false));
  auto folders = Download(keys.back());
  ASSERT_EQ(200, folders.status) << folders.body.substr(0, 200);
  EXPECT_EQ((std::vector<std::string>{"album/p1.jpg", "album/p2.jpg"}), Entries(folders.body));
  const std::string idsKey = Key(ids);
  auto flat = Download(idsKey);
  ASSERT_EQ(200, flat.status) << flat.body.substr(0, 200);
  EXPECT_EQ((std::vector<std::string>{"p1.jpg", "p3.jpg"}), Entries(flat.body));
  EXPECT_TRUE(p_->Running());
}

// ---- the malformed-request soak ----

struct Route {
  std::string method, path;
};

// The rows of the public route table that have a handler, read from its
// source so that a new route joins the soak by itself.
std::vector<Route> PublicRoutes() {
  std::ifstream in(std::string(VESK_SOURCE_DIR_PATH) + "/src/core/web/route.cpp");
  std::stringstream text;
  text << in.rdbuf();
  const std::string src = text.str();
  const std::regex row(R"re(\{"([A-Z]+)", "([^"]+)", Chain::\w+, "[^"]*", ([\w:]+))re");
  std::vector<Route> routes;
  for (std::sregex_iterator it(src.begin(), src.end(), row), end; it != end; ++it) {
    if ((*it)[3] != "nullptr") routes.push_back({(*it)[1], (*it)[2]});
  }
  return routes;
}

std::vector<std::string> BadBodies() {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  std::string manyKeys = "{";
  for (int i = 0; i < 300; ++i) manyKeys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  manyKeys += "}";
  return {
      "",
      "{",
      "[1,",
      "null",
      "[]",
      "\"text\"",
      "{}",
      deep,
      manyKeys,
      "{\"path\":\"" + std::string(64 << 10, 'A') + "\"}",
      "{\"path\":\"\xff\xfe\",\"name\":\"\xc3\"}",
      R"({"ids":[1e400],"id":1e400})",
      R"({"ids":"x","id":"y","path":1,"dirList":{},"dirNames":7,"page":"a","size":-1,"taskIds":"all"})",
      R"({"ids":[-1,0,9223372036854775807,1,2,3],"id":-5,"Id":-5,"path":"/../../etc/passwd",)"
      R"("folder_path":"../../..","dirList":["..",".","a/b"],"dirNames":["/"],"pathFrom":"/vol1/1000/none",)"
      R"("pathTo":"/vol9","taskId":-1,"taskIds":[-1,0],"keyword":"\u0000\uffff","keywords":["%"],)"
      R"("newName":"a/b","folderName":"..","oldDir":"","newDir":"/","force":"yes","type":-1,"status":99,)"
      R"("start_time":"2024:13:45 99:99:99","end_time":"x","album_id":-1,"downType":"x","uuid":"nope"})",
  };
}

std::vector<std::string> BadQueries() {
  std::string longQuery = "?";
  for (int i = 0; i < 1000; ++i) longQuery += "a" + std::to_string(i) + "=1&";
  return {
      "",
      "?id=abc&page=-1&size=999999999&limit=-3&offset=-9&orderBy=77",
      "?path=%2F..%2F..%2Fetc&folder_path=%ff%fe&keyword=%00&dir=..&file_path=/vol1/1000/none",
      "?start_time=2024:13:45%2099:99:99&end_time=x&album_id=-1&down_type=thumbnail&uuid=nope&userPhotoId=0&id=1e400",
      "?%zz=%&&&==&id[]=1",
      longQuery,
  };
}

// One request of every route and malformed input, signed as alice's web
// client signs them, and a few more that fail the checks before the handler.
// VESK_SOAK_ROUTES, a regular expression, keeps the routes whose path it
// finds (by hand, to look at a few).
std::vector<HttpRequest> SoakRequests() {
  const testproc::RequestSigner signer{kSalt, kApiKey};
  const char* only = std::getenv("VESK_SOAK_ROUTES");
  const std::regex keep(only ? only : "");
  std::vector<HttpRequest> out;
  for (const Route& r : PublicRoutes()) {
    if (!std::regex_search(r.path, keep)) continue;
    if (r.method == "GET") {
      for (const std::string& q : BadQueries()) out.push_back(SignedJsonRequest(signer, kAlice, "GET", r.path + q));
    } else {
      for (const std::string& b : BadBodies()) out.push_back(SignedJsonRequest(signer, kAlice, r.method, r.path, b));
      out.push_back(SignedJsonRequest(signer, kAlice, r.method, r.path + BadQueries()[2], "{}"));
    }
    out.push_back({r.method, r.path, {std::string("accessToken: ") + kAlice, "authx: nonce=1&timestamp=1&sign=x"}, "{}"});
    out.push_back({r.method, r.path, {"accessToken: not-a-token"}, "{"});
  }
  return out;
}

// Passes of malformed requests over every public route, with every period
// of the process cut to a hundredth so its caches' sweeps come round between
// passes. VESK_SOAK_PASSES sets the number of passes (default 5);
// MALLOC_ARENA_MAX is passed on to the process.
TEST_F(MemoryBoundsProcess, MalformedRequestsOverEveryRouteLeaveTheResidentSetFlat) {
  ServiceProcess::Env env = {{"VESK_PHOTOS_TIME_SCALE", "0.01"}};
  // By hand: the allocator's own arena count, to compare with the process's cap.
  if (const char* arenas = std::getenv("MALLOC_ARENA_MAX")) env.emplace("MALLOC_ARENA_MAX", arenas);
  StartWithLibrary(env);
  if (HasFatalFailure()) return;
  // The word dictionary loads on the first search that cuts words, whenever
  // that comes (the indexer's first pass or a request): once, before pass 1.
  ASSERT_EQ(0, Call("POST", "/p/api/v1/search/results", json{{"keyword", "海边的照片"}}.dump()).value("code", -1));
  const std::vector<HttpRequest> requests = SoakRequests();
  ASSERT_GT(requests.size(), std::getenv("VESK_SOAK_ROUTES") ? 0u : 500u);
  int passes = 5;
  if (const char* v = std::getenv("VESK_SOAK_PASSES")) passes = std::max(2, std::atoi(v));
  std::vector<long> rss;
  for (int pass = 0; pass < passes; ++pass) {
    std::atomic<int> answered{0};
    OnThreads(requests.size(), 8, [&](size_t i) {
      if (Send(kPublicSock, requests[i]).status != 0) ++answered;
    });
    ASSERT_TRUE(p_->Running()) << "pass " << pass;
    EXPECT_EQ(static_cast<int>(requests.size()), answered.load()) << "pass " << pass;
    // Background work the pass started settles, and a sweep comes round.
    std::this_thread::sleep_for(seconds(7));
    rss.push_back(RssKib(p_->Pid()));
    std::printf("pass %d: resident set %ld KiB\n", pass + 1, rss.back());
    std::fflush(stdout);
  }
  std::string figures;
  for (long kib : rss) figures += std::to_string(kib / kMiB) + " ";
  std::printf("soak of %zu requests a pass: resident set after each pass (MiB): %s\n", requests.size(),
              figures.c_str());
  const long highest = *std::max_element(rss.begin() + 1, rss.end());
  EXPECT_LT(highest - rss.front(), 10 * kMiB) << figures;
}

}  // namespace
}  // namespace itest::memory_bounds_process_test
