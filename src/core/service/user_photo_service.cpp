/*
 * Turns photo files into users' library entries and takes them out again, joining the still and
 * the video of a live photo into one entry. Create makes an entry for one user. When the file
 * carries a content identifier, it first looks for the other half, and either joins it to that
 * half's entry or reports a duplicate. handleNewLivePhotoByExistPhotoId runs the same check over
 * entries that already exist. On removal, handleLivePhotoDelete first moves entries to another
 * file with the same identifier, and only without one are they deleted or reverted. Change
 * messages follow the database writes they report.
 */
#include "core/service/user_photo_service.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "core/locks/locks.h"
#include "core/mq/events/photo_change.h"
#include "core/mq/producer/producer.h"
#include "core/service/repeat_photo_service.h"
#include "core/service/user_tag_service.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/face_task_log.h"
#include "core/storage/dao/live_photo.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_photo_tag.h"
#include "hublog/log.h"

namespace service {
namespace {

constexpr const char* kPhoto = "photo";
constexpr const char* kVideo = "video";

// The fields of a photo that decide its pairing, for the debug lines.
std::string PairingText(const entity::Photo& p) {
  return nlohmann::json{{"id", p.Id},
                        {"file_path", p.FilePath},
                        {"file_dir", p.FileDir},
                        {"category", p.Category},
                        {"content_identifier", p.ContentIdentifier},
                        {"motion_type", p.MotionType}}
      .dump();
}

std::string CandidateText(const std::optional<bo::LivePhoto>& c) {
  if (!c) return "null";
  return nlohmann::json{{"id", c->Id},
                        {"photo_id", c->PhotoId},
                        {"category", c->Category},
                        {"live_video_id", c->LiveVideoId},
                        {"motion_type", c->MotionType}}
      .dump();
}

std::vector<int64_t> IdsOf(const std::vector<entity::UserPhoto>& rows) {
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.Id);
  return ids;
}

}  // namespace

// Create tells this outcome from real failures with Is() and answers it with the existing entry
// instead of an error.
const hubmodel::Error& ErrDuplicateLivePart() {
  static const hubmodel::Error err("重复的livePhoto部分");
  return err;
}

UserPhotoService& UserPhotoService::Instance() {
  static UserPhotoService service(UserTagService::Instance(), RepeatPhotoService::Instance());
  return service;
}

UserPhotoService::UserPhotoService(UserTagService& tags, RepeatPhotoService& repeats)
    : tags_(tags), repeats_(repeats) {}

// Gives the user an entry for the photo and returns it. The result need not be a new row: it is
// the existing entry when the user already has this photo or this half of the live photo, and the
// joined entry when the other half was found.
hubmodel::Result<entity::UserPhoto> UserPhotoService::Create(const dao::Context& ctx, int64_t userId,
                                                             const entity::Photo& photo,
                                                             const sdatetime::StrDateTime& fallback,
                                                             const std::string& source, bool isCollect) const {
  if (auto existing = dao::UserPhotoDao.SelectByUserIdPhotoId(userId, photo.Id)) return *existing;

  entity::UserPhoto up;
  up.PhotoId = photo.Id;
  up.UserId = userId;
  // The photo's own time wins. The fallback serves only when that time does not parse, and year,
  // month and day come from the same source as the full text, so the four fields agree.
  auto date = sdatetime::Of(photo.DateTime);
  const sdatetime::StrDateTime& when = date ? *date : fallback;
  up.DateTime = when.Content;
  up.Year = when.Year;
  up.Month = when.Month;
  up.Day = when.Day;
  up.Source = source;
  // A single-file motion photo is live by itself; a marker pair only once
  // both halves are joined.
  up.IsLive = photo.MotionType > 0 && photo.MotionType != 5 ? photo.MotionType : 0;
  up.IsCollect = isCollect ? 1 : 0;

  // Declared outside the branch so that the lock lasts until the function returns. Two halves
  // arriving together are thus handled in turn: the second sees the entry of the first and joins
  // it, rather than both finding no partner.
  std::optional<locks::Guard> liveLock;
  if (photo.ContentIdentifier.empty()) {
    dao::UserPhotoDao.Create(ctx, up);
  } else {
    liveLock.emplace(locks::LivePhotoLock(photo.ContentIdentifier));
    auto [existing, st] = handleLivePhotoCreate(ctx, up, photo);
    if (!st) {
      // If the duplicate's entry could not be loaded, there is nothing to return and the error
      // goes to the caller.
      if (st.error().Is(ErrDuplicateLivePart()) && existing) {
        producer::SendPhotoUpdatedMsgWithSource(userId, existing->PhotoId, existing->Id,
                                                events::kSourceDuplicateLivePart);
        return *existing;
      }
      return std::unexpected(st.error());
    }
  }
  // After a join, up holds the reloaded joined row, so the message pairs the new file's photo id
  // with the id of the entry that was already there. The id is still 0 if that reload found
  // nothing.
  if (up.Id == 0) hublog::Errorf("SendPhotoCreatedMsg newUserPhoto:%v", nlohmann::json(up).dump());
  producer::SendPhotoCreatedMsg(userId, photo.Id, up.Id);
  return up;
}

// The entry in the returned pair is filled only for a duplicate. On success the result is left in
// up, which a join overwrites with the joined row.
std::pair<std::optional<entity::UserPhoto>, hubmodel::Status> UserPhotoService::handleLivePhotoCreate(
    const dao::Context& ctx, entity::UserPhoto& up, const entity::Photo& photo) const {
  CoupleCheck c = checkLivePhotoHasCouple(ctx, up, photo);
  hublog::Debugf("hasSelfType, hasCoupleType, couplePhoto: %v, %v, %v", c.hasSelfType, c.hasCoupleType,
                 CandidateText(c.couple));
  if (c.hasSelfType) return {c.existing, std::unexpected(ErrDuplicateLivePart())};
  if (c.hasCoupleType) return {std::nullopt, bindingLivePhoto(ctx, up, *c.couple)};
  dao::UserPhotoDao.Create(ctx, up);
  return {std::nullopt, {}};
}

// Sorts the user's candidates with the same identifier into duplicates and partners. A duplicate
// outranks a partner wherever it stands in the list.
UserPhotoService::CoupleCheck UserPhotoService::checkLivePhotoHasCouple(const dao::Context& ctx,
                                                                        const entity::UserPhoto& up,
                                                                        const entity::Photo& photo) const {
  hublog::Debugf("newPhoto: %v", PairingText(photo));
  auto candidates =
      dao::CheckLivePhotosByContentId(ctx, up.UserId, photo.ContentIdentifier, photo.FileDir, photo.MotionType);
  std::vector<int64_t> photoIds;
  for (const auto& c : candidates) photoIds.push_back(c.PhotoId);
  std::set<int64_t> binned;
  if (!photoIds.empty()) {
    auto trash = dao::recycleBin.ListByPhotoOrLiveIds(photoIds);
    if (!trash) {
      hublog::Errorf("checkLivePhotoHasCouple ListByPhotoOrLiveVideoIds error:%s", trash.error());
      // With the bin unknown, neither a duplicate nor a partner is reported, so Create goes on to
      // store a separate entry.
      return {};
    }
    for (const auto& t : *trash) {
      binned.insert(t.PhotoId);
      // A binned pair rules out both of its files, since either id may turn up as a candidate.
      binned.insert(t.LiveVideoId);
    }
  }
  hublog::Debugf("same ContentIdentifier photos: %v trashPhotoMap:%v", nlohmann::json(photoIds).dump(),
                 nlohmann::json(binned).dump());

  CoupleCheck out;
  for (const auto& c : candidates) {
    // The photo's own id is skipped because handleNewLivePhotoByExistPhotoId checks entries
    // already stored, which would otherwise count as their own duplicates.
    if (binned.contains(c.PhotoId) || c.PhotoId == photo.Id) continue;
    // A new video also counts as a duplicate when a still already has one. Given still 10 without
    // a video and still 11 with video 12, a new video first notes 10 as partner, then meets 11 and
    // returns that entry as the duplicate.
    if (c.Category == photo.Category || (photo.Category == kVideo && c.LiveVideoId > 0)) {
      CoupleCheck same;
      same.hasSelfType = true;
      same.existing = dao::UserPhotoDao.SelectById(c.Id);
      return same;
    }
    if (!out.couple) out.couple = c;
  }
  out.hasCoupleType = out.couple.has_value();
  return out;
}

// Joins up's photo to the partner's entry in one transaction. The partner's entry id is kept and
// becomes the id of the pair. On failure up is left as it was.
hubmodel::Status UserPhotoService::bindingLivePhoto(const dao::Context& ctx, entity::UserPhoto& up,
                                                    const bo::LivePhoto& couple) const {
  dao::Context tx = dao::BeginTx(ctx);
  int64_t isLive = couple.MotionType == 5 ? 5 : 1;
  hubmodel::Status st;
  // The still must end up as the entry's photo. If the partner is the video, the new still takes
  // its place and the old photo id moves to the video side; otherwise the new video is just
  // attached.
  if (couple.Category == kVideo) {
    hublog::Debugf("couplePhoto %d 已有 liveVideoId:%d", couple.Id, couple.LiveVideoId);
    st = dao::ChangeVideo2LivePhoto(tx, couple.Id, up.PhotoId, couple.PhotoId, isLive);
  } else {
    if (couple.LiveVideoId > 0) hublog::Errorf("userPhoto %d 已有 liveVideoId:%d", couple.Id, couple.LiveVideoId);
    st = dao::ChangePhoto2LivePhoto(tx, couple.Id, up.PhotoId, isLive);
  }
  if (!st) {
    if (auto rb = dao::Rollback(tx); !rb) hublog::Errorf("rollback error:%s", rb.error());
    return st;
  }
  if (auto c = dao::CommitTx(tx); !c) {
    hublog::Errorf("commit error:%s", c.error());
    return c;
  }
  if (auto joined = dao::UserPhotoDao.SelectById(couple.Id)) up = *joined;
  return {};
}

void UserPhotoService::handleNewLivePhotoByExistPhotoId(const dao::Context& ctx, int64_t photoId) const {
  auto photo = dao::PhotoDao.SelectById(photoId);
  if (!photo) return;
  // Each row is a copy, because a successful join overwrites it with the joined entry.
  for (auto row : dao::UserPhotoDao.ListByPhotoId(photoId)) {
    CoupleCheck c = checkLivePhotoHasCouple(ctx, row, *photo);
    hublog::Debugf("%d hasSelfType, hasCoupleType, couplePhoto: %v, %v, %v", photoId, c.hasSelfType,
                   c.hasCoupleType, CandidateText(c.couple));
    if (c.hasSelfType) continue;
    if (c.hasCoupleType) {
      if (auto st = bindingLivePhoto(ctx, row, *c.couple); !st) {
        hublog::Errorf("handleNewLivePhotoByExistPhotoId bindingLivePhoto error:%v", st.error());
        continue;
      }
    }
    // Reached after a join and also when no partner was found; duplicates and failed joins skip
    // it.
    const int64_t ids[] = {photoId};
    if (auto st = repeats_.autoMergeLiveDataUserPhotoByPhotoIds(row.UserId, ids); !st) {
      hublog::Errorf("handleNewLivePhotoByExistPhotoId autoMergeLiveDataUserPhotoByPhotoIds error:%v", st.error());
    }
  }
}

// Sends no messages; handleLivePhotoDelete sends them itself once the photo row is gone. Tags left
// without use are cleared for the owners of the rows.
void UserPhotoService::deleteUserPhotos(const std::vector<entity::UserPhoto>& rows) const {
  if (rows.empty()) return;
  std::vector<int64_t> users;
  for (const auto& r : rows) users.push_back(r.UserId);
  removeEntries(IdsOf(rows), users);
}

// Unlike the overload taking rows, this one announces the deletion and leaves unused tags alone.
void UserPhotoService::deleteUserPhotos(int64_t userId, std::span<const int64_t> ids) const {
  if (ids.empty()) return;
  removeEntries(ids, {});
  producer::BatchSendUserPhotoDeletedMsg(userId, ids);
}

// The rows that refer to the entries go before the entries themselves. Tags are cleared after the
// tag links are removed, as until then they still count as used.
void UserPhotoService::removeEntries(std::span<const int64_t> ids, std::span<const int64_t> tagUsers) const {
  (void)dao::faceTaskLogDao.BatchDeleteFaceTaskLogsByUserPhotoID(ids);
  dao::AlbumUserPhotoDao.DeleteByUserPhotoIds(ids);
  dao::UserPhotoTagDao.DeleteByUserPhotoIds(ids);
  for (int64_t userId : tagUsers) {
    if (auto st = tags_.clearUnrefTags(userId); !st) hublog::Errorf("clearUnrefTags error:%v", st.error());
  }
  dao::UserPhotoDao.DeleteByIds(ids);
}

// Removes a photo row and settles every user's entries that show it, as photo or as paired video.
void UserPhotoService::handleLivePhotoDelete(const dao::Context& ctx, const entity::Photo& photo) const {
  const int64_t d = photo.Id;
  int64_t alternate = 0;
  for (int64_t id :
       dao::PhotoDao.ListPhotoIdByContentIdentifiersAndDir(photo.ContentIdentifier, photo.FileDir, photo.Category)) {
    hublog::Debugf("same ContentIdentifier photos: %v", id);
    if (id != d) {
      alternate = id;
      break;
    }
  }

  if (alternate != 0) {
    std::vector<entity::UserPhoto> changed;
    if (photo.Category == kPhoto) {
      // Read before the replacement, after which these entries can no longer be found by the old
      // id.
      changed = dao::UserPhotoDao.ListByPhotoId(d);
      if (auto st = dao::UserPhotoDao.ReplaceLivePhotosPhotoId(ctx, d, alternate); !st) {
        hublog::Errorf("ReplaceLivePhotosPhotoId:%d :%d error:%s", d, alternate, st.error());
        // Giving up here keeps the photo row, so entries that still name it do not point at
        // nothing.
        return;
      }
    } else {
      changed = dao::UserPhotoDao.ListByLiveVideoId(d);
      hublog::Debugf("originalVideoId:%d  alternatePhotoId: %d", d, alternate);
      if (auto st = dao::UserPhotoDao.ReplaceUserPhotosLiveVideoId(ctx, d, alternate); !st) {
        hublog::Errorf("ReplaceUserPhotosLiveVideoId %d :%d error:%s", d, alternate, st.error());
        return;
      }
    }
    // Entries that show this file alone (not as part of a pair) would point
    // at a deleted row: they show the other file of the same kind instead.
    std::vector<entity::UserPhoto> alone = dao::UserPhotoDao.ListByPhotoId(d);
    if (!alone.empty()) {
      if (auto st = dao::UserPhotoDao.UpdatePhotoID(d, alternate); !st) {
        hublog::Errorf("UpdatePhotoID %d :%d error:%s", d, alternate, st.error());
        return;
      }
      // For a still, the list read above by photo id already holds these entries; adding them
      // again would send their messages twice.
      if (photo.Category != kPhoto) changed.insert(changed.end(), alone.begin(), alone.end());
    }
    (void)dao::recycleBin.DeleteByPhotoId(d);
    dao::PhotoDao.DeleteById(d);
    for (const auto& r : changed) producer::SendPhotoUpdatedMsg(r.UserId, r.PhotoId, r.Id);
    return;
  }

  std::vector<entity::UserPhoto> shown = dao::UserPhotoDao.ListByPhotoId(d);
  std::vector<entity::UserPhoto> asVideo = dao::UserPhotoDao.ListByLiveVideoId(d);
  if (photo.Category == kVideo) {
    if (auto st = dao::UserPhotoDao.ReplaceUserPhotosLiveVideoId(ctx, d, 0); !st) {
      hublog::Errorf("ReplaceUserPhotosLiveVideoId %d :%d error:%s", d, 0, st.error());
    }
  }
  std::vector<entity::UserPhoto> plain, live;
  // Entries with a paired video survive the loss of their still. With entry 7 having LiveVideoId 0
  // and entry 8 having 42, 7 is deleted and 8 is reverted to its video.
  for (auto& r : shown) (r.LiveVideoId > 0 ? live : plain).push_back(r);
  deleteUserPhotos(plain);
  (void)dao::recycleBin.DeleteByUserPhotoIds(IdsOf(plain));
  if (!live.empty()) {
    std::vector<int64_t> liveIds = IdsOf(live);
    if (auto st = dao::UserPhotoDao.BatchRevertLivePhotosByIds(ctx, liveIds); !st) {
      hublog::Errorf("BatchRevertLivePhotosByIds changeUserPhotoIds:%v error:%s", nlohmann::json(liveIds).dump(),
                     st.error());
      return;
    }
    for (const auto& r : live) producer::SendPhotoUpdatedMsg(r.UserId, d, r.Id);
  }
  (void)dao::recycleBin.DeleteByPhotoId(d);
  dao::PhotoDao.DeleteById(d);
  // Sent from the copies read earlier, since the entries and the photo row no longer exist.
  // Entries that used the file as their video remain, so they are reported as updated.
  for (const auto& r : plain) producer::SendUserPhotoDeletedMsg(r.UserId, r.PhotoId, r.Id);
  for (const auto& r : asVideo) producer::SendPhotoUpdatedMsg(r.UserId, r.PhotoId, r.Id);
}

}  // namespace service
