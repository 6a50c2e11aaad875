/*
 * Folds several user photos of one user that show the same live photo into a single row. The merge
 * picks the row to keep, loads the full rows of the whole group, copies over what the kept row
 * lacks, and only then deletes the others. Nothing here opens a transaction, so a failure part way
 * leaves the earlier writes in place. Dao calls report errors either by throwing or by a returned
 * status, and both end up as the returned status.
 */
#include "core/service/repeat_photo_service.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/face_task_log.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/storage/entity/album.h"
#include "core/storage/entity/tag.h"

namespace service {

RepeatPhotoService& RepeatPhotoService::Instance() {
  static RepeatPhotoService service;
  return service;
}

hubmodel::Status RepeatPhotoService::autoMergeLiveDataUserPhotoByPhotoIds(int64_t userId,
                                                                        std::span<const int64_t> photoIds) const {
  try {
    auto rows = dao::UserPhotoDao.ListByUserIdPhotoIdsOrLiveId(userId, photoIds);
    if (rows.size() < 2) return {};
    // Sorting by id makes the choice independent of the store's order. With rows 7 (no video), 9
    // and 12 (both with video), 9 is kept and 7 and 12 are merged into it.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    auto keep = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.LiveVideoId > 0; });
    if (keep == rows.end()) return {};
    std::vector<int64_t> all, others;
    for (const auto& r : rows) {
      all.push_back(r.Id);
      if (r.Id != keep->Id) others.push_back(r.Id);
    }
    std::map<int64_t, entity::UserPhoto> details;
    for (auto& d : dao::UserPhotoDao.ListDetailByIds(all)) details.emplace(d.Id, std::move(d));
    // Must come before the deletion: a failed merge returns here, while the other rows and their
    // links still exist.
    if (auto st = mergeBizData(userId, keep->Id, others, details); !st) return st;
    return deleteMergedUserPhotos(others);
  } catch (const hubmodel::Error& err) {
    return std::unexpected(err);
  }
}

hubmodel::Status RepeatPhotoService::deleteMergedUserPhotos(std::span<const int64_t> ids) const {
  if (ids.empty()) return {};
  try {
    // The dependent rows are deleted before the user photos, so a failure in between leaves the
    // user photos present and the same ids can be deleted again.
    dao::AlbumUserPhotoDao.DeleteByUserPhotoIds(ids);
    dao::UserPhotoTagDao.DeleteByUserPhotoIds(ids);
    if (auto st = dao::faceTaskLogDao.BatchDeleteFaceTaskLogsByUserPhotoID(ids); !st) return st;
    dao::UserPhotoDao.DeleteByIds(ids);
  } catch (const hubmodel::Error& err) {
    return std::unexpected(err);
  }
  return {};
}

hubmodel::Status RepeatPhotoService::mergeBizData(int64_t, int64_t keepId, std::span<const int64_t> otherIds,
                                                  const std::map<int64_t, entity::UserPhoto>& details) const {
  if (otherIds.empty()) return {};
  std::vector<int64_t> all(otherIds.begin(), otherIds.end());
  all.push_back(keepId);
  try {
    auto links = dao::UserPhotoTagDao.ListByUserPhotoIds(all);
    if (links.err) return std::unexpected(*links.err);
    std::set<int64_t> tags;
    // The kept row's tags are collected in a pass of their own, as the links may come in any
    // order. After that, insert().second is true only for a tag met for the first time, so a tag
    // shared by two merged rows is linked once.
    for (const auto& l : links.rows) {
      if (l.UserPhotoId == keepId) tags.insert(l.TagId);
    }
    std::vector<entity::UserPhotoTag> newLinks;
    for (const auto& l : links.rows) {
      if (l.UserPhotoId != keepId && tags.insert(l.TagId).second) {
        newLinks.push_back({.UserPhotoId = keepId, .TagId = l.TagId});
      }
    }
    if (!newLinks.empty()) dao::UserPhotoTagDao.BatchInsert(newLinks);

    auto members = dao::AlbumUserPhotoDao.ListByUserPhotoIds(all);
    std::set<int64_t> albums;
    for (const auto& m : members) {
      if (m.UserPhotoId == keepId) albums.insert(m.AlbumId);
    }
    std::vector<entity::AlbumUserPhoto> newMembers;
    for (const auto& m : members) {
      if (m.UserPhotoId != keepId && albums.insert(m.AlbumId).second) {
        // When several merged rows are in the same album, the first membership read supplies the
        // Source.
        newMembers.push_back({.AlbumId = m.AlbumId, .UserPhotoId = keepId, .Source = m.Source});
      }
    }
    if (!newMembers.empty()) dao::AlbumUserPhotoDao.BatchCreate(newMembers);

    auto kept = details.find(keepId);
    std::string description = kept == details.end() ? "" : kept->second.Description;
    bool collect = kept != details.end() && kept->second.IsCollect == 1;
    bool otherCollect = false;
    std::set<std::string> seen;
    if (!description.empty()) seen.insert(description);
    std::string merged = description;
    for (int64_t id : otherIds) {
      auto d = details.find(id);
      if (d == details.end()) continue;
      otherCollect = otherCollect || d->second.IsCollect == 1;
      const std::string& text = d->second.Description;
      // Whole texts are compared, not lines. If the kept row has "a" and the others "b", "a" and
      // "b", the result is "a", a line break and "b".
      if (text.empty() || !seen.insert(text).second) continue;
      merged += merged.empty() ? text : "\n" + text;
    }
    if (merged != description) dao::UserPhotoDao.UpdateDescriptionById(keepId, merged);
    if (!collect && otherCollect) {
      const int64_t ids[] = {keepId};
      dao::UserPhotoDao.BatchUpdateCollectByIds(ids, 1);
    }
  } catch (const hubmodel::Error& err) {
    return std::unexpected(err);
  }
  return {};
}

}  // namespace service
