#pragma once
// Record of a media file (photo.db table "photo"), shared by every user
// whose library holds it. "file_path" is unique: a second insert of a path
// fails with a unique-constraint error.
//
// The map point "geom" follows the position: the mapper's insert and update
// of a Photo run the hooks below inside one savepoint with the statement, so
// a failing geometry write undoes the insert or update. Column updates
// (hubdb::Updates, UpdateColumns) run no hooks and write what they name.
// hubdb::Update writes every column from the record, Geom included: update a
// record that was read whole.
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"
#include "hubdb/value.h"
#include "hubmodel/error.h"

namespace hubdb {
class Client;
}

namespace entity {

struct Photo {
  int64_t Id = 0;
  std::string FilePath;  // absolute
  std::string FileDir;
  std::string DateTime;  // StrDateTime form
  std::string FileType;
  std::string Category;  // "photo" or "video"
  std::string Model;
  std::string Fumber;
  std::string ExposureTime;
  std::string ISOSpeedRatings;  // column ISO_speed_ratings
  std::string FocalLength;
  int64_t FileSize = 0;
  int64_t OriginalSize = 0;
  std::string FileName;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Make;
  std::string ExposureProgram;
  std::string MeteringMode;
  std::string Flash;
  std::string Geo;   // place name from reverse geocoding
  std::string UUID;  // names the thumbnail files
  int64_t MediaDuration = 0;
  std::string Latitude;   // decimal text as read; empty: no position
  std::string Longitude;  // decimal text as read; empty: no position
  std::string CountryCode;
  std::string City;
  std::string FileHash;
  std::string OriginalHash;
  int64_t LivePhotoVideoIndex = 0;
  std::string ContentIdentifier;
  int64_t Angle = 0;
  int64_t HasThumbnail = 0;  // 1 made, 0 impossible, -1 pending
  int64_t MotionType = 0;
  int64_t ModTime = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  uint32_t GpsStandard = 0;  // datum of Latitude/Longitude: 0 WGS-84, 1 GCJ-02
  // The raw SpatiaLite point, GCJ-02, SRID 4326; empty reads and writes as
  // NULL (no position).
  hubdb::Blob Geom;

  static std::string TableName();  // "photo"
  static const hubdb::Schema<Photo>& Schema();

  // Update hook: UpdatedAt becomes now in Unix seconds.
  void BeforeUpdate();
  // Insert hook: writes the map point of the new row. Latitude or Longitude
  // empty: nothing. A text that is no finite number: logged, no point,
  // success. Returns the database's error of the geometry write.
  hubmodel::Status AfterCreate(hubdb::Client& client);
  // Update hook: as AfterCreate, only when Latitude, Longitude or GpsStandard
  // differ from `stored` (the row before the update).
  hubmodel::Status AfterUpdate(hubdb::Client& client, const Photo& stored);
};

}  // namespace entity
