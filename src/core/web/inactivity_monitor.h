#pragma once
// The inactivity monitor: idle-time clean-ups (temporary full-size
// conversions, unpacked live photos, expired disk-cache files, free heap
// memory) once the service has had no authenticated request for 10 minutes,
// at most once per idle period.
//
// Thread-safe: request threads stamp the time, the monitor thread reads and
// resets it.

#include <cstdint>
#include <functional>

namespace web {

// Stamps hubtime::SystemNow (Unix seconds) as the time of the last
// authenticated request.
void updateLastRequestTime();
// The stamp; 0 when no request has come since the last clean-up.
int64_t LastRequestTime();
void SetLastRequestTimeForTest(int64_t unixSeconds);

// The disk cache's clean-up, run third (after the temporary conversions and
// the live-photo folders). Set by the disk cache at its start-up; none runs
// nothing.
void SetDiskCacheCleanup(std::function<void()> cleanup);

// One look at the clock at `nowSeconds`: when a request came and at least the
// idle time (period "inactivity-monitor", 600 s) has passed since, runs the
// clean-ups, releases free heap memory and resets the stamp to 0. Returns
// whether it cleaned. A failure of a clean-up is logged
// ("monitorInactivityAndCleanUp err: %s") and leaves the stamp, so the next
// tick tries again; it never ends the monitor.
bool inactivityTick(int64_t nowSeconds);

// The monitor thread's body: a tick every period "inactivity-monitor"
// (600 s), for the life of the process.
[[noreturn]] void monitorInactivityAndCleanUp();

}  // namespace web
