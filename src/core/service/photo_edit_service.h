#pragma once
// Users change the capture date of their photos: the date goes into the
// media file first (through the metadata writers), is read back from it,
// and only then reaches the photo row and every user's user photo of it.
//
// Stateless; safe from any thread. Each photo is edited under its photo lock
// (locks::PhotoLock), the only lock taken: callers may hold path locks but
// not that photo's lock. The new file hash and modification time are stored
// before the lock goes, so the file monitor's echo of the write finds the row
// already matching the file. Database reads raise (throw the
// hubmodel::Error) as the data-access layer does.
//
// Business errors (code, message):
//   400 "invalid datetime"        the text is no "YYYY:MM:DD hh:mm:ss" date
//                                 of 1970..2100
//   404 "not found"               no such user photo (batch: none of them)
//   403 "forbidden"               another user's photo, or the caller's
//                                 platform account may not write the file
//   4012 "该文件格式不支持编辑"    the file took no date, or it did not read
//                                 back as written

#include <cstdint>
#include <span>
#include <string_view>

#include "core/storage/entity/photo.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubmodel/error.h"

namespace manager {
class UserManager;
}

namespace service {

class PhotoDateTimeService {
 public:
  // The process-wide service.
  static PhotoDateTimeService& Instance();
  // `users` must outlive the service.
  explicit PhotoDateTimeService(manager::UserManager& users);

  // Sets the date of library user `userId`'s user photo `userPhotoId` to
  // `dateTime`. A photo that already has that date succeeds with nothing
  // written and no message. On success the photo's date_time and every
  // user's user photo of it (date_time, year, month, day) carry the date,
  // and every such user photo got one updated message. After a write that
  // did not read back, the file keeps the written date and the database its
  // old one (4012).
  hubmodel::Status Modify(int64_t userId, int64_t userPhotoId, std::string_view dateTime) const;

  // The same for several user photos: ids without a row are skipped, none
  // found is 404, any of another user 403 before any file is touched. Every
  // photo is tried; the result is the error of the last one that failed.
  // The photo lock is held for one photo at a time.
  hubmodel::Status BatchModify(int64_t userId, std::span<const int64_t> userPhotoIds,
                               std::string_view dateTime) const;

 private:
  // The edit of one photo, under its lock; the row is read again there.
  hubmodel::Status modifyPhoto(uint32_t nasUid, int64_t photoId, const sdatetime::StrDateTime& dateTime) const;
  hubmodel::Result<uint32_t> nasUidOf(int64_t userId) const;

  manager::UserManager& users_;
};

}  // namespace service
