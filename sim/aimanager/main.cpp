// vesk-ai-sim: the platform's AI manager, simulated for tests and local
// runs. See the config loader for what can be set and the server for what
// it answers.
#include <signal.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <string>

#include "aimanager/config.h"
#include "aimanager/server.h"

namespace {

constexpr int kConfigError = 2;

int Usage() {
  std::fprintf(stderr, "usage: vesk-ai-sim --config FILE\n");
  return kConfigError;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config_path = arg.substr(9);
    } else {
      return Usage();
    }
  }
  if (config_path.empty()) return Usage();
  setvbuf(stdout, nullptr, _IOLBF, 0);

  auto config = sim::ai::LoadConfig(config_path);
  if (!config) {
    std::fprintf(stderr, "vesk-ai-sim: %s\n", config.error().c_str());
    return kConfigError;
  }

  // Every thread, vips' own included, inherits this mask, so the signals
  // reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "vesk-ai-sim: cannot start libvips: %s\n", vips_error_buffer());
    return 1;
  }
  // Tests rewrite pictures under the same names; a cached load would be stale.
  vips_cache_set_max(0);

  sim::ai::Server server(std::move(*config));
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "vesk-ai-sim: %s\n", started.error().c_str());
    return kConfigError;
  }
  sim::ai::LogLine("vesk-ai-sim ready");

  while (true) {
    int signo = 0;
    if (sigwait(&signals, &signo) != 0) continue;
    if (signo == SIGHUP) {
      auto next = sim::ai::LoadConfig(config_path);
      if (next) {
        server.Reload(std::move(*next));
        sim::ai::LogLine("vesk-ai-sim reloaded");
      } else {
        std::fprintf(stderr, "vesk-ai-sim: reload failed, keeping the old config: %s\n", next.error().c_str());
      }
      continue;
    }
    server.RemoveSocket();
    std::fflush(stdout);
    // Connection and cluster threads may still be running; leave without
    // running destructors under them.
    _exit(0);
  }
}
