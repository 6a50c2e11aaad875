#pragma once
// What the rest of the library uses of smart recognition: the reader of its
// queue of the photo change stream, and whether a recognition task runs.
//
// One process-wide object, AISmartRecService::Instance(); safe from any
// thread.

#include <memory>

#include "core/common/user_task_storager.h"
#include "core/mq/events/photo_change.h"

namespace service {

class AISmartRecService {
 public:
  static AISmartRecService& Instance();

  // The photo-pass and video-pass tasks (types common::kTaskTypeSmartRec and
  // common::kTaskTypeSmartRecVideo).
  const std::shared_ptr<common::UserTaskMemoryStorager>& PhotoTasks() const { return photoTasks_; }
  const std::shared_ptr<common::UserTaskMemoryStorager>& VideoTasks() const { return videoTasks_; }
  // True while a photo pass or a video pass of some user is unfinished.
  bool HasRunning() const { return photoTasks_->HasRunning() || videoTasks_->HasRunning(); }

 private:
  std::shared_ptr<common::UserTaskMemoryStorager> photoTasks_ = common::NewUserTaskMemoryStorager();
  std::shared_ptr<common::UserTaskMemoryStorager> videoTasks_ = common::NewUserTaskMemoryStorager();
};

// Starts the reader of consumer queue 1 of `stream`. Until recognition
// exists, it takes every message and acts on none, so the queue never holds
// the stream back. Once per stream.
void StartSmartRecListener(events::PhotoChangeStream& stream);

}  // namespace service
