#pragma once
// The place of a photo from its coordinates, looked up in the background.

#include <cstdint>

namespace service {

// Starts the place lookup of photo `photoId` and returns at once. Safe from
// any thread.
//
// Filled by the address lookup; until then the photo keeps empty place
// columns.
void AsyncPullAddress(int64_t photoId);

}  // namespace service
