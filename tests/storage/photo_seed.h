#pragma once
// Small row sets of photos and user photos for the store tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/db.h"
#include "hubdb/mapper.h"

namespace storagetest {

// A photo row at `path` (directory and name taken from it), changed by
// `edit` before the insert. With Latitude and Longitude set the insert hook
// writes the map point; GpsStandard 1 keeps it exactly as given.
inline entity::Photo AddPhoto(hubdb::Db& db, const std::string& path,
                              const std::function<void(entity::Photo&)>& edit = {}) {
  entity::Photo p;
  p.FilePath = path;
  p.FileDir = std::filesystem::path(path).parent_path().string();
  p.FileName = std::filesystem::path(path).filename().string();
  p.Category = "photo";
  if (edit) edit(p);
  auto st = hubdb::Insert(db, p);
  EXPECT_TRUE(st) << st.error().Text();
  return p;
}

// A photo with its map point at (lon, lat), stored exactly.
inline entity::Photo AddPlacedPhoto(hubdb::Db& db, const std::string& path, double lon, double lat,
                                    const std::function<void(entity::Photo&)>& edit = {}) {
  return AddPhoto(db, path, [&](entity::Photo& p) {
    p.Longitude = std::to_string(lon);
    p.Latitude = std::to_string(lat);
    p.GpsStandard = 1;
    if (edit) edit(p);
  });
}

// A user photo of `photoId`, changed by `edit` before the insert (an Id set
// there is kept).
inline entity::UserPhoto AddUserPhoto(hubdb::Db& db, int64_t userId, int64_t photoId,
                                      const std::function<void(entity::UserPhoto&)>& edit = {}) {
  entity::UserPhoto up;
  up.UserId = userId;
  up.PhotoId = photoId;
  up.DateTime = "2024-01-01 00:00:00";
  up.Year = 2024;
  up.Month = 1;
  up.Day = 1;
  up.Source = "folder";
  if (edit) edit(up);
  auto st = hubdb::Insert(db, up);
  EXPECT_TRUE(st) << st.error().Text();
  return up;
}

}  // namespace storagetest
