// vesk-sharelink-sim: the platform's share-link service, simulated for tests
// and local runs. See the config loader for what can be set and the server
// for what it answers.
#include "common/request_log.h"
#include "common/sim_main.h"
#include "sharelink/config.h"
#include "sharelink/server.h"

int main(int argc, char** argv) {
  return sim::SimMain<sim::sharelink::Server>(argc, argv, "vesk-sharelink-sim", sim::sharelink::LoadConfig,
                                              sim::LogLine);
}
