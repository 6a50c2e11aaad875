#pragma once
// Process-wide per-key locks of the service's things: one file path, photo,
// album, user, content hash... Each builder makes an unlocked handle for its
// kind of key; operations on one key run one at a time, on different keys in
// parallel. A key exists only while handles of it are alive.
//
//   locks::Guard g(locks::PhotoLock(photo_id));   // unlocked on every way out
// or
//   auto lock = locks::PhotoLock(photo_id);
//   lock.Lock(); ...; lock.UnLock();
//
// Key locks are not reentrant: taking one key twice on one thread waits for
// itself. Thread-safe. The table is separate from keyedmutex's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "keyedmutex/lock_table.h"

namespace locks {

// A handle: Lock(), UnLock(), TryLock() (see keyedmutex/lock_table.h).
using Lock = keyedmutex::Handle;
using Guard = keyedmutex::Guard;

// A new, unlocked handle for `key`, sharing the key's lock with every other
// live handle of the key.
[[nodiscard]] Lock GetLock(const std::string& key);
// Drops one reference of `key` (UnLock and the handle's destructor do this);
// a key not in the table is ignored.
void ReleaseLock(const std::string& key);

// "create_user:<uid>": first registration of a platform user.
[[nodiscard]] Lock UserCreateLock(uint32_t uid);
// "file:<path>": every change of one media file path.
[[nodiscard]] Lock FileNameLock(const std::string& path);
// "photo:<id>": changes of one photo row.
[[nodiscard]] Lock PhotoLock(int64_t photo_id);
// "user_folder:<id>": scan and removal of one library folder.
[[nodiscard]] Lock UserFolderLock(int64_t folder_id);
// "contentIdentifier:<id>": pairing of a live photo's still and video.
[[nodiscard]] Lock LivePhotoLock(const std::string& content_identifier);
// "file_hash:<hash>": upload de-duplication by content hash.
[[nodiscard]] Lock FileHashLock(const std::string& hash);
// "album:<id>": adding and removing album members.
[[nodiscard]] Lock UserAlbumLock(int64_t album_id);
// "album_condition:<id>": setting a conditional album's rules.
[[nodiscard]] Lock UserAlbumConditionLock(int64_t album_id);
// "album_name:<user id>": album names are unique per user.
[[nodiscard]] Lock UserAlbumNameLock(int64_t user_id);
// "file_dir:<path>": uploads into one target directory.
[[nodiscard]] Lock FileDirLock(const std::string& dir);
// "config_setting:<user id>": first insert of a user-config key.
[[nodiscard]] Lock ConfigSettingLock(int64_t user_id);
// "user_file_operate:<user id>": one file-manager operation at a time per user.
[[nodiscard]] Lock UserFileOperateLock(int64_t user_id);
// "face_det_lock:<user photo id>": face detection of one user photo.
[[nodiscard]] Lock FaceDetTaskLock(int64_t user_photo_id);

// Number of keys in the table, and the live handles of one key (0 when the
// key is absent). For tests.
size_t TableSizeForTest();
int RefCountForTest(const std::string& key);

}  // namespace locks
