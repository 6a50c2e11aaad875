/*
 * Gives each photo test a fresh library, a running bus simulator, empty data and media folders and
 * a recorder for change messages. SetUp builds these on top of the base fixture and TearDown takes
 * them down before handing over to the base again. The media helpers produce files in the work
 * folder or with external tools and put them where a test wants them, returning the path. The row
 * helpers write through the DAOs or query the base fixture's photo database directly, so tests can
 * compare what the services stored. Most failures are reported with EXPECT, which lets the helper
 * still return a value.
 */
#include "services/photo_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core/common/data_paths.h"
#include "core/media_platform.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/diskcache/diskcache.h"
#include "core/util/exif/pool.h"
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubutils/uuid/uuid.h"
#include "veskrpc/client.h"

namespace phototest {
namespace {

namespace fs = std::filesystem;
using testproc::BusSim;

// True only when the command exits with 0. Callers put paths in single quotes, so the paths must
// not contain one.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

void PhotoLifecycleTest::SetUp() {
  LibraryTest::SetUp();
  // Clears whatever a run that never reached TearDown left behind, as the folders have fixed
  // paths.
  fs::remove_all(kData);
  fs::remove_all(kMedia);
  fs::create_directories(kData);
  fs::create_directories(kMedia);
  // Keeps the previous working directory, which TearDown restores.
  old_cwd_ = exiftest::UseSimulatedPlatform(kData, work_.Path());
  rec_ = std::make_unique<streamtest::RecordingStream>();
  StartPlatform();
}

void PhotoLifecycleTest::TearDown() {
  rec_.reset();
  // The ExifTool pool and the RPC client are shut down while the simulator still runs; it goes
  // after them.
  exif::Shutdown();
  veskrpc::ResetForTest();
  sim_.reset();
  // Leaves the data folders before they are deleted.
  fs::current_path(old_cwd_);
  // With an error code remove_all reports failures instead of throwing, so the base TearDown is
  // still reached.
  std::error_code ec;
  fs::remove_all(kData, ec);
  fs::remove_all(kMedia, ec);
  LibraryTest::TearDown();
}

void PhotoLifecycleTest::StartPlatform(const std::string& faults) {
  // The old simulator must be gone first: the assignment alone would build the new one while the
  // old one still existed.
  sim_.reset();
  // Without faults the simulator gets an empty configuration; otherwise the lines are placed under
  // a "faults:" key, which is why they come indented.
  sim_ = std::make_unique<BusSim>(BusSim::Config(faults.empty() ? "" : "faults:\n" + faults));
  sim_->Start();
  exiftest::ConnectPlatform();
}

std::string PhotoLifecycleTest::BreakType(const std::string& fileType) { return exiftest::ResizeFault(fileType, 5, "broken"); }

std::string PhotoLifecycleTest::RefuseType(const std::string& fileType) {
  return exiftest::ResizeFault(fileType, 10001, "refused");
}

std::string PhotoLifecycleTest::Write(const std::string& name, const std::string& bytes) const {
  std::string path = std::string(kMedia) + "/" + name;
  // Lets `name` include sub-folders: "x/a.jpg" becomes /vol1/media/x/a.jpg.
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_TRUE(exiftest::WriteBytes(path, bytes)) << path;
  return path;
}

std::string PhotoLifecycleTest::Jpeg(const std::string& name, int w, int h) const {
  // The work file gets a random name, so calls with equal file names in different folders do not
  // share one.
  return Write(name, exiftest::ReadBytes(work_.Jpeg(hubutils::uuid::NewV4() + ".jpg", w, h)));
}

std::string PhotoLifecycleTest::Mpeg(const std::string& name) const {
  std::string path = std::string(kMedia) + "/" + name;
  fs::create_directories(fs::path(path).parent_path());
  // One second of a 64x48 test pattern at 25 frames; ffmpeg picks the container from the path's
  // extension.
  EXPECT_TRUE(Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1 -c:v mpeg1video '" +
                  path + "'"));
  return path;
}

std::string PhotoLifecycleTest::Zip(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& members) const {
  std::string path = std::string(kMedia) + "/" + name;
  fs::create_directories(fs::path(path).parent_path());
  // The script takes the archive as argument 1 and then pairs of inner name and source file. Two
  // members give arguments 2 to 5, so i runs over 2 and 4. The script uses double quotes only,
  // because the shell command wraps it in single quotes.
  std::string command =
      "python3 -c 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
      "    for i in range(2, len(sys.argv), 2): z.write(sys.argv[i + 1], sys.argv[i])' '" +
      path + "'";
  for (const auto& [inside, file] : members) command += " '" + inside + "' '" + file + "'";
  EXPECT_TRUE(Shell(command));
  return path;
}

std::string PhotoLifecycleTest::Livp(const std::string& name, const std::string& id) const {
  return Zip(name, {{"IMG_0001.HEIC", work_.LiveStill(hubutils::uuid::NewV4() + ".heic", id)},
                    {"IMG_0001.MOV", work_.LiveMovie(hubutils::uuid::NewV4() + ".mov", id)}});
}

std::string PhotoLifecycleTest::WithTail(const std::string& bytes, const std::string& id) {
  // The length is given because the marker contains zero bytes; without it the string would end
  // after 11 of its 15 bytes.
  const std::string start("\x63\x61\x6D\x65\x72\x61\x6C\x62\x75\x6D\x21\x00\x00\x00\x2F", 15);
  const std::string end("\xFF\xFF\xFF\xFF\x1B\x2A\x39\x48\x57\x66\x75\x84\x93\xA2\xB3", 15);
  return bytes + start + id + end;
}

std::string PhotoLifecycleTest::Put(const std::string& path, const std::string& bytes) const {
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_TRUE(exiftest::WriteBytes(path, bytes)) << path;
  return path;
}

std::string PhotoLifecycleTest::PutJpeg(const std::string& path, int w, int h) const {
  return Put(path, exiftest::ReadBytes(work_.Jpeg(fs::path(path).filename().string(), w, h)));
}

int64_t PhotoLifecycleTest::AddFolder(int64_t userId, const std::string& path, int64_t status) {
  entity::UserFolder f;
  f.UserId = userId;
  f.FolderPath = path;
  f.Status = status;
  EXPECT_TRUE(dao::UserFolderDao.Create({}, f));
  // The id comes from the entity, where Create has put it.
  return f.Id;
}

std::string PhotoLifecycleTest::Thumb(const std::string& uuid, const std::string& size) {
  return common::GetThumbPath(uuid, size);
}

entity::Photo PhotoLifecycleTest::InsertPhoto(const std::string& path, const std::string& category,
                                              const std::string& identifier, int64_t motionType, int64_t fileSize,
                                              const std::string& dateTime) {
  entity::Photo p;
  p.FilePath = path;
  p.FileDir = fs::path(path).parent_path().string();
  p.FileName = fs::path(path).filename().string();
  // The type follows from the category alone, whatever extension `path` has.
  p.FileType = category == "video" ? "mov" : "heic";
  p.Category = category;
  p.ContentIdentifier = identifier;
  p.MotionType = motionType;
  p.FileSize = fileSize;
  p.DateTime = dateTime.empty() ? "2024:05:06 07:08:09" : dateTime;
  p.UUID = hubutils::uuid::NewV4();
  p.HasThumbnail = -1;
  auto st = dao::PhotoDao.Create(p);
  EXPECT_TRUE(st) << st.error().Text();
  return p;
}

entity::Photo PhotoLifecycleTest::Row(int64_t photoId) const {
  auto row = dao::PhotoDao.SelectById(photoId);
  EXPECT_TRUE(row.has_value()) << "no photo row " << photoId;
  // ASSERT cannot be used in a function that returns a value, so after the failure an empty photo
  // is returned and the test goes on.
  return row.value_or(entity::Photo{});
}

std::vector<entity::UserPhoto> PhotoLifecycleTest::UserPhotos() const {
  std::vector<entity::UserPhoto> rows;
  hubdb::QueryRowsWithClient(*photo_, rows, "SELECT * FROM user_photo ORDER BY id");
  return rows;
}

int64_t PhotoLifecycleTest::Count(const std::string& table) const { return Int("SELECT count(*) FROM " + table); }

entity::UserPhoto PhotoLifecycleTest::NewEntry(int64_t userId, int64_t photoId, int64_t liveVideoId) const {
  entity::UserPhoto up;
  up.UserId = userId;
  up.PhotoId = photoId;
  up.LiveVideoId = liveVideoId;
  up.DateTime = "2024:01:01 00:00:00";
  dao::UserPhotoDao.Create({}, up);
  return up;
}

std::vector<std::string> PhotoLifecycleTest::PhotoPaths() const {
  std::vector<std::string> paths;
  hubdb::QueryRowsWithClient(*photo_, paths, "SELECT file_path FROM photo ORDER BY file_path");
  return paths;
}

int64_t PhotoLifecycleTest::Int(const std::string& sql) const {
  // No count is negative, so -1 cannot be mistaken for an empty table.
  int64_t n = -1;
  hubdb::QueryOneWithClient(*photo_, n, sql);
  return n;
}

void PhotoLifecycleTest::Sql(const std::string& sql) const {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql;
}

}  // namespace phototest
