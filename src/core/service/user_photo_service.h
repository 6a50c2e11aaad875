#pragma once
// A user's entry for a photo row (photo.db "user_photo"), and the pairing of
// a live photo's still and video into one entry: the pair is the still's row
// (photo_id) carrying the video (live_video_id); the video keeps its photo
// row but gets no entry of its own.
//
// Stateless; safe from any thread. Works on photo.db through the dao stores
// and announces what it did on the photo change stream. Database failures of
// the reads and of the plain insert raise (throw the hubmodel::Error), as the
// data-access layer does.
//
// Sends: every operation that sends does so before it returns, from the
// calling thread, after its own transactions ended. A caller must not hold
// an open photo.db transaction (a dao::Context carrying one) around them: a
// full stream waits for readers that may need the connection.
//
// Locks: Create takes the live-photo lock of the photo's identifier
// (locks::LivePhotoLock) after the caller's path lock; handleLivePhotoDelete
// expects its caller to hold that lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/model/bo/live_photo.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubmodel/error.h"

namespace service {

class RepeatPhotoService;
class UserTagService;

// The pairing step's answer when the user already has an entry for this half
// of the pair; it never leaves Create. Test with err.Is(ErrDuplicateLivePart()).
const hubmodel::Error& ErrDuplicateLivePart();

class UserPhotoService {
 public:
  // The process-wide service.
  static UserPhotoService& Instance();
  // The collaborators must outlive the service.
  UserPhotoService(UserTagService& tags, RepeatPhotoService& repeats);

  // The user's entry for `photo` (which has its id), made when missing from
  // the photo's date (or `fallback` when the photo's date is no valid
  // date-time), `source` ("monitor", "folder", "upload") and the favourite
  // flag. An entry the user has already is returned and nothing is sent.
  // A photo with a content identifier may instead join the user's entry of
  // the other half (then only id, user_id, photo_id, live_video_id and
  // is_live of that entry are returned); a second file for a half that is
  // paired already gets no entry: the pair's entry is returned and an
  // updated message (source 2) sent. Otherwise a created message (user,
  // this photo's id, the entry's id) is sent before the live-photo lock is
  // released. Errors: a failed pairing (nothing written).
  hubmodel::Result<entity::UserPhoto> Create(const dao::Context& ctx, int64_t userId, const entity::Photo& photo,
                                             const sdatetime::StrDateTime& fallback, const std::string& source,
                                             bool isCollect) const;

  // The pairing decision for record `up` (not stored) of `photo`: the
  // existing entry with ErrDuplicateLivePart, or `up` joined to the other
  // half's entry (up then holds that entry), or `up` inserted as a plain
  // entry. The first is set only with the duplicate error.
  std::pair<std::optional<entity::UserPhoto>, hubmodel::Status> handleLivePhotoCreate(const dao::Context& ctx,
                                                                                      entity::UserPhoto& up,
                                                                                      const entity::Photo& photo) const;

  struct CoupleCheck {
    bool hasSelfType = false;    // an entry for this half exists
    bool hasCoupleType = false;  // an entry of the other half to join
    std::optional<bo::LivePhoto> couple;
    std::optional<entity::UserPhoto> existing;  // with hasSelfType
  };
  // The user's candidates for `photo` (same identifier, folder and motion
  // kind), ignoring those in the recycle bin (a failed recycle-bin read
  // answers neither kind) and `photo` itself. An entry of the same category,
  // or one with a video already when `photo` is a video, wins at once;
  // otherwise the first of the other category is the couple.
  CoupleCheck checkLivePhotoHasCouple(const dao::Context& ctx, const entity::UserPhoto& up,
                                      const entity::Photo& photo) const;

  // Joins `up`'s photo to the couple's entry in one transaction (still:
  // the entry now shows the still with the video; video: the entry gets it
  // as its live video; is_live 5 for a marker pair, else 1), then copies
  // that entry (id, user_id, photo_id, live_video_id, is_live) into `up`.
  // A failed update or commit is returned with the transaction undone.
  hubmodel::Status bindingLivePhoto(const dao::Context& ctx, entity::UserPhoto& up, const bo::LivePhoto& couple) const;

  // Pairs the existing photo `photoId` for every user who has it, then
  // merges that user's entries showing it. Failures are logged. A missing
  // photo does nothing.
  void handleNewLivePhotoByExistPhotoId(const dao::Context& ctx, int64_t photoId) const;

  // Removes `photo`, which may be half of a pair: with another file of the
  // same kind and pair in its folder, the pair's entries are handed to it;
  // without one, plain entries are deleted (with their links) and pairs lose
  // this half (a still's pair reverts to the video's entry). Then its
  // recycle-bin rows and its photo row go, and the changes are announced. A
  // failed hand-over or revert stops before the photo row is deleted.
  // Thumbnails are left alone. The caller holds the identifier's lock.
  void handleLivePhotoDelete(const dao::Context& ctx, const entity::Photo& photo) const;

  // Deletes the entries `rows` with their face-task log rows, album and tag
  // links and their users' tags left on no photo (once per row; a failure of
  // the first and the last is logged or ignored). Sends nothing. Raises.
  void deleteUserPhotos(const std::vector<entity::UserPhoto>& rows) const;
  // Deletes the entries `ids` of user `userId` with their face-task log rows
  // (failures ignored), album and tag links, then sends one user-photo-deleted
  // message (user, photo 0, id) per id, in list order, repeats kept. Ids
  // without a row still get their message. Nothing for an empty list. Raises.
  void deleteUserPhotos(int64_t userId, std::span<const int64_t> ids) const;

 private:
  // The face-task log rows (failures ignored), album and tag links of the
  // entries `ids`, the tags left on no photo of each of `tagUsers` (repeats
  // kept), then the entries themselves.
  void removeEntries(std::span<const int64_t> ids, std::span<const int64_t> tagUsers) const;

  UserTagService& tags_;
  RepeatPhotoService& repeats_;
};

}  // namespace service
