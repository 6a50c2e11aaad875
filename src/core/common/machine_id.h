#pragma once
// The machine id, read from the platform once at start-up. Empty until then,
// and for the life of the process when it could not be read.

#include <string>

namespace common {

// Safe from any thread once start-up has finished.
const std::string& MachineId();

// Start-up step: asks the system-information service for the id. A failure
// is logged ("get machine id error: %v") and start-up goes on.
void setMachineId();

}  // namespace common
