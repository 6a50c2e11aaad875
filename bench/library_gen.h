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
#include <span>
#include <string>
#include <vector>

#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "datamigrator/datamigrator.h"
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

}  // namespace benchgen
