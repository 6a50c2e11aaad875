#pragma once
// The life of every simulator process: "NAME --config FILE", libvips
// started, the server started on the loaded configuration, then SIGHUP
// re-reads the file (a file that does not load leaves the old one in place)
// and SIGTERM or SIGINT removes the sockets and exits 0. The lines
// "NAME ready" and "NAME reloaded" tell tests and scripts where it stands.
// Exit status 2: a bad command line, configuration or socket.
//
// Server needs: Server(Config), std::expected<void, std::string> Start(),
// void Reload(Config), void RemoveSockets().

#include <signal.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <expected>
#include <string>

namespace sim {

template <class Server, class Config>
int SimMain(int argc, char** argv, const std::string& name,
            std::expected<Config, std::string> (*load)(const std::string&), void (*log_line)(const std::string&)) {
  constexpr int kConfigError = 2;
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config_path = arg.substr(9);
    } else {
      config_path.clear();
      break;
    }
  }
  if (config_path.empty()) {
    std::fprintf(stderr, "usage: %s --config FILE\n", name.c_str());
    return kConfigError;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  auto config = load(config_path);
  if (!config) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), config.error().c_str());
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
    std::fprintf(stderr, "%s: cannot start libvips: %s\n", name.c_str(), vips_error_buffer());
    return 1;
  }
  // Tests rewrite files under the same names; a cached load would be stale.
  vips_cache_set_max(0);

  Server server(std::move(*config));
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), started.error().c_str());
    server.RemoveSockets();
    return kConfigError;
  }
  log_line(name + " ready");

  while (true) {
    int signo = 0;
    if (sigwait(&signals, &signo) != 0) continue;
    if (signo == SIGHUP) {
      auto next = load(config_path);
      if (next) {
        server.Reload(std::move(*next));
        log_line(name + " reloaded");
      } else {
        std::fprintf(stderr, "%s: reload failed, keeping the old config: %s\n", name.c_str(), next.error().c_str());
      }
      continue;
    }
    server.RemoveSockets();
    std::fflush(stdout);
    // Connection threads may still be mid-request; leave without running
    // destructors under them.
    _exit(0);
  }
}

}  // namespace sim
