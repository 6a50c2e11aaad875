/*
 * Builds the text key for each kind of lock and fetches a handle for it from one table shared by
 * the whole process. Builders for numeric ids go through Keyed, those for text append it to their
 * prefix themselves, and both end in GetLock. The prefix keeps equal ids of different kinds apart:
 * album 7 gives "album:7" and "album_condition:7", which do not block each other.
 */
#include "core/locks/locks.h"

#include "hublog/log.h"

namespace locks {

namespace {

keyedmutex::LockTable& Table() {
  // Created on the first call; C++ makes this initialisation run once even when several threads
  // arrive together.
  static keyedmutex::LockTable* table = new keyedmutex::LockTable([](int, const std::string& key) {
    hublog::Debugf("sub lock counter: %s", key);
  });  // never destroyed: handles may outlive static destruction
  return *table;
}

// Keys carry integers in decimal as their value, unsigned ones included.
Lock Keyed(const char* prefix, int64_t id) { return GetLock(prefix + std::to_string(id)); }

}  // namespace

Lock GetLock(const std::string& key) { return Table().Get(key); }

void ReleaseLock(const std::string& key) { Table().Release(key); }

// The uid widens to int64_t without changing value, so 4294967295 gives "create_user:4294967295",
// not a negative number.
Lock UserCreateLock(uint32_t uid) { return Keyed("create_user:", uid); }

Lock FileNameLock(const std::string& path) {
  hublog::Infof("get file path lock: %s", path);
  return GetLock("file:" + path);
}

Lock PhotoLock(int64_t photo_id) {
  hublog::Infof("get photo lock, photo id: %d", photo_id);
  return Keyed("photo:", photo_id);
}

Lock UserFolderLock(int64_t folder_id) { return Keyed("user_folder:", folder_id); }

Lock LivePhotoLock(const std::string& content_identifier) {
  return GetLock("contentIdentifier:" + content_identifier);
}

Lock FileHashLock(const std::string& hash) { return GetLock("file_hash:" + hash); }

Lock UserAlbumLock(int64_t album_id) { return Keyed("album:", album_id); }

Lock UserAlbumConditionLock(int64_t album_id) { return Keyed("album_condition:", album_id); }

Lock UserAlbumNameLock(int64_t user_id) { return Keyed("album_name:", user_id); }

Lock FileDirLock(const std::string& dir) { return GetLock("file_dir:" + dir); }

Lock ConfigSettingLock(int64_t user_id) { return Keyed("config_setting:", user_id); }

Lock UserFileOperateLock(int64_t user_id) { return Keyed("user_file_operate:", user_id); }

Lock FaceDetTaskLock(int64_t user_photo_id) { return Keyed("face_det_lock:", user_photo_id); }

size_t TableSizeForTest() { return Table().Size(); }

int RefCountForTest(const std::string& key) { return Table().RefCount(key); }

}  // namespace locks
