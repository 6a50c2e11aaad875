/*
 * Answers which photos the recycle bin holds, rebuilds user photos from its entries, and purges
 * expired entries. The lookups count an entry as holding both its still photo and its paired
 * video, and decode user photos from the snapshot in RecoverInfo. CleanUpTask fixes one cutoff for
 * the whole run, then hands pages of expired ids to SystemRemove, user by user. SystemRemove turns
 * thrown errors into a returned status, which the purge's retry count depends on.
 */
#include "core/service/recycle_bin_service.h"

#include <time.h>

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/model/converter/recycle_bin_converter.h"
#include "core/model/converter/user_photo_converter.h"
#include "core/service/photo_delete.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/user.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubtime/clock.h"

namespace service {
namespace {

constexpr int64_t kPurgePage = 1000;
constexpr int kPurgeTries = 3;

// Unix seconds of local midnight at the start of the day `days` before now.
int64_t MidnightDaysAgo(int days) {
  const time_t now = std::chrono::system_clock::to_time_t(hubtime::SystemNow());
  struct tm local {};
  localtime_r(&now, &local);
  // The day may drop to zero or below, and mktime normalises it: 5 March minus 30 gives day -25,
  // which becomes 3 February in a common year.
  local.tm_mday -= days;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // With -1 mktime works out daylight saving for the target day itself; keeping today's flag could
  // shift the result by an hour when the clocks changed in between.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

std::string IdsText(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

}  // namespace

const hubmodel::Error& ErrUserPhotoNotFound() {
  static const hubmodel::Error err(hubmodel::bizerror::NotFound("user photo not found"));
  return err;
}

bool RecycleBinService::isTrashPhoto(int64_t photoId) const {
  auto trash = dao::recycleBin.IsTrashPhoto(photoId);
  if (!trash) {
    hublog::Errorf("isTrashPhoto photo id: %d, err: %v", photoId, trash.error().Text());
    return false;
  }
  return *trash;
}

hubmodel::Result<std::vector<int64_t>> RecycleBinService::GetTrueDeletePhotoIds(
    std::span<const int64_t> photoIds) const {
  auto entries = dao::recycleBin.ListByPhotoOrLiveIds(photoIds);
  if (!entries) return hubmodel::Fail(entries.error());
  std::unordered_set<int64_t> inBin;
  for (const entity::RecycleBin& e : *entries) {
    inBin.insert(e.PhotoId);
    // A LiveVideoId of 0 means the entry has no paired video, so it must not enter the set as an
    // id.
    if (e.LiveVideoId != 0) inBin.insert(e.LiveVideoId);
  }
  std::vector<int64_t> ids;
  for (int64_t id : photoIds) {
    // Ids are tested one by one against the set, so an id given twice and not in the bin is also
    // returned twice.
    if (!inBin.contains(id)) ids.push_back(id);
  }
  return ids;
}

hubmodel::Result<std::vector<entity::UserPhoto>> RecycleBinService::GetUserPhotoEntityByPhotoIds(
    std::span<const int64_t> photoIds) const {
  auto entries = dao::recycleBin.ListByPhotoOrLiveIds(photoIds);
  if (!entries) return hubmodel::Fail(entries.error());
  // An entry holding one photo as still and another as video comes twice.
  std::unordered_set<int64_t> seen;
  std::vector<entity::UserPhoto> kept;
  for (const entity::RecycleBin& e : *entries) {
    if (!seen.insert(e.Id).second) continue;
    auto data = converter::recycleBinConverter::ConvertStr2Data(e.RecoverInfo);
    if (!data) return hubmodel::Fail(data.error());
    kept.push_back(std::move(data->UserPhoto));
  }
  if (kept.empty()) return hubmodel::Fail(ErrUserPhotoNotFound());
  return kept;
}

hubmodel::Result<bo::UserPhoto> RecycleBinService::GetUserPhotoBo(int64_t userPhotoId) const {
  auto entry = dao::recycleBin.SelectById(userPhotoId);
  if (!entry) return hubmodel::Fail(entry.error());
  if (!*entry) return hubmodel::Fail(ErrUserPhotoNotFound());
  auto data = converter::recycleBinConverter::ConvertStr2Data((*entry)->RecoverInfo);
  if (!data) return hubmodel::Fail(data.error());
  // The snapshot supplies only the user photo's half; the photo's own fields come from its present
  // row, found through the entry's PhotoId.
  std::optional<bo::UserPhoto> photo = dao::PhotoDao.SelectPhotoBoById((*entry)->PhotoId);
  if (!photo) return hubmodel::Fail(ErrUserPhotoNotFound());
  std::optional<bo::UserPhoto> joined = converter::UserPhotoConverter::SupplementBo(&*photo, &data->UserPhoto);
  if (!joined) return hubmodel::Fail(ErrUserPhotoNotFound());
  return std::move(*joined);
}

void RecycleBinService::CleanUpTask() const {
  const int64_t cutoff = MidnightDaysAgo(30);
  std::vector<entity::User> users;
  try {
    users = dao::UserDao.ListAll();
  } catch (const hubmodel::Error& e) {
    hublog::Errorf("RecycleBin CleanUpTask err:%v", e);
    return;
  }
  for (const entity::User& user : users) {
    // Counts failures in a row, for reads and removals together. A page that succeeds sets it back
    // to 0, so a long purge with scattered failures still goes on.
    int failures = 0;
    while (failures < kPurgeTries) {
      auto ids = dao::recycleBin.ListExpireUserPhotoIdsTrash(user.Id, cutoff, 0, kPurgePage);
      if (!ids) {
        hublog::Errorf("RecycleBin ListExpireUserPhotoIdsTrash err:%v", ids.error());
        ++failures;
        continue;
      }
      hublog::Infof("RecycleBin CleanUpTask user:%d, start:%d, limit:%d, upIds:%v", user.Id, 0, kPurgePage,
                    IdsText(*ids));
      if (hubmodel::Status removed = SystemRemove(*ids); !removed) {
        hublog::Errorf("SystemRemove err:%v", removed.error());
        ++failures;
        continue;
      }
      failures = 0;
      // A short page is the last one: 2300 expired entries go as 1000, 1000 and 300, and the third
      // ends the loop.
      if (static_cast<int64_t>(ids->size()) < kPurgePage) break;
    }
  }
}

hubmodel::Status RecycleBinService::SystemRemove(std::span<const int64_t> userPhotoIds) const {
  auto entries = dao::recycleBin.ListByIds(userPhotoIds);
  if (!entries) return hubmodel::Fail(entries.error());
  if (entries->empty()) return {};
  // Sets, because several entries can name the same photo; each id is then looked up once per
  // role. A photo that is a still in one entry and a video in another goes through both passes.
  std::set<int64_t> stills, videos;
  for (const entity::RecycleBin& e : *entries) {
    stills.insert(e.PhotoId);
    if (e.LiveVideoId != 0) videos.insert(e.LiveVideoId);
  }
  // The store and the removal raise their database failures.
  try {
    const PhotoDeleteService& deleter = PhotoDeleteService::Instance();
    const std::vector<int64_t> stillIds(stills.begin(), stills.end());
    for (const entity::Photo& p : dao::PhotoDao.ListPhotoDetailByIds(stillIds)) deleter.systemDeletePhoto(false, p);
    if (!videos.empty()) {
      const std::vector<int64_t> videoIds(videos.begin(), videos.end());
      for (const entity::Photo& p : dao::PhotoDao.ListPhotoDetailByIds(videoIds)) deleter.systemDeletePhoto(true, p);
    }
  } catch (const hubmodel::Error& e) {
    return hubmodel::Fail(e);
  } catch (const std::exception& e) {
    return hubmodel::Fail(hubmodel::Error(e.what()));
  }
  // The entries go last. If a photo's removal fails, the function has already returned and the
  // entries are still there, so the next try finds the same ids again.
  if (hubmodel::Status st = dao::recycleBin.DeleteByUserPhotoIds(userPhotoIds); !st) {
    hublog::Errorf("SystemRemove DeleteByUserPhotoIds err:%v", st.error());
    return st;
  }
  return {};
}

}  // namespace service
