// vesk-fmonitor-sim: the platform's file monitor, simulated for tests and
// local runs: commands on the request endpoint, real inotify watches, events
// published on the subscribe endpoint. See config.h for faults and injected
// events.
#include "common/request_log.h"
#include "common/sim_main.h"
#include "fmonitor/config.h"
#include "fmonitor/server.h"

int main(int argc, char** argv) {
  return sim::SimMain<sim::fmonitor::Server>(argc, argv, "vesk-fmonitor-sim", sim::fmonitor::LoadConfig, sim::LogLine);
}
