#pragma once
// Duplicate user photos of one user: the merge of several user photos that
// show the same live photo into one.
//
// Stateless; safe from any thread. Works on photo.db through the dao stores.

#include <cstdint>
#include <map>
#include <span>

#include "core/storage/entity/user_photo.h"
#include "hubmodel/error.h"

namespace service {

class RepeatPhotoService {
 public:
  static RepeatPhotoService& Instance();

  // When the user has several user photos whose photo_id or live_video_id
  // is one of `photoIds`, the first of them (by id) that has a live video
  // stays; the others' data go to it (mergeBizData) and the others are
  // deleted with their album and tag links and face-task log rows. Nothing
  // changes when there are fewer than two, or none has a live video. Returns
  // the first database error; work done before it stays.
  hubmodel::Status autoMergeLiveDataUserPhotoByPhotoIds(int64_t userId, std::span<const int64_t> photoIds) const;

  // Gives the user photo `keepId` what the user photos `otherIds` have and it
  // lacks: their tags, their album memberships, their distinct non-empty
  // descriptions (appended to its own, one per line) and the favourite flag
  // when any of them is a favourite. `details` holds the whole rows of keepId
  // and otherIds (an id missing from it contributes no description or flag).
  // The others are not deleted. Returns the first database error.
  hubmodel::Status mergeBizData(int64_t userId, int64_t keepId, std::span<const int64_t> otherIds,
                                const std::map<int64_t, entity::UserPhoto>& details) const;

  // Deletes the user photos `ids` left over by a merge: their album and tag
  // links, their face-task log rows, then the rows (fragments of 1500).
  // Returns the first database error; what was deleted before it stays.
  hubmodel::Status deleteMergedUserPhotos(std::span<const int64_t> ids) const;
};

}  // namespace service
