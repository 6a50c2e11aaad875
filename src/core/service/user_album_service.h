#pragma once
// What the rest of the library asks of conditional albums: dropping and
// moving the folder conditions of library folders, and the buffer of new,
// restored and changed user photos that one worker thread flushes to the
// album matching in batches.
//
// One process-wide object, `userAlbumService`. Every operation is safe from
// any thread; runFlushWorker runs on one thread of its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/bo/album_add.h"
#include "hubmodel/error.h"

namespace service {

class UserAlbumService {
 public:
  // Matches one user's buffered user photos (arrival order, repeats kept)
  // against that user's album conditions.
  using Matcher = std::function<hubmodel::Status(int64_t userId, const std::vector<int64_t>& userPhotoIds)>;

  // Flushes go to checkUserPhoto2AlbumCondition.
  UserAlbumService();
  // Flushes go to `match` (tests).
  explicit UserAlbumService(Matcher match);

  // Deletes the folder conditions of the user's albums on `folderPath` and
  // below it (whole components). A database error is returned.
  hubmodel::Status cleanAlbumConditionByFolderPath(int64_t userId, std::string_view folderPath) const;

  // A folder renamed or moved on disk: every album's folder condition on
  // `oldPath` or below it (whole components; a missing trailing "/" is
  // added) gets the leading `oldPath` replaced by `newPath`; a later
  // occurrence of the old text stays. An empty `oldPath` changes nothing; an
  // empty `newPath` is refused with an error and changes nothing. A database
  // error is returned and nothing changes.
  hubmodel::Status batchUpdateFolderPath(std::string_view oldPath, std::string_view newPath) const;

  // Adds the user photos `ids` to album `albumId` for the caller `userId`:
  // ids that exist and are no members yet become members once each (source
  // "self" for the owner, else "share"), the album's mod_time moves, and one
  // updated message per new member is sent in the background. Ids that do
  // not exist are skipped. Errors: 404 "album not found" (the album's
  // leftover conditions and members are removed), 403 "forbidden" (neither
  // the owner nor holding an "add" grant for everybody or for the caller's
  // platform uid; or a photo of another user, nothing written), 404 "not
  // found" (none of the ids exists). The album's lock serialises adds of one
  // album. Database failures raise.
  hubmodel::Result<bo::AddAlbumUserPhotosResult> addUserPhotos(int64_t userId, int64_t albumId,
                                                               std::span<const int64_t> ids) const;
  // Creates an ordinary album `name` for the user (an empty name or
  // "未命名相册" becomes the next free "未命名相册<n>"; with `autoRename` the
  // next free "<name><n>" when the name is taken) and adds the photos
  // (addUserPhotos). Errors: 4014 "已存在同名相册，请重新命名" (name taken,
  // nothing added), the insert's and addUserPhotos' errors.
  hubmodel::Result<bo::AddAlbumUserPhotosResult> AddUserPhotosWithAlbumName(int64_t userId, const std::string& name,
                                                                             std::span<const int64_t> ids,
                                                                             bool autoRename) const;
  // For each name in order: the user's album of exactly that name (made when
  // absent) gets the photos; a failure is logged and the next name follows.
  // The last name's result and error; an empty result without names.
  hubmodel::Result<bo::AddAlbumUserPhotosResult> AddUserPhotosWithDeviceAlbumNames(
      int64_t userId, std::span<const std::string> names, std::span<const int64_t> ids) const;

  // Adds the user photo to the end of the user's part of the buffer and
  // wakes the flush worker without waiting for it. Waits at most for a flush
  // in progress. Never fails.
  hubmodel::Status appendUserPhotoEventQueue(int64_t userId, int64_t userPhotoId);

  // The flush worker: flushes 1 s (period "album-flush") after the first id
  // of a quiet period, and at once when 100 ids are buffered. Returns only
  // after stopFlushWorker; one thread runs it.
  void runFlushWorker();
  // Makes runFlushWorker return once its current flush is done; what is
  // still buffered stays for DoFlush.
  void stopFlushWorker();

  // Hands every user's buffered ids to the matcher (no fixed user order) and
  // empties the buffer; an error is logged per user and the next user
  // follows. Appends wait while it runs. Called by the worker and once at
  // shutdown.
  void DoFlush();
  // Buffered ids over all users.
  size_t totalBuffered();

  // The conditional-album matching of one user's new user photos.
  static hubmodel::Status checkUserPhoto2AlbumCondition(int64_t userId, const std::vector<int64_t>& userPhotoIds);

 private:
  Matcher match_;
  std::mutex bufferLock_;  // guards buffer_; held for a whole flush
  std::unordered_map<int64_t, std::vector<int64_t>> buffer_;
  std::mutex signalLock_;  // guards signalled_ and stop_
  std::condition_variable flushCh_;
  bool signalled_ = false;
  bool stop_ = false;
};

extern UserAlbumService userAlbumService;

}  // namespace service
