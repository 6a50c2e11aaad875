#pragma once
// A library file whose content stayed the same but whose modification time
// changed: the photo row takes the new time, and the user photos that were
// dated by the old time (the file has no date of its own) move with it.
//
// Takes no lock of its own (callers hold what they need); safe from any
// thread.

#include <cstdint>

#include "core/storage/entity/photo.h"
#include "hubmodel/error.h"

namespace service {

// `photo` is the row as the caller read it (id, date, old modification time
// and path are used); `modTime` is the file's modification time now, in
// Unix seconds. When the photo has no date, every user's user photo whose
// date is the old modification time written as local wall time gets the
// new date (year, month and day too) and one updated message with source 1.
// A failed row update returns its error before any user photo changes; a
// failed date update keeps the new modification time and sends nothing.
hubmodel::Status handlePhotoHasNewModTime(const entity::Photo& photo, int64_t modTime);

}  // namespace service
