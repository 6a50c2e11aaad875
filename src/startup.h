#pragma once
// The set-up functions the start-up sequencer runs, in their run order.

#include <span>
#include <string>
#include <vector>

namespace startup {

// Registers every init and business init function with the sequencer. Called
// once, first thing in main.
void RegisterStartupFunctions();

// Registers only the functions named in `only` (names as the sequencer logs
// them, "geo.initClient"), still in the service's order, for programs that
// need a few modules of the service. The previous run's ExifTool children are
// killed only when "exif.InitExifToolPool" is among them. An unknown name
// throws std::invalid_argument naming it, before anything is registered.
void RegisterStartupFunctions(std::span<const std::string> only);

// The names of every init and business init function, in run order.
std::vector<std::string> StartupFunctionNames();

// Registers each job's task store, and its retry-one and skip-one functions,
// with the task panel (service::TaskPanelService::Instance()). Once, at
// start-up, before the listeners. A type registered twice throws the
// registry's error, which ends start-up.
void RegisterTaskTypes();

}  // namespace startup
