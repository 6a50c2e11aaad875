/*
 * Gives photo edit tests two library users, indexed photos with thumbnails, and snapshots of what
 * an edit may change. A test takes the state of a file, its rows or the thumbnail folder before
 * the edit and compares it with the state afterwards. Update messages work the same way: Handled
 * gives a position in the recorded messages, and UpdatedSince returns the updates from there on.
 */
#include "services/photo_edit_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/common/data_paths.h"
#include "core/manager/user_manager.h"
#include "core/service/photo_service.h"
#include "core/storage/dao/user.h"
#include "hubdb/common.h"

namespace phototest {
namespace {
namespace fs = std::filesystem;
const std::vector<std::string> kSizes = {"m", "s", "xs", "xxs"};
}  // namespace

void PhotoEditTest::SetUp() {
  PhotoLifecycleTest::SetUp();
  manager::UserManager::Instance().ResetForTest();
  // Created in this order on top of the base set-up, uid 1000 before uid 1001, after the shared
  // user manager has been reset.
  for (uint32_t uid : {1000u, 1001u}) {
    entity::User user;
    user.NasUid = uid;
    ASSERT_TRUE(dao::UserDao.Create({}, user));
  }
}

void PhotoEditTest::TearDown() {
  manager::UserManager::Instance().ResetForTest();
  PhotoLifecycleTest::TearDown();
}

entity::Photo PhotoEditTest::Indexed(const std::string& path) {
  hubmodel::Result<entity::Photo> p = service::PhotoService::Instance().Save(path);
  EXPECT_TRUE(p) << path << ": " << (p ? "" : p.error().Text());
  // An empty photo lets the caller go on after the failure was recorded, without reading a result
  // that is not there.
  if (!p) return {};
  service::PhotoService::Instance().GenerateThumbnail(p->Id);
  return Row(p->Id);
}

std::string PhotoEditTest::FileState(const std::string& path) const {
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  // Joins content and modification time, so a rewrite with the same bytes still changes the state.
  // The error code keeps a missing file from throwing.
  return exiftest::ReadBytes(path) + "|" + std::to_string(mtime.time_since_epoch().count());
}

std::string PhotoEditTest::RowState(int64_t photoId) const {
  std::vector<std::string> out;
  // The edited columns are joined into one text, so a single comparison covers them all and a
  // failure prints old and new values.
  hubdb::QueryRowsWithClient(*photo_, out,
                             "SELECT uuid || '|' || file_hash || '|' || mod_time || '|' || date_time || '|' || width "
                             "|| '|' || height || '|' || file_size || '|' || angle FROM photo WHERE id = ?",
                             photoId);
  std::vector<std::string> users;
  // Sorted by id, so the snapshot does not depend on the order in which the database returns the
  // rows.
  hubdb::QueryRowsWithClient(*photo_, users,
                             "SELECT id || ':' || date_time || ':' || year || ':' || month || ':' || day "
                             "FROM user_photo WHERE photo_id = ? ORDER BY id",
                             photoId);
  // A photo without a row gives a fixed marker, which keeps it distinct from a row with empty
  // values.
  std::string state = out.empty() ? "<none>" : out[0];
  for (const std::string& u : users) state += "|" + u;
  return state;
}

std::vector<events::PhotoChangeMsg> PhotoEditTest::UpdatedSince(size_t from) const {
  // The index refers to messages of all types, so the filter for updates is applied only after
  // skipping.
  std::vector<events::PhotoChangeMsg> all = rec_->Settled();
  std::vector<events::PhotoChangeMsg> out;
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].EventType == events::PhotoChangeEventType::kUserPhotoUpdated) out.push_back(all[i]);
  }
  return out;
}

size_t PhotoEditTest::Handled() const { return rec_->Settled().size(); }

bool PhotoEditTest::AllThumbs(const std::string& uuid) {
  for (const std::string& size : kSizes) {
    if (!fs::exists(Thumb(uuid, size))) return false;
  }
  return true;
}

// Not the opposite of AllThumbs: when only some sizes exist, both return false.
bool PhotoEditTest::NoThumbs(const std::string& uuid) {
  for (const std::string& size : kSizes) {
    if (fs::exists(Thumb(uuid, size))) return false;
  }
  return true;
}

std::set<std::string> PhotoEditTest::ThumbFiles() {
  // Builds a sample path and goes up three levels to reach the folder that holds all thumbnails.
  const fs::path root = fs::path(common::GetThumbPath("x", "m")).parent_path().parent_path().parent_path();
  std::set<std::string> files;
  std::error_code ec;
  // If the folder cannot be opened the loop is skipped and the set stays empty, and an error on
  // the way ends the walk.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.insert(it->path().string());
  }
  return files;
}

}  // namespace phototest
