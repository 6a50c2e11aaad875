#pragma once
// The generated library of the storage benchmarks: N photos of one user in
// folders of 1000, each with one user photo, and the bare-sqlite3 helpers
// both benchmarks use. Header-only, for bench/ alone.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/model/bo/user_photo.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "datamigrator/datamigrator.h"
#include "hubdb/common.h"
#include "hubdb/db.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"

namespace benchgen {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline entity::Photo MakePhoto(int i) {
  entity::Photo p;
  p.FilePath = "/vol1/1000/Photos/2024/" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg";
  p.FileDir = "/vol1/1000/Photos/2024/" + std::to_string(i / 1000);
  p.DateTime = "2024-05-" + std::to_string(10 + i % 18) + " 10:20:30";
  p.FileType = "JPEG";
  p.Category = "photo";
  p.Model = "Camera X";
  p.Fumber = "1.8";
  p.ExposureTime = "1/120";
  p.ISOSpeedRatings = "100";
  p.FocalLength = "4.2 mm";
  p.FileSize = 2000000 + i;
  p.FileName = "IMG_" + std::to_string(i) + ".jpg";
  p.Width = 4032;
  p.Height = 3024;
  p.Make = "Maker";
  p.UUID = "uuid-" + std::to_string(i);
  p.FileHash = "hash" + std::to_string(i);
  p.OriginalHash = p.FileHash;
  p.HasThumbnail = -1;
  p.ModTime = 1700000000 + i;
  p.CreatedAt = 1700000000000 + i;
  p.UpdatedAt = p.CreatedAt;
  return p;
}

inline entity::UserPhoto MakeUserPhoto(const entity::Photo& p) {
  entity::UserPhoto u;
  u.PhotoId = p.Id;
  u.UserId = 1;
  u.DateTime = p.DateTime;
  u.Year = 2024;
  u.Month = 5;
  u.Day = 10;
  u.Source = "folder";
  u.CreatedAt = p.CreatedAt;
  u.UpdatedAt = p.UpdatedAt;
  return u;
}

inline std::string FreshDatabase(const std::string& dir, const std::string& name, const std::string& scripts) {
  std::string path = dir + "/" + name;
  auto db = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    std::exit(1);
  }
  datamigrator::DbUpgrade(**db, scripts, 0);
  return path;
}

inline void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A centre the city boxes of the map benchmarks look at.
inline constexpr double kCityLon = 116.40;
inline constexpr double kCityLat = 39.90;

// Gives 30% of the photos a position (GCJ-02 texts, stored as given): half of
// them within about 0.4 degrees of the city centre, the rest spread over the
// world. The map point is written by SetMapPoints.
inline void Geotag(entity::Photo& p, int i) {
  if (i % 10 >= 3) return;
  double lon, lat;
  if (i % 2 == 0) {
    lon = kCityLon - 0.2 + std::fmod(i * 0.000731, 0.4);
    lat = kCityLat - 0.2 + std::fmod(i * 0.000377, 0.4);
  } else {
    lon = -180 + std::fmod(i * 7.31, 360.0);
    lat = -85 + std::fmod(i * 3.17, 170.0);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", lon);
  p.Longitude = buf;
  std::snprintf(buf, sizeof buf, "%.6f", lat);
  p.Latitude = buf;
  p.GpsStandard = 1;
}

// The map point of every photo with a position, as the insert hook writes it
// (batch inserts run no hooks).
inline void SetMapPoints(hubdb::Db& db) {
  auto r = hubdb::Client(db).Exec(
      "UPDATE photo SET geom = ST_SnapToGrid(ST_GeomFromText('POINT(' || longitude || ' ' || latitude || ')', "
      "4326), 0.000001) WHERE latitude != ''");
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::exit(1);
  }
}

inline void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

// Inserts the photos and one user photo each through the mapper, in
// transactions of 1000 photos; every photo holds its id afterwards.
inline void InsertLibrary(hubdb::Db& db, std::vector<entity::Photo>& photos) {
  for (size_t base = 0; base < photos.size(); base += 1000) {
    size_t n = std::min<size_t>(1000, photos.size() - base);
    auto tx = hubdb::Tx::Begin(db);
    hubdb::Client c(tx);
    std::span<entity::Photo> slice(photos.data() + base, n);
    auto r = hubdb::InsertBatch(c, slice, 1500);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      std::exit(1);
    }
    std::vector<entity::UserPhoto> users;
    users.reserve(n);
    for (const auto& p : slice) users.push_back(MakeUserPhoto(p));
    if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(users), 1500) || !tx->Commit()) std::exit(1);
  }
}

inline std::string Text(sqlite3_stmt* s, int c) {
  const unsigned char* v = sqlite3_column_text(s, c);
  return v ? std::string(reinterpret_cast<const char*>(v), sqlite3_column_bytes(s, c)) : std::string();
}

// The last statement the store's connection prepared while `op` ran.
inline std::string CaughtStatement(hubdb::Db& db, const std::function<void()>& op) {
  std::string last;
  auto trace = [](unsigned, void* ctx, void*, void* x) {
    *static_cast<std::string*>(ctx) = static_cast<const char*>(x);
    return 0;
  };
  auto set = [&](bool on) {
    (void)hubdb::Client(db).WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
      sqlite3_trace_v2(c.raw(), on ? SQLITE_TRACE_STMT : 0, on ? +trace : nullptr, on ? &last : nullptr);
      return {};
    });
  };
  set(true);
  op();
  set(false);
  return last;
}

// A bare connection to the library file, with SpatiaLite loaded.
struct BareConn {
  sqlite3* db = nullptr;
  explicit BareConn(const std::string& path) {
    Check(sqlite3_open(path.c_str(), &db), db);
    sqlite3_enable_load_extension(db, 1);
    Check(sqlite3_load_extension(db, "mod_spatialite", nullptr, nullptr), db);
  }
  ~BareConn() { sqlite3_close(db); }
  sqlite3_stmt* Prepare(const std::string& sql) const {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), db);
    return s;
  }
};

// Binds `ids` to the detail statement of UserPhotoDao.ListDetailByUserPhotoIds
// (caught with as many placeholders), steps it and copies every column.
inline std::vector<bo::UserPhoto> BareDetail(sqlite3_stmt* s, const std::vector<int64_t>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(s, static_cast<int>(i + 1), ids[i]);
  std::vector<bo::UserPhoto> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    bo::UserPhoto& u = out.emplace_back();
    int c = 0;
    u.Id = sqlite3_column_int64(s, c++);
    u.UserId = sqlite3_column_int64(s, c++);
    u.PhotoId = sqlite3_column_int64(s, c++);
    u.Description = Text(s, c++);
    u.IsCollect = sqlite3_column_int64(s, c++);
    u.DateTime = Text(s, c++);
    u.LiveVideoId = sqlite3_column_int64(s, c++);
    u.IsLive = sqlite3_column_int64(s, c++);
    u.PhotoOriginalHash = Text(s, c++);
    u.PhotoLatitude = Text(s, c++);
    u.PhotoLongitude = Text(s, c++);
    u.PhotoCountryCode = Text(s, c++);
    u.GeoLatitude = Text(s, c++);
    u.GeoLongitude = Text(s, c++);
    u.PhotoFilePath = Text(s, c++);
    u.PhotoDateTime = Text(s, c++);
    u.PhotoFileType = Text(s, c++);
    u.PhotoCategory = Text(s, c++);
    u.PhotoModel = Text(s, c++);
    u.PhotoFumber = Text(s, c++);
    u.PhotoExposureTime = Text(s, c++);
    u.PhotoISOSpeedRatings = Text(s, c++);
    u.PhotoFocalLength = Text(s, c++);
    u.PhotoFileSize = sqlite3_column_int64(s, c++);
    u.PhotoFileName = Text(s, c++);
    u.PhotoWidth = sqlite3_column_int64(s, c++);
    u.PhotoHeight = sqlite3_column_int64(s, c++);
    u.PhotoMake = Text(s, c++);
    u.PhotoExposureProgram = Text(s, c++);
    u.PhotoMeteringMode = Text(s, c++);
    u.PhotoFlash = Text(s, c++);
    u.PhotoGeo = Text(s, c++);
    u.PhotoUUID = Text(s, c++);
    u.PhotoMediaDuration = sqlite3_column_int64(s, c++);
    u.PhotoAngle = sqlite3_column_int64(s, c++);
    u.PhotoHasThumbnail = sqlite3_column_int64(s, c++);
    u.PhotoOriginalSize = sqlite3_column_int64(s, c++);
    u.PhotoModTime = sqlite3_column_int64(s, c++);
    u.PhotoFileDir = Text(s, c++);
  }
  sqlite3_reset(s);
  return out;
}

}  // namespace benchgen
