/*
 * Moves a changed modification time into the photo row and on to the user photos that had been
 * dated by the old time. Those user photos are picked before anything is written, because the old
 * time is what identifies them. The row is updated next, then the dates in one batch, and the
 * messages go out last.
 */
#include "core/service/photo_mod_time.h"

#include <chrono>
#include <vector>

#include "core/mq/producer/producer.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubdb/common.h"
#include "hublog/log.h"

namespace service {

namespace {

constexpr int64_t kSourceModTime = 1;

sdatetime::StrDateTime LocalText(int64_t unixSeconds) {
  return sdatetime::FromTime(sdatetime::Time(std::chrono::seconds(unixSeconds)));
}

}  // namespace

hubmodel::Status handlePhotoHasNewModTime(const entity::Photo& photo, int64_t modTime) {
  std::vector<entity::UserPhoto> datedByFile;
  if (photo.DateTime.empty()) {
    const std::string old = LocalText(photo.ModTime).Content;
    // The read throws on a database error; caught here, it becomes a returned error while nothing
    // has been written yet.
    try {
      for (entity::UserPhoto& up : dao::UserPhotoDao.ListByPhotoId(photo.Id)) {
        // A user photo with a different date, such as one edited since, fails this match and keeps
        // its date.
        if (up.DateTime == old) datedByFile.push_back(std::move(up));
      }
    } catch (const hubmodel::Error& e) {
      return hubmodel::Fail(e);
    }
  }

  dao::PhotoColumns values{{"mod_time", hubdb::ToArg(modTime)}};
  if (auto st = dao::PhotoDao.UpdateByIdSelective(photo.Id, values); !st) {
    hublog::Errorf(" handlePhotoHasNewModTime UpdateByIdSelective err, file: %s, err: %v", photo.FilePath, st.error());
    return st;
  }
  // Also the way out for a photo with a date of its own, whose user photos were not looked up.
  if (datedByFile.empty()) return {};

  const sdatetime::StrDateTime date = LocalText(modTime);
  std::vector<int64_t> ids;
  for (const entity::UserPhoto& up : datedByFile) ids.push_back(up.Id);
  dao::UserPhotoColumns dates{{"date_time", hubdb::ToArg(date.Content)},
                              {"year", hubdb::ToArg(int64_t{date.Year})},
                              {"month", hubdb::ToArg(int64_t{date.Month})},
                              {"day", hubdb::ToArg(int64_t{date.Day})}};
  if (auto changed = dao::UserPhotoDao.BatchUpdateDiyMapById(ids, dates); !changed) {
    hublog::Errorf(" OnFileModified BatchUpdateDiyMapById err: %v", changed.error());
    return hubmodel::Fail(changed.error());
  }
  for (const entity::UserPhoto& up : datedByFile) {
    producer::SendPhotoUpdatedMsgWithSource(up.UserId, up.PhotoId, up.Id, kSourceModTime);
  }
  return {};
}

}  // namespace service
