// vesk-media-sim: the platform's media service, simulated for tests and
// local runs. See the config loader for what can be set and the server for
// what it answers.
#include "common/request_log.h"
#include "common/sim_main.h"
#include "media/config.h"
#include "media/server.h"

int main(int argc, char** argv) {
  return sim::SimMain<sim::media::Server>(argc, argv, "vesk-media-sim", sim::media::LoadConfig, sim::LogLine);
}
