// The rebuild of one user's full-text index against a bare program on the
// same library, in one run, and the time from a change message to a
// readable document while the batch service runs.
//
// The library: --photos photos of one user in folders of 1000, each with one
// user photo holding a Chinese description of a few words; a third have
// faces (most of them with a person), some tags and albums, 30% a place.
//
//   ours  PhotoIndexRebuild::UpdateAllUserPhotoIndexByUserId with the
//         process's collaborators, timed until the state leaves 1
//         (rebuilding), in a fresh index directory.
//   bare  the same rows by one statement (the document read's join, faces
//         joined too, no paging), the same documents by the index's own
//         BuildDocument, replaced by id term straight into a Xapian database
//         with one commit per 1000 documents.
// Both indexes must hold the same documents (count, total length, and the
// stored data and terms of a sample). The sides alternate --rounds times;
// the median docs/s of each and the ratio ours/bare are printed (aim: at
// least 0.7).
//
// Latency: with the batch service (500 ms period) and the index reader in
// place, four writer threads, one per folder, insert user photos as four
// folder scans would and hand each change message to the reader; a poller
// opens a fresh index reader each round and notes when each document is
// found. The median and max of send-to-readable are printed. The segmenter's
// MB/s is segmenter_bench's.
//
// Run (optimised build):
//   BUILD_DIR=build scripts/build search_index_bench vesk_sql
//   build/bench/search_index_bench [--photos=100000] [--rounds=3] [--changes=400]

#include <sqlite3.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/common/file_types.h"
#include "core/mq/events/photo_change.h"
#include "core/search/photo_index_service.h"
#include "core/storage/dao/handles.h"
#include "core/storage/search_index/index_terms.h"
#include "core/storage/search_index/photo_search_index.h"
#include "core/storage/search_index/xapian_index.h"
#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubtime/period.h"
#include "library_gen.h"

namespace {

using namespace benchgen;

constexpr int64_t kUser = 1;
constexpr size_t kCommitEvery = 1000;

const std::vector<std::string> kWords = {"海边", "日落", "家人", "生日", "蛋糕", "小猫", "旅行", "雪山",
                                         "花园", "朋友", "婚礼", "夜景", "美食", "公园", "孩子", "春天"};

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string Description(int i) {
  std::string out;
  for (int w = 0; w < 2 + i % 3; ++w) out += kWords[(i * 7 + w * 5) % kWords.size()];
  return out;
}

entity::Photo LibraryPhoto(int i, const std::string& dir) {
  entity::Photo p = MakePhoto(i);
  char date[32];
  std::snprintf(date, sizeof date, "2024:05:%02d 10:20:30", 10 + i % 18);
  p.DateTime = date;
  p.FileDir = dir;
  p.FilePath = dir + "/" + p.FileName;
  if (i % 10 < 3) {
    Geotag(p, i);
    p.City = i % 2 ? "上海市" : "北京市";
    p.Geo = p.City + "人民广场";
  }
  return p;
}

entity::UserPhoto LibraryUserPhoto(const entity::Photo& p, int i) {
  entity::UserPhoto u = MakeUserPhoto(p);
  u.UserId = kUser;
  u.Description = Description(i);
  return u;
}

// Inserts photo i and its user photo in one transaction; the user photo's id.
int64_t InsertOne(hubdb::Db& db, int i, const std::string& dir) {
  std::vector<entity::Photo> photo{LibraryPhoto(i, dir)};
  auto tx = hubdb::Tx::Begin(db);
  hubdb::Client c(tx);
  if (!hubdb::InsertBatch(c, std::span<entity::Photo>(photo), 1500)) Fail("photo insert failed");
  std::vector<entity::UserPhoto> user{LibraryUserPhoto(photo[0], i)};
  if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(user), 1500) || !tx->Commit()) Fail("insert failed");
  return user[0].Id;
}

// The library of the rebuild: photos, user photos, then faces, tags and
// albums through bare statements (user photo id i + 1 is photo i).
void BuildLibrary(hubdb::Db& db, const std::string& path, int photos) {
  for (int base = 0; base < photos; base += 1000) {
    const int n = std::min(1000, photos - base);
    std::vector<entity::Photo> slice;
    for (int i = base; i < base + n; ++i) slice.push_back(LibraryPhoto(i, "/vol1/1000/Photos/2024/" + std::to_string(i / 1000)));
    auto tx = hubdb::Tx::Begin(db);
    hubdb::Client c(tx);
    if (!hubdb::InsertBatch(c, std::span<entity::Photo>(slice), 1500)) Fail("photo insert failed");
    std::vector<entity::UserPhoto> users;
    for (int k = 0; k < n; ++k) users.push_back(LibraryUserPhoto(slice[k], base + k));
    if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(users), 1500) || !tx->Commit()) Fail("insert failed");
  }
  BareConn bare(path);
  Check(sqlite3_exec(bare.db, "BEGIN", nullptr, nullptr, nullptr), bare.db);
  for (int p = 1; p <= 50; ++p) {
    Check(sqlite3_exec(bare.db, ("INSERT INTO person (id, user_id, name) VALUES (" + std::to_string(p) + ", 1, 'p" +
                                 std::to_string(p) + "')").c_str(),
                       nullptr, nullptr, nullptr),
          bare.db);
  }
  sqlite3_stmt* face = bare.Prepare("INSERT INTO face (user_photo_id, user_id, person_id) VALUES (?, 1, ?)");
  sqlite3_stmt* tag = bare.Prepare("INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (?, ?)");
  sqlite3_stmt* album = bare.Prepare("INSERT INTO album_user_photo (album_id, user_photo_id) VALUES (?, ?)");
  auto run = [&](sqlite3_stmt* s, int64_t a, int64_t b) {
    sqlite3_bind_int64(s, 1, a);
    sqlite3_bind_int64(s, 2, b);
    Check(sqlite3_step(s), bare.db);
    sqlite3_reset(s);
  };
  for (int i = 0; i < photos; ++i) {
    const int64_t id = i + 1;
    if (i % 3 == 0) {
      run(face, id, i % 4 == 0 ? 0 : 1 + i % 50);
      if (i % 6 == 0) run(face, id, 1 + (i / 6) % 50);
    }
    if (i % 7 == 0) run(tag, id, 1 + i % 20);
    if (i % 14 == 0) run(tag, id, 21 + i % 5);
    if (i % 11 == 0) run(album, 1 + i % 10, id);
  }
  for (sqlite3_stmt* s : {face, tag, album}) sqlite3_finalize(s);
  Check(sqlite3_exec(bare.db, "COMMIT", nullptr, nullptr, nullptr), bare.db);
}

std::vector<std::string> SplitNumbers(const std::string& text, bool sortNumerically) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (sortNumerically) {
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return std::stoll(a) < std::stoll(b);
    });
  }
  return out;
}

std::string Lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The bare program: one statement, documents by the index's mapping, one
// commit per 1000 documents. The documents written.
size_t BareIndex(const std::string& dbPath, const std::string& location, const search_index::PhotoSearchIndex& mapping) {
  BareConn conn(dbPath);
  sqlite3_stmt* s = conn.Prepare(
      "SELECT user_photo.id, user_photo.photo_id, user_photo.is_collect, user_photo.year, user_photo.month, "
      "user_photo.day, user_photo.is_live, user_photo.date_time, photo.file_type, photo.country_code, photo.city, "
      "photo.geo, photo.category, photo.file_name, photo.file_dir, photo.exposure_time, photo.ISO_speed_ratings, "
      "photo.focal_length, photo.fumber, photo.model, photo.make, user_photo.description, "
      "GROUP_CONCAT(DISTINCT album_user_photo.album_id), GROUP_CONCAT(DISTINCT user_photo_tag.tag_id), "
      "GROUP_CONCAT(DISTINCT face.person_id) FROM user_photo "
      "LEFT JOIN photo ON user_photo.photo_id = photo.id "
      "LEFT JOIN album_user_photo ON user_photo.id = album_user_photo.user_photo_id "
      "LEFT JOIN user_photo_tag ON user_photo.id = user_photo_tag.user_photo_id "
      "LEFT JOIN face ON user_photo.id = face.user_photo_id "
      "WHERE user_photo.user_id = ? GROUP BY user_photo.id");
  sqlite3_bind_int64(s, 1, kUser);
  Xapian::WritableDatabase db(location, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
  const auto& raw = common::RawExtensions();
  size_t written = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    entity::PhotoIndex d;
    int c = 0;
    d.UserPhotoId = Text(s, c++);
    d.PhotoId = Text(s, c++);
    d.IsCollect = Text(s, c++);
    d.PhotoYear = Text(s, c++);
    d.PhotoMonth = Text(s, c++);
    d.PhotoDay = Text(s, c++);
    if (sqlite3_column_int64(s, c++) > 0) d.IsLive = "1";
    d.DateTime = Text(s, c++);
    d.FileType = Text(s, c++);
    d.CountryCode = Text(s, c++);
    d.City = Text(s, c++);
    d.Geo = Text(s, c++);
    d.Category = Text(s, c++);
    d.FileName = Text(s, c++);
    d.FileDir = Text(s, c++);
    d.ExposureTime = Text(s, c++);
    d.ISOSpeedRatings = Text(s, c++);
    d.FocalLength = Text(s, c++);
    d.Fumber = Text(s, c++);
    d.Model = Lower(Text(s, c++));
    d.Make = Lower(Text(s, c++));
    d.Description = Text(s, c++);
    d.AlbumIds = SplitNumbers(Text(s, c++), false);
    d.TagIds = SplitNumbers(Text(s, c++), false);
    d.PersonIds = SplitNumbers(Text(s, c++), true);
    d.HasAlbum = !d.AlbumIds.empty();
    d.HasTag = !d.TagIds.empty();
    d.HasGeo = !d.Geo.empty();
    if (raw.contains(d.FileType)) d.IsRaw = "1";
    auto dateTime = search::normalizeExifTime(d.DateTime);
    d.DateTime = dateTime ? *dateTime : std::string();
    auto built = mapping.BuildDocument(d);
    if (!built) Fail(built.error().Text());
    db.replace_document(search_index::IdTerm(d.UserPhotoId), *built);
    if (++written % kCommitEvery == 0) db.commit();
  }
  db.commit();
  sqlite3_finalize(s);
  return written;
}

// Both indexes hold the same documents: count, total length, and the data
// and terms of every 97th id.
void CheckSame(Xapian::Database& ours, Xapian::Database& bare, int photos) {
  if (ours.get_doccount() != bare.get_doccount()) {
    Fail("documents: ours " + std::to_string(ours.get_doccount()) + ", bare " + std::to_string(bare.get_doccount()));
  }
  if (ours.get_total_length() != bare.get_total_length()) Fail("the indexes' total lengths differ");
  auto doc = [](Xapian::Database& db, const std::string& idTerm) {
    auto it = db.postlist_begin(idTerm);
    if (it == db.postlist_end(idTerm)) Fail("missing " + idTerm);
    return db.get_document(*it);
  };
  auto terms = [](const Xapian::Document& d) {
    std::vector<std::pair<std::string, Xapian::termcount>> out;
    for (auto t = d.termlist_begin(); t != d.termlist_end(); ++t) out.emplace_back(*t, t.get_wdf());
    return out;
  };
  for (int id = 1; id <= photos; id += 97) {
    const std::string idTerm = search_index::IdTerm(std::to_string(id));
    Xapian::Document a = doc(ours, idTerm), b = doc(bare, idTerm);
    if (a.get_data() != b.get_data() || terms(a) != terms(b)) Fail("document " + std::to_string(id) + " differs");
  }
}

double Rebuild(search::PhotoIndexRebuild& rebuild) {
  const auto start = Clock::now();
  if (auto st = rebuild.UpdateAllUserPhotoIndexByUserId(kUser); !st) Fail(st.error().Text());
  while (rebuild.StateForTest(kUser) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (rebuild.StateForTest(kUser) != 0) Fail("the rebuild failed");
  return Seconds(Clock::now() - start);
}

struct Latency {
  double medianMs;
  double maxMs;
};

// Four writers, one folder each, `changes` user photos in all; the times
// from handing each message to the reader to its document being found.
Latency ChangeToReadable(hubdb::Db& db, int firstPhoto, int changes) {
  search::IndexBatchService batch(
      {search::ProcessIndexFunctions(), search::ProcessDocumentSource(), search::IndexReady},
      hubtime::Period("index-flush", std::chrono::milliseconds(500)), 1000);
  search::IndexConsumer consumer(batch, search::ProcessFilterCacheFlush());
  std::mutex mu;
  std::map<int64_t, Clock::time_point> sent;
  std::vector<double> latencies;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int f = 0; f < 4; ++f) {
    writers.emplace_back([&, f] {
      const std::string dir = "/vol1/1000/Scan" + std::to_string(f);
      for (int k = f; k < changes; k += 4) {
        const int64_t id = InsertOne(db, firstPhoto + k, dir);
        {
          std::lock_guard lock(mu);
          sent[id] = Clock::now();
        }
        consumer.Handle({events::PhotoChangeEventType::kUserPhotoCreated, kUser, 0, id, 0});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ++done;
    });
  }
  const std::string location = search_index::IndexLocation(kUser);
  while (true) {
    const bool finished = done == 4;
    std::vector<int64_t> pending;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, at] : sent) pending.push_back(id);
    }
    if (pending.empty() && finished) break;
    Xapian::Database reader(location);
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    for (int64_t id : pending) {
      if (!reader.term_exists(search_index::IdTerm(std::to_string(id)))) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(now - sent[id]).count());
      sent.erase(id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& w : writers) w.join();
  return {benchkit::Median(latencies), *std::max_element(latencies.begin(), latencies.end())};
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const int changes = static_cast<int>(benchkit::IntFlag(argc, argv, "changes", 400));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 3));
  hublog::SetLevel(hublog::Level::Error);
  setenv("VESK_PHOTOS_PERIODS", "search-index-flush-pause=1ms", 1);
  hubtime::ReloadForTest();
  const std::string dir = (fs::temp_directory_path() / ("search-index-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  const std::string path = FreshDatabase(dir, "photo.db", VESK_SQL_DIR "/photo");
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) Fail(opened.error().Text());
  hubdb::Db& db = **opened;
  BuildLibrary(db, path, photos);
  dao::SetHandlesForTest(&db, nullptr);
  hubconfig::SetForTest("app.bleve.index-dir", dir + "/index/");
  search::InitFullTextIndex();

  auto mapping = search_index::PhotoSearchIndex::Create(dir + "/mapping-index");
  if (!mapping) Fail(mapping.error().Text());
  (void)(*mapping)->Close();  // only its BuildDocument is used

  // The sides alternate which goes first; each round starts from empty indexes.
  std::vector<double> bareTimes, oursTimes;
  size_t bareDocs = 0;
  search::PhotoIndexRebuild rebuild({search::ProcessIndexFunctions(), search::ProcessDocumentSource()});
  const std::string barePath = dir + "/bare-index";
  for (int r = 0; r < rounds; ++r) {
    auto bare = [&] {
      fs::remove_all(barePath);
      const auto start = Clock::now();
      bareDocs = BareIndex(path, barePath, **mapping);
      bareTimes.push_back(Seconds(Clock::now() - start));
    };
    if (r % 2 == 0) bare();
    oursTimes.push_back(Rebuild(rebuild));
    if (r % 2 == 1) bare();
  }
  Xapian::Database oursDb(search_index::IndexLocation(kUser));
  Xapian::Database bareDb(barePath);
  CheckSame(oursDb, bareDb, photos);

  const double bareSeconds = benchkit::Median(bareTimes), oursSeconds = benchkit::Median(oursTimes);
  const double bareRate = bareDocs / bareSeconds;
  const double oursRate = oursDb.get_doccount() / oursSeconds;
  std::printf("%d user photos of one user (a third with faces, Chinese descriptions, tags and albums on some)\n",
              photos);
  std::printf("rebuild, median of %d rounds: bare %8.0f docs/s (%.2f s)  ours %8.0f docs/s (%.2f s)  "
              "ratio ours/bare %.2f\n",
              rounds, bareRate, bareSeconds, oursRate, oursSeconds, oursRate / bareRate);

  const Latency latency = ChangeToReadable(db, photos, changes);
  std::printf("change to readable, %d changes in four folders, 500 ms flush: median %.0f ms  max %.0f ms\n", changes,
              latency.medianMs, latency.maxMs);

  search::CloseFullTextIndex();
  dao::SetHandlesForTest(nullptr, nullptr);
  fs::remove_all(dir);
  return 0;
}
