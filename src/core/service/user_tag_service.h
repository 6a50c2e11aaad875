#pragma once
// The users' tags as the photo roads need them: removing tags left on no
// photo once their user photos went away.
//
// Stateless; safe from any thread. Works on photo.db through the dao stores.

#include <cstdint>

#include "hubmodel/error.h"

namespace service {

class UserTagService {
 public:
  static UserTagService& Instance();

  // Deletes the user's tags that no user photo carries any more. The album
  // conditions on those tags go first; when removing them fails, no tag is
  // deleted and that error is returned. A failing read or delete is
  // returned as well.
  hubmodel::Status clearUnrefTags(int64_t userId) const;
};

}  // namespace service
