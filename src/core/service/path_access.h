#pragma once
// Whether a platform user may write or read a path, as the file store says
// (veskAccessStat). Every failure of the call, a refusal or an unreachable
// bus alike, answers false. No state, thread-safe; one synchronous bus call
// each, with the bus client's time-out.

#include <cstdint>
#include <string>

namespace service {

bool hasFileWriteAccess(uint32_t nasUid, const std::string& fileName);
bool hasFileReadAccess(uint32_t nasUid, const std::string& fileName);

}  // namespace service
