/*
 * Turns short shot descriptions into linked rows so that a test can state just what matters to it.
 * Seed writes the photo rows first, takes the ids the insert filled in, and hangs one user_photo
 * row on each; the ids it returns are those of the user_photo rows. Album, Tag and Face take these
 * ids and write the link or face rows, so seeding has to come before them. The helpers share the
 * photo_ database of the base fixture, and a running number keeps default file names apart across
 * calls.
 */
#pragma once
// A library with photos seeded through the mapper's batch insert, for the
// listing, filter and tag tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/storage/entity/album.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/tag.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "storage_fixture.h"

namespace storagetest {

// What a seeded photo differs in; the rest is filled in.
struct Shot {
  std::string dir = "/vol1/1000/Photos";
  std::string name{};  // default: IMG_<n>.jpg
  // Seed cuts year, month and day out by position, so a date needs at least the ten characters
  // YYYY-MM-DD; the time may be left off.
  std::string date = "2024-05-10 10:00:00";
  std::string type = "jpg";
  std::string category = "photo";
  std::string city{};
  std::string country{};
  std::string geo{};
  int64_t userId = 1;
  int64_t isCollect = 0;
  int64_t isLive = 0;
  int64_t hasThumbnail = 1;
  int64_t createdAt = 0;  // user_photo.created_at
  std::string exposure{};
  std::string fumber{};
};

class ListingTest : public LibraryTest {
 protected:
  hubdb::Client Photo() { return hubdb::Client(*photo_); }

  // Seeds the shots; returns their user photo ids in order.
  std::vector<int64_t> Seed(const std::vector<Shot>& shots) {
    std::vector<entity::Photo> photos(shots.size());
    for (size_t i = 0; i < shots.size(); ++i) {
      const Shot& s = shots[i];
      entity::Photo& p = photos[i];
      // The number goes on counting across calls, so two calls for the same folder don't repeat a
      // path or the UUID made from it. A given name uses up no number.
      p.FileName = s.name.empty() ? "IMG_" + std::to_string(seq_++) + "." + s.type : s.name;
      p.FileDir = s.dir;
      p.FilePath = s.dir + "/" + p.FileName;
      p.DateTime = s.date;
      p.FileType = s.type;
      p.Category = s.category;
      p.City = s.city;
      p.CountryCode = s.country;
      p.Geo = s.geo;
      p.UUID = "uuid-" + p.FilePath;
      p.HasThumbnail = s.hasThumbnail;
      p.ExposureTime = s.exposure;
      p.Fumber = s.fumber;
      // Sizes rise with the position, 1000, 1001 and so on, which gives size sorting a known
      // order; they start over at 1000 in the next call.
      p.FileSize = static_cast<int64_t>(1000 + i);
    }
    EXPECT_TRUE(hubdb::InsertBatch(Photo(), std::span<entity::Photo>(photos), 500));
    std::vector<entity::UserPhoto> ups(shots.size());
    for (size_t i = 0; i < shots.size(); ++i) {
      const Shot& s = shots[i];
      entity::UserPhoto& u = ups[i];
      u.PhotoId = photos[i].Id;
      u.UserId = s.userId;
      u.DateTime = s.date;
      u.Year = std::stoi(s.date.substr(0, 4));
      u.Month = std::stoi(s.date.substr(5, 2));
      u.Day = std::stoi(s.date.substr(8, 2));
      u.IsCollect = s.isCollect;
      u.IsLive = s.isLive;
      u.Source = "folder";
      u.CreatedAt = s.createdAt;
    }
    EXPECT_TRUE(hubdb::InsertBatch(Photo(), std::span<entity::UserPhoto>(ups), 500));
    std::vector<int64_t> ids;
    for (const auto& u : ups) ids.push_back(u.Id);
    return ids;
  }
  int64_t SeedOne(const Shot& s) { return Seed({s})[0]; }

  int64_t Album(const std::string& name, std::span<const int64_t> userPhotoIds, int64_t userId = 1) {
    entity::UserAlbum a;
    a.Name = name;
    a.UserId = userId;
    EXPECT_TRUE(hubdb::Insert(Photo(), a));
    std::vector<entity::AlbumUserPhoto> links;
    for (int64_t id : userPhotoIds) links.push_back({.AlbumId = a.Id, .UserPhotoId = id});
    EXPECT_TRUE(hubdb::InsertBatch(Photo(), std::span<entity::AlbumUserPhoto>(links), 500));
    return a.Id;
  }
  int64_t Tag(const std::string& name, std::span<const int64_t> userPhotoIds, int64_t userId = 1) {
    entity::UserTag t;
    t.Name = name;
    t.UserId = userId;
    EXPECT_TRUE(hubdb::Insert(Photo(), t));
    std::vector<entity::UserPhotoTag> links;
    // With no ids the link list stays empty, and the insert still has to report success; that is
    // how a test gets an unused tag.
    for (int64_t id : userPhotoIds) links.push_back({.UserPhotoId = id, .TagId = t.Id});
    EXPECT_TRUE(hubdb::InsertBatch(Photo(), std::span<entity::UserPhotoTag>(links), 500));
    return t.Id;
  }
  void Face(int64_t userPhotoId, int64_t personId, int64_t userId = 1) {
    // A failed ASSERT leaves just this helper, not the calling test.
    ASSERT_TRUE(Photo().Exec("INSERT INTO face (user_photo_id, user_id, person_id) VALUES (?, ?, ?)",
                             hubdb::MakeArgs(userPhotoId, userId, personId)));
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(Photo().ExecBatch(sql)); }

  // Seeds `n` photos of one day (several statements of at most 500 rows).
  std::vector<int64_t> SeedMany(int n, const Shot& like) { return Seed(std::vector<Shot>(n, like)); }

 private:
  int seq_ = 0;
};

template <class T, class F>
std::vector<int64_t> Ids(const std::vector<T>& rows, F field) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.*field);
  return out;
}

}  // namespace storagetest
