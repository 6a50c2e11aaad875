#pragma once
// The set-up functions the start-up sequencer runs, in their run order.

namespace startup {

// Registers every init and business init function with the sequencer. Called
// once, first thing in main.
void RegisterStartupFunctions();

}  // namespace startup
