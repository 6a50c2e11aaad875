#pragma once
// The photo lifecycle against real components: photo.db from the schema
// scripts, the ExifTool pool, the thumbnail chain with the bus simulator's
// image service, a data directory on the test's private /vol1, media made
// by the test, and a recording photo change stream.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/exif_media.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "storage/storage_fixture.h"
#include "support/bus_sim.h"
#include "support/change_stream_recorder.h"

namespace phototest {

class PhotoLifecycleTest : public storagetest::LibraryTest {
 protected:
  static constexpr const char* kData = "/vol1/data";
  static constexpr const char* kMedia = "/vol1/media";

  void SetUp() override;
  void TearDown() override;

 public:

  // (Re)starts the simulator with the fault lines `faults` ("  - {...}\n"
  // each) and opens the image-service permits.
  void StartPlatform(const std::string& faults = "");
  // A fault line failing image.resize of `fileType` (".jpeg") with errno 5,
  // an error that is no "not supported".
  static std::string BreakType(const std::string& fileType);
  // A fault line answering image.resize of `fileType` with the service's
  // "not supported", as the platform does for raw files.
  static std::string RefuseType(const std::string& fileType);

  // A file in the media folder (sub-folders made) with these bytes.
  std::string Write(const std::string& name, const std::string& bytes) const;
  // Media made in the media folder.
  std::string Jpeg(const std::string& name, int w = 64, int h = 48) const;
  // An MPEG-1 program stream (".mpg"), a type outside the preview list.
  std::string Mpeg(const std::string& name) const;
  // A ZIP in the media folder holding the files `members` (name in the
  // archive, file to store).
  std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) const;
  // A ".livp" container of a still and a movie sharing identifier `id`.
  std::string Livp(const std::string& name, const std::string& id) const;
  // `bytes` followed by a marker-pair tail record naming `id`.
  static std::string WithTail(const std::string& bytes, const std::string& id);

  // A file at an absolute path (folders made) with these bytes; a picture
  // there.
  std::string Put(const std::string& path, const std::string& bytes) const;
  std::string PutJpeg(const std::string& path, int w = 64, int h = 48) const;
  // A library folder of the user in scan state `status`; its id.
  int64_t AddFolder(int64_t userId, const std::string& path, int64_t status = dao::kFolderScanFinished);

  // The thumbnail of `uuid` of `size`.
  static std::string Thumb(const std::string& uuid, const std::string& size);
  // A photo row inserted as given (for pairing cases that need no file).
  entity::Photo InsertPhoto(const std::string& path, const std::string& category, const std::string& identifier,
                            int64_t motionType, int64_t fileSize = 100, const std::string& dateTime = "");
  // The row of `photoId` (all columns); fails the test when missing.
  entity::Photo Row(int64_t photoId) const;
  // Every user_photo row, by id.
  std::vector<entity::UserPhoto> UserPhotos() const;
  // Number of rows of `table`.
  int64_t Count(const std::string& table) const;
  // A user_photo row of `photoId` dated 2024:01:01 00:00:00, with its id.
  entity::UserPhoto NewEntry(int64_t userId, int64_t photoId, int64_t liveVideoId = 0) const;
  // Every photo row's path, in byte order.
  std::vector<std::string> PhotoPaths() const;
  // The integer `sql` selects; -1 when it selects none.
  int64_t Int(const std::string& sql) const;
  // Runs the statements of `sql`; a failure fails the test.
  void Sql(const std::string& sql) const;

  exiftest::MediaDir work_;
  std::unique_ptr<testproc::BusSim> sim_;
  std::unique_ptr<streamtest::RecordingStream> rec_;
  std::string old_cwd_;
};

}  // namespace phototest
