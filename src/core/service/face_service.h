#pragma once
// What the rest of the library uses of face recognition: the reader of the
// face queue of the photo change stream, the turning of face boxes when a
// photo is rotated, and the face-recognition task store.
//
// One process-wide object, FaceService::Instance(); safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/user_task_storager.h"
#include "core/mq/events/photo_change.h"
#include "hubmodel/error.h"

namespace service {

class FaceService {
 public:
  static FaceService& Instance();

  // Turns the relative box of every face of the user photo by
  // (angle / 90) mod 4 quarter turns (division truncated toward zero: a
  // negative angle turns nothing) and saves every turned box in one batch.
  // A photo without faces is no error. A face whose box has fewer than four
  // readable numbers is left as it is (logged). Errors: the face listing's,
  // and the save's (logged "BatchUpdateFacesBBox error: %v").
  hubmodel::Status RotateFace(int64_t userPhotoId, int64_t angle) const;

  // The face-recognition tasks, listed by the task panel under
  // common::kTaskTypeFaceRec.
  const std::shared_ptr<common::UserTaskMemoryStorager>& TaskStorager() const { return tasks_; }
  // True while some user's face-recognition task is unfinished.
  bool HasRunning() const { return tasks_->HasRunning(); }

 private:
  std::shared_ptr<common::UserTaskMemoryStorager> tasks_ = common::NewUserTaskMemoryStorager();
};

// A stored relative box ("x1,y1,x2,y2", enclosing "[" and "]" allowed) turned
// by `angle` degrees as RotateFace turns it: each quarter turn maps
// (x1, y1, x2, y2) to (y1, 1 - x2, y2, 1 - x1), then every number is clamped
// to 0..1 and written in its shortest plain decimal form that reads back as
// the same 32-bit value, joined by ",". Parts that do not read as numbers
// are skipped and only the first four numbers count; none when fewer than
// four remain.
std::optional<std::string> RotateRelativeBox(std::string_view box, int64_t angle);

// Starts the reader of consumer queue 2 of `stream`. Until face detection
// and its clean-up exist, it takes every message and acts on none, so the
// queue never holds the stream back. Once per stream.
void StartFaceListener(events::PhotoChangeStream& stream);

}  // namespace service
