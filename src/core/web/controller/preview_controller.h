#pragma once
// Handlers of the photo edit routes under "/p/api/v1/preview/" (turning a
// photo, changing capture dates) and of the detail view's reads of a photo
// file's tags and rotation, after the access-token and signature checks;
// the user is the request's. Every answer is the envelope; service errors
// go through FailWithErr.
//
// Safe from any number of request threads.

#include "hubweb/context.h"

namespace controller {

struct PreviewController {
  // POST "rotate": body {id, angle}. A body that does not bind, id 0 or an
  // angle other than 90, 180, 270 answers 400 "invalid params". Success:
  // the owner's photo view of the turned entry (tags, owner name, thumbnail
  // addresses); null when the owner's platform account is gone.
  static void Rotate(hubweb::Context& ctx);
  // POST "update/dateTime": body {ids, date_time}. A body that does not
  // bind, empty ids or an empty date_time answers 400 "invalid params".
  // Success: one updated message (photo id 0) per requested id, in order;
  // null.
  static void UpdatePhotoDateTime(hubweb::Context& ctx);
  // GET "photo/exif": query id. The file's tag map.
  static void GetExifInfo(hubweb::Context& ctx);
  // GET "photo/rotation": query id. {"rotation": degrees}.
  static void GetRotation(hubweb::Context& ctx);
};

}  // namespace controller
