#pragma once
// The one clock of the service's rules. SystemNow is the wall clock (stamps
// written to rows, ages against file times and client timestamps, "today");
// SteadyNow is its monotonic twin (timers, ages and periods measured between
// two readings). A test freezes both with one call and moves both by the same
// amount with another, so nothing sleeps through a rule's time.
//
// Log timestamps and the deadlines of I/O waits (poll time-outs, child waits,
// bus reads) read the real clocks instead: a frozen clock must never hang a
// wait.
//
// Thread-safe: any thread may read either clock while a test freezes,
// advances or releases them. A reading is one atomic load; each clock reads
// either its real or its frozen time, never a torn value. The calls for
// tests are serialised among themselves.

#include <chrono>
#include <optional>

namespace hubtime {

// The current wall-clock time: std::chrono::system_clock::now(), or the
// frozen instant.
std::chrono::system_clock::time_point SystemNow();

// The current monotonic time: std::chrono::steady_clock::now(), or the
// frozen instant of the twin.
std::chrono::steady_clock::time_point SteadyNow();

// Freezes SystemNow at `now` (nanosecond precision) and SteadyNow with it;
// std::nullopt releases both to the real clocks. Freezing a running clock
// stops SteadyNow at the real steady time of that moment. Setting a frozen
// clock again moves SteadyNow forward by as much as SystemNow moved forward,
// and leaves it when SystemNow moves back: a wall clock can be set back, a
// monotonic one never goes back. The earliest representable instant cannot
// be frozen (it marks "not frozen"). Tests only.
void SetNowForTest(std::optional<std::chrono::system_clock::time_point> now);

// Moves both clocks by `d` as SetNowForTest(SystemNow() + d) does: a
// positive `d` moves both forward by it, a negative one moves only SystemNow
// back. A running clock is frozen at the real time first. Tests only.
void AdvanceForTest(std::chrono::nanoseconds d);

}  // namespace hubtime
