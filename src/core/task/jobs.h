#pragma once
// The scheduled jobs' start-up: called once by the start-up sequence after
// the data-access layer is open and before the file-monitor listener starts.

namespace task {

// Marks the folder scans that the previous process left running (state 0)
// as interrupted (state 4), so the folders can be scanned again. A database
// failure (a new library before its tables exist) is logged; never raises.
void Init();

}  // namespace task
