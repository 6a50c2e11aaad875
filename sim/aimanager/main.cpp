// vesk-ai-sim: the platform's AI manager, simulated for tests and local
// runs. See the config loader for what can be set and the server for what
// it answers.
#include "aimanager/config.h"
#include "aimanager/server.h"
#include "common/request_log.h"
#include "common/sim_main.h"

int main(int argc, char** argv) {
  return sim::SimMain<sim::ai::Server>(argc, argv, "vesk-ai-sim", sim::ai::LoadConfig, sim::LogLine);
}
