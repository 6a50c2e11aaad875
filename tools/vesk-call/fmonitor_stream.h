#pragma once
// vesk-call fmonitor: a file-monitor client on the system's endpoints,
// driven by the lines of `in` as they come:
//
//   watch PATH MASK     WatchDirectory (MASK decimal or 0x hex, 32 bits)
//   unwatch PATH        Unwatch
//
// PATH is plain or a JSON text; a relative one is the caller's. Through
// `write` go one {"result": <the call's code>} line per command, one error
// line per bad line ("line N: ..."), and one
// {"event": {"mask", "path", "pid", "second"}} line per delivered event, all
// as soon as they happen (see output.h for the form). Events come from the
// client's loop thread: `write` must be safe from any thread. Returns once
// `in` ends and the client has stopped: 0, or 2 when a line was bad.

#include <functional>
#include <istream>
#include <string>

namespace vesk_call {

inline constexpr const char* kFmonitorName = "fmonitor";

int RunFmonitor(std::istream& in, const std::function<void(const std::string&)>& write);

}  // namespace vesk_call
