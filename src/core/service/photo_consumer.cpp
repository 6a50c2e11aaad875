/*
 * Routes each photo change message through a constant table that maps its event type to a
 * function, then drops the user's cached category statistics. The drop does not depend on the
 * table: a type without a row, or with a function that does nothing, still reaches it. Functions
 * that have work to do share one helper that passes the user photo to the album service.
 */
#include "core/service/photo_consumer.h"

#include <exception>
#include <string>

#include "core/service/media_category_service.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "hubmodel/failure.h"

namespace service {
namespace {

using events::PhotoChangeEventType;
using events::PhotoChangeMsg;

constexpr std::size_t kMaxStackBytes = 1024;

// The message's fields in order, as "{1 7 2 9 0}".
std::string MsgText(const PhotoChangeMsg& msg) {
  return hubfmt::Sprintf("{%d %d %d %d %d}",
                         static_cast<int64_t>(msg.EventType), msg.UserId, msg.PhotoId, msg.UserPhotoId,
                         msg.OperationSource);
}

// Logs the failure with the message's fields and also returns it; Handle then logs the status
// again, so one failed append leaves two lines.
hubmodel::Status appendToAlbums(UserAlbumService& album, const PhotoChangeMsg& msg) {
  auto st = album.appendUserPhotoEventQueue(msg.UserId, msg.UserPhotoId);
  if (!st) hublog::Errorf("appendUserPhotoEventQueue msg:%v error : %s", MsgText(msg), st.error().Text());
  return st;
}

constexpr PhotoEventHandler kHandlers[] = {
    {PhotoChangeEventType::kUserPhotoCreated, "handleUserPhotoAdd", handleUserPhotoAdd},
    {PhotoChangeEventType::kUserPhotoRecovered, "handleUserPhotoRecover", handleUserPhotoRecover},
    {PhotoChangeEventType::kUserPhotoUpdated, "handleUserPhotoUpdate", handleUserPhotoUpdate},
    {PhotoChangeEventType::kUserPhotoDeleted, "handleUserPhotoDel", handleUserPhotoDel},
    {PhotoChangeEventType::kPhotoDeleted, "handlePhotoDel", handlePhotoDel},
};

}  // namespace

std::span<const PhotoEventHandler> PhotoEventHandlers() { return kHandlers; }

hubmodel::Status handleUserPhotoAdd(UserAlbumService& album, const PhotoChangeMsg& msg) {
  return appendToAlbums(album, msg);
}

hubmodel::Status handleUserPhotoRecover(UserAlbumService& album, const PhotoChangeMsg& msg) {
  return appendToAlbums(album, msg);
}

hubmodel::Status handleUserPhotoUpdate(UserAlbumService& album, const PhotoChangeMsg& msg) {
  // {3 7 2 9 0} ends here as a success with nothing queued; {3 7 2 9 1} goes on to the buffer.
  if (msg.OperationSource <= 0) return {};
  return appendToAlbums(album, msg);
}

hubmodel::Status handleUserPhotoDel(UserAlbumService&, const PhotoChangeMsg&) { return {}; }

hubmodel::Status handlePhotoDel(UserAlbumService&, const PhotoChangeMsg&) { return {}; }

PhotoConsumer::PhotoConsumer(UserAlbumService& album, std::span<const PhotoEventHandler> handlers)
    : album_(album), handlers_(handlers) {}

void PhotoConsumer::Handle(const PhotoChangeMsg& msg) {
  try {
    for (const PhotoEventHandler& row : handlers_) {
      // The first row with the type wins and ends the walk. An error status is logged without
      // stopping the drop below, which an exception does skip.
      if (row.type != msg.EventType) continue;
      if (auto st = row.handle(album_, msg); !st) hublog::Errorf("handle msg error : %s", st.error().Text());
      break;
    }
    flushMediaCategoryCache(msg.UserId);
  } catch (...) {
    std::string stack = hublog::CurrentStackTrace();
    if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
    hublog::Errorf("handle msg error : %v\nStack trace:\n%s", hubmodel::DescribeFailure(std::current_exception()).error,
                   stack);
  }
}

void StartPhotoConsumer(events::PhotoChangeStream& stream) {
  // Lives until exit: the reader runs for the life of the process.
  auto* consumer = new PhotoConsumer(userAlbumService);
  // The lambda copies just the pointer, so each message reaches the same consumer object, which
  // has to stay alive as long as the reader.
  stream.StartReader(events::kPhotoConsumer, "listenPhotoEvent",
                     [consumer](const PhotoChangeMsg& msg) { consumer->Handle(msg); });
}

}  // namespace service
