// vesk-geo-sim: the platform's geocoding web service, simulated for tests
// and local runs. See the config loader for what can be set and the server
// for what it answers.
#include "common/request_log.h"
#include "common/sim_main.h"
#include "geosvc/config.h"
#include "geosvc/server.h"

int main(int argc, char** argv) {
  return sim::SimMain<sim::geo::Server>(argc, argv, "vesk-geo-sim", sim::geo::LoadConfig, sim::LogLine);
}
