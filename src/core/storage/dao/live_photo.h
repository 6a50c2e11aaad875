#pragma once
// Live-photo pairing: a live photo is one user-photo row whose photo_id is
// the still and whose live_video_id is the photo id of the video taken with
// it, found by the content identifier the two files share. The pairing
// service lists candidates with CheckLivePhotosByContentId on the plain
// handle, then pairs inside one transaction with ChangeVideo2LivePhoto or
// ChangePhoto2LivePhoto. The user-photo side of unpairing and re-pointing is
// in user_photo.h.
//
// Safe from any thread; statements serialise on the photo.db connection.

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/bo/live_photo.h"
#include "core/storage/dao/context.h"
#include "hubmodel/error.h"

namespace dao {

// With a live video id other than 0: in the context's transaction, the row
// `userPhotoId` becomes the live photo of the still `photoId` (photo_id,
// live_video_id and is_live = isLive; updated_at by the mapper, seconds).
// With 0: nothing is written and the call succeeds. Returns the database's
// error.
hubmodel::Status ChangeVideo2LivePhoto(const Context& ctx, int64_t userPhotoId, int64_t photoId, int64_t liveVideoId,
                                       int64_t isLive);
// As ChangeVideo2LivePhoto, keeping the row's photo_id.
hubmodel::Status ChangePhoto2LivePhoto(const Context& ctx, int64_t userPhotoId, int64_t liveVideoId, int64_t isLive);

// The user's entries of the photos in `fileDir` with this content identifier
// and motion type, newest photo date first. Runs on the plain handle, not
// through `ctx`: call it before the pairing transaction begins (inside it
// the plain handle answers an error). A database error is logged
// ("CheckLivePhotosByContentId err: %v") and raised.
std::vector<bo::LivePhoto> CheckLivePhotosByContentId(const Context& ctx, int64_t userId,
                                                      const std::string& contentIdentifier,
                                                      const std::string& fileDir, int64_t motionType);

}  // namespace dao
