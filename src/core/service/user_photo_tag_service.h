#pragma once
// The tags shown with user photos.
//
// No state, thread-safe.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/storage/entity/tag.h"
#include "hubmodel/error.h"

namespace service {

// User photo id to its tags, newest link first; photos without tags have no
// entry.
using TagsByUserPhoto = std::unordered_map<int64_t, std::vector<entity::UserTag>>;

struct UserPhotoTagService {
  // The tags of those user photos (links and tags read in fragments of
  // 1500); a link whose tag row is gone is skipped. An empty map for no ids
  // or no links. A failing read of the links or of the tags is the error.
  static hubmodel::Result<TagsByUserPhoto> BatchGetTags(std::span<const int64_t> userPhotoIds);
};

}  // namespace service
