#pragma once
// The file monitor's command payload. The schema is message/fmonitor.fbs;
// its generated accessors (fmonitor_generated.h) are for .cpp files only.

#include <cstdint>
#include <string>
#include <string_view>

namespace fswatch::message {

// Command ids of the monitor service.
inline constexpr int16_t kWatchDirectory = 2;
inline constexpr int16_t kUnwatch = 5;

// The finished `Command` buffer (root offset first, no file identifier, no
// size prefix) with Revision 0; fields equal to 0 are left out, as the
// standard builder does. Never fails; thread-safe.
std::string PackCommandData(int16_t id, uint32_t mask, uint32_t options, uint32_t level, std::string_view path);

}  // namespace fswatch::message
