/*
 * Builds the view of a share link from its row and its album, adding the public address and
 * whether the link has expired.
 */
#include "core/model/converter/share_link_converter.h"

#include <chrono>

#include "hubfmt/printf.h"
#include "hubtime/clock.h"

namespace converter {

vo::ShareLink shareLink::EntityConvert2Vo(const entity::ShareLink& link, const vo::UserAlbumBase& album,
                                          std::string_view baseUrl) {
  // Whole seconds, the unit of ValidTo.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(hubtime::SystemNow().time_since_epoch()).count();
  vo::ShareLink v;
  v.Id = link.Id;
  v.Name = link.Name;
  v.TaskId = link.ShareId;
  v.Owner = link.Owner;
  v.AlbumId = link.AlbumId;
  v.ValidTo = link.ValidTo;
  v.Url = hubfmt::Sprintf("%s/s/%s", baseUrl, link.ShareId);
  v.CoverId = album.PosterUpId;
  v.CoverUUID = album.PosterUUID;
  // ValidTo 0 means no end. The comparison is strict: a link valid to 1000 still has status 0 at
  // 1000 and gets 1 at 1001.
  v.Status = link.ValidTo != 0 && link.ValidTo < now ? 1 : 0;
  v.PhotoCount = album.PhotoCount;
  v.VideoCount = album.VideoCount;
  v.AlbumCategory = album.Category;
  v.DisplayType = album.DisplayType;
  return v;
}

}  // namespace converter
