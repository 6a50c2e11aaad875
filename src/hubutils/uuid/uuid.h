#pragma once
// Random (version 4) UUIDs. Thread-safe.

#include <string>

namespace hubutils::uuid {

// A new random UUID in its 36-character lower-case text form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string NewV4();

}  // namespace hubutils::uuid
