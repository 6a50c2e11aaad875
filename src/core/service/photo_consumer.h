#pragma once
// The photo consumer: the one reader of consumer queue 3 of the photo change
// stream. It feeds the conditional-album buffer with the user photos that
// were added, restored or changed in content, and drops the user's cached
// media-category statistics on every message.

#include <cstddef>
#include <span>

#include "core/mq/events/photo_change.h"
#include "core/service/user_album_service.h"
#include "hubmodel/error.h"

namespace service {

// One row of the handler table: an event type and what handles it.
struct PhotoEventHandler {
  events::PhotoChangeEventType type;
  const char* name;
  hubmodel::Status (*handle)(UserAlbumService& album, const events::PhotoChangeMsg& msg);
};

// The handler table (types 1, 6, 3, 2, 5); a type without a row has no
// handler. Read-only.
std::span<const PhotoEventHandler> PhotoEventHandlers();

// Type 1 and 6: the user photo goes to the conditional-album buffer.
hubmodel::Status handleUserPhotoAdd(UserAlbumService& album, const events::PhotoChangeMsg& msg);
hubmodel::Status handleUserPhotoRecover(UserAlbumService& album, const events::PhotoChangeMsg& msg);
// Type 3: the same when the operation source is above 0 (a changed flag
// alone reaches no conditional album).
hubmodel::Status handleUserPhotoUpdate(UserAlbumService& album, const events::PhotoChangeMsg& msg);
// Types 2 and 5: nothing.
hubmodel::Status handleUserPhotoDel(UserAlbumService& album, const events::PhotoChangeMsg& msg);
hubmodel::Status handlePhotoDel(UserAlbumService& album, const events::PhotoChangeMsg& msg);

class PhotoConsumer {
 public:
  // Forwards to `album` through `handlers`; both must outlive the consumer.
  explicit PhotoConsumer(UserAlbumService& album, std::span<const PhotoEventHandler> handlers = PhotoEventHandlers());

  // One message: its handler, when its type has one (an error is logged
  // "handle msg error : %s"), then the drop of the user's media-category
  // statistics (user 0: all). A failure raised by either is logged with at
  // most 1024 bytes of the stack and the drop is skipped; nothing escapes.
  // Called from one thread, in stream order.
  void Handle(const events::PhotoChangeMsg& msg);

 private:
  UserAlbumService& album_;
  std::span<const PhotoEventHandler> handlers_;
};

// Starts the reader of consumer queue 3 of `stream` (listenPhotoEvent), with
// the process's album service. Once per stream.
void StartPhotoConsumer(events::PhotoChangeStream& stream);

}  // namespace service
