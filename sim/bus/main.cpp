// vesk-bus-sim: the platform's RPC broker and bus services, simulated for
// tests and local runs. See the config loader for what can be set.
#include "bus/config.h"
#include "bus/server.h"
#include "common/sim_main.h"

int main(int argc, char** argv) {
  return sim::SimMain<sim::bus::Server>(argc, argv, "vesk-bus-sim", sim::bus::LoadConfig, sim::bus::LogLine);
}
