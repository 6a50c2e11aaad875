// Immediate place lookups: N photos handed to AsyncPullAddress (the shared
// four-worker background pool, the real photo.db, the photo change stream)
// against a bare loop on the same number of threads that sends the same
// signed GET /api/v1/regeo requests with libcurl (one kept-alive handle per
// thread) and runs the same UPDATE of the photo row, in the same run, with
// the simulated geocoding service answering every request after a delay.
// Prints both rates, the ratio ours/bare (aim: at least 0.8) and the peak
// thread count of the process while our side ran.
//
// Run:
//   scripts/build address_bench && build/bench/address_bench [--photos=10000] [--delay-ms=5] [--rounds=1]

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/service/background_pool.h"
#include "core/service/photo_address_service.h"
#include "core/storage/dao/handles.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "core/util/geo/client.h"
#include "datamigrator/datamigrator.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"
#include "hubhttp/http.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "sigtransport/round_trip.h"
#include "support/change_stream_recorder.h"
#include "support/geo_sim.h"
#include "veskhttp/veskhttp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both sides present this id: main passes it to geo::InitClientForTest, and Bare puts it in the
// X-Nas-Id header it builds by hand.
constexpr const char* kNasId = "bench-nas";
// The pool's size (background_pool.cpp): the bare side runs as many threads.
constexpr int kParallel = 4;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "address_bench: %s\n", what.c_str());
  std::exit(1);
}

// The coordinates stay text, copied from the very strings stored in the photo row, so the bare
// query sends them with the same six decimals and no second rounding.
struct Point {
  int64_t id;
  std::string lat, lon;
};

// `count` photos with a map point each (as stored, six decimals) and one user photo.
std::vector<Point> Seed(hubdb::Db& db, int count) {
  std::vector<entity::Photo> photos(count);
  for (int i = 0; i < count; ++i) {
    entity::Photo& p = photos[i];
    p.FilePath = "/vol1/1000/Photos/" + std::to_string(i) + ".jpg";
    p.FileDir = "/vol1/1000/Photos";
    p.FileName = std::to_string(i) + ".jpg";
    p.Category = "photo";
    char lat[32], lon[32];
    // Latitude steps by 0.01 through 2000 values, then longitude moves on by 0.01, so no two
    // photos share a point. For i = 4321 the remainder is 321 and the quotient 2, giving
    // "23.210000" and "100.020000".
    std::snprintf(lat, sizeof lat, "%.6f", 20.0 + (i % 2000) * 0.01);
    std::snprintf(lon, sizeof lon, "%.6f", 100.0 + (i / 2000) * 0.01);
    p.Latitude = lat;
    p.Longitude = lon;
    p.GpsStandard = 1;
  }
  auto tx = hubdb::Tx::Begin(db);
  hubdb::Client c(tx);
  if (!hubdb::InsertBatch(c, std::span<entity::Photo>(photos), 1500)) Die("photo insert failed");
  // MakePoint takes x before y, hence longitude first; 4326 is the WGS 84 reference system. The
  // function comes from mod_spatialite, so the database must have been opened with that extension.
  if (!c.ExecBatch("UPDATE photo SET geom = MakePoint(CAST(longitude AS REAL), CAST(latitude AS REAL), 4326)")) {
    Die("geometry update failed");
  }
  std::vector<entity::UserPhoto> ups(count);
  for (int i = 0; i < count; ++i) {
    // Nothing here sets photos[i].Id, so this relies on the InsertBatch above having written the
    // new row ids back into the span. The user photos must therefore be built after that insert.
    ups[i].PhotoId = photos[i].Id;
    ups[i].UserId = 1;
    ups[i].Source = "folder";
  }
  if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(ups), 1500)) Die("user photo insert failed");
  if (!tx->Commit()) Die("commit failed");
  std::vector<Point> points;
  for (const auto& p : photos) points.push_back({p.Id, p.Latitude, p.Longitude});
  return points;
}

// Reads the kernel's own count for this process. substr(8) drops "Threads:" and stoi skips the
// blank after it, so "Threads:\t12" gives 12. The result is 0 when no such line is found.
int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// libcurl may deliver one body in several pieces, so each is appended and the caller clears the
// string between requests. Returning any other count than size * n would make libcurl abort the
// transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The bare side: `kParallel` threads taking the photos in turn.
double Bare(hubdb::Db& db, const std::vector<Point>& points, const std::string& endpoint, const std::string& key,
            const std::string& salt) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kParallel; ++t) {
    threads.emplace_back([&] {
      // An easy handle must not be used by two threads at once, so each thread has its own.
      // Reusing it for the whole loop is what keeps the connection open between requests.
      CURL* h = curl_easy_init();
      std::string body;
      // Keeps libcurl from using signals for its timeouts, which does not work in a program with
      // several threads.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      // The atomic increment gives each index to exactly one thread. Each thread leaves on its
      // first index past the end, or before taking another once any thread has set `failed`.
      for (size_t i; !failed && (i = next++) < points.size();) {
        const Point& p = points[i];
        hubhttp::Request req;
        req.method = "GET";
        req.url = endpoint + "/api/v1/regeo?" +
                  veskhttp::EncodeQuery({{"lat", p.lat}, {"lon", p.lon}, {"language", "zh-CN"}});
        // The signature is made from the finished request, so method and full URL, query included,
        // must be set before this call. The simulator is configured with reject_bad_sign.
        auto auth = sigtransport::generateAuth(req, key, salt);
        if (!auth) {
          failed = true;
          break;
        }
        // curl_slist_append copies the text, so the temporary strings may go at once. The list
        // itself is only referenced by the handle and must live until curl_easy_perform has
        // returned.
        curl_slist* headers = curl_slist_append(nullptr, ("Authx: " + *auth).c_str());
        headers = curl_slist_append(headers, (std::string("X-Nas-Id: ") + kNasId).c_str());
        curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        body.clear();
        CURLcode rc = curl_easy_perform(h);
        curl_slist_free_all(headers);
        // With exceptions turned off, a body that is not JSON comes back as a discarded value,
        // which the next check turns into a failure. A missing "code" counts as -1 and fails too.
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (rc != CURLE_OK || j.is_discarded() || j.value("code", -1) != 0) {
          failed = true;
          break;
        }
        const auto& d = j["data"];
        std::string path;
        // Joins the names with commas and no leading one: ["A", "B", "C"] becomes "A,B,C", and an
        // empty array leaves the text empty.
        for (const auto& e : d["path"]) path += (path.empty() ? "" : ",") + e.get<std::string>();
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          hubtime::SystemNow().time_since_epoch()).count();
        // main allows the database one open connection, so the four threads take turns here while
        // their HTTP waits still overlap.
        if (!hubdb::Client(db).Exec(
                "UPDATE photo SET country_code = ?, city = ?, geo = ?, updated_at = ? WHERE id = ?",
                hubdb::MakeArgs(d["countryCode"].get<std::string>(), d["city"].get<std::string>(), path, now, p.id))) {
          failed = true;
        }
      }
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : threads) t.join();
  // Checked only after every thread has been joined, so no worker is still using the database or
  // the points when the process exits.
  if (failed) Die("a bare request failed");
  // The time includes starting the threads and opening their connections. Four threads that each
  // wait 5 ms per answer cannot pass 4 / 0.005 = 800 lookups per second.
  return static_cast<double>(points.size()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Our side: every photo handed to AsyncPullAddress, then until the pool is idle.
double Ours(const std::vector<Point>& points, int* peakThreads) {
  auto& pool = service::BackgroundPool();
  std::atomic<bool> done{false};
  std::atomic<int> peak{Threads()};
  // Samples about once a millisecond, so a thread that lives for less may be missed. The sampler
  // itself is part of the count it reads.
  std::thread sampler([&] {
    while (!done) {
      int n = Threads();
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto start = Clock::now();
  for (const Point& p : points) service::AsyncPullAddress(p.id);
  while (pool.Running() > 0 || pool.Queued() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Taken before the sampler is stopped, so its last sleep and the join do not count against our
  // rate.
  double rate = static_cast<double>(points.size()) / std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  *peakThreads = peak;
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 10000));
  const int delay = static_cast<int>(benchkit::IntFlag(argc, argv, "delay-ms", 5));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 1));
  hublog::SetLevel(hublog::Level::Error);
  // Done while no curl-using thread of this program has started, because global initialisation is
  // not thread-safe in every libcurl build.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  testproc::GeoSim sim(testproc::GeoSim::Config("reject_bad_sign: true\nfaults:\n  - {path: \"/api/v1/regeo\", "
                                                "action: delay, delay_ms: " + std::to_string(delay) + "}\n"));
  sim.Start();
  const std::string salt = testproc::GeoSim::kSalt, key = testproc::GeoSim::kApiKey;
  // The service side reads salt, key and endpoint from the configuration, while Bare gets the same
  // values as arguments. Both must match the simulator's, or signatures would be rejected.
  hubconfig::SetForTest(sigtransport::kBackendSaltSetting, salt);
  hubconfig::SetForTest(sigtransport::kSignKeySetting, key);
  hubconfig::SetForTest("app.geosvc-endpoint", sim.Endpoint());
  geo::InitClientForTest(kNasId);

  std::string dir = (fs::temp_directory_path() / ("address-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  auto opened = hubdb::OpenSqlite("photo", dir + "/photo.db", {"mod_spatialite"});
  if (!opened) Die(opened.error().Text());
  hubdb::Db& db = **opened;
  datamigrator::DbUpgrade(db, VESK_SQL_DIR "/photo", 0);
  db.SetMaxOpenConns(1);
  db.SetMaxIdleConns(1);
  std::vector<Point> points = Seed(db, photos);
  dao::SetHandlesForTest(&db, nullptr);

  std::printf("%d lookups, geocoder answering after %d ms, %d threads each side, %d round(s) (medians)\n", photos,
              delay, kParallel, rounds);
  std::vector<double> bare, ours;
  int peak = 0;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(Bare(db, points, sim.Endpoint(), key, salt));
    // A stream with readers that keep up, as the service's consumers do.
    streamtest::RecordingStream stream(static_cast<size_t>(photos) + 16);
    int roundPeak = 0;
    ours.push_back(Ours(points, &roundPeak));
    // Bare has already written places into these rows in the same round, so the rows cannot show
    // what our side did. The recorded messages can: one is expected for each photo.
    if (stream.Settled().size() != points.size()) Die("not every lookup sent its updated message");
    peak = std::max(peak, roundPeak);
  }
  int64_t stored = 0;
  hubdb::QueryOneWithClient(hubdb::Client(db), stored, "SELECT count(*) FROM photo WHERE city != ''");
  if (stored != photos) Die("not every photo got its place");
  const double b = benchkit::Median(bare), o = benchkit::Median(ours);
  std::printf("%-6s %12s\n%-6s %12.0f\n%-6s %12.0f\nratio ours/bare %.2f\npeak threads while ours ran: %d\n",
              "side", "lookups/s", "bare", b, "ours", o, o / b, peak);
  // The DAO layer was given a raw pointer to this database, so it is cleared before the database
  // is closed, and the directory is removed last.
  dao::SetHandlesForTest(nullptr, nullptr);
  opened->reset();
  fs::remove_all(dir);
  curl_global_cleanup();
  return 0;
}
