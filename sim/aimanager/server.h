#pragma once
// The AI-manager simulator's HTTP service: every endpoint of the AI manager
// on its unix socket, with the settings, model installations and cluster
// requests held in memory.
//
// Each request is logged to standard output (common/request_log.h) with the
// verdict of the signature check: "ok", "bad", "missing" (no authx header)
// or "unchecked" (no salt and key configured). Other notes are lines of
// their own.
//
// Timing (hubtime periods, shortened by tests through the environment):
//   ai-sim-install-step  2 s  each install step ("downloading", "installing")
//                             lasts at least this long and until its
//                             progress endpoint has reported it once, so a
//                             caller that polls sees every step
//   ai-sim-cluster       1 s  a cluster request writes its result file this
//                             long after it started; "get_request_state"
//                             answers running until the file is written, and
//                             always on its first query
//
// Thread-safe: connections are served on threads of their own.

#include <expected>
#include <memory>
#include <string>

#include "aimanager/config.h"

namespace sim::ai {

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the configured socket (mode 0666, a stale file replaced).
  std::expected<void, std::string> Start();
  // Takes a new configuration: keys, platform, models and faults. The state
  // that calls change (data volume, GPU, installed models, installs and
  // cluster requests) stays; a new socket path applies at the next start.
  void Reload(Config config);
  void RemoveSockets();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::ai
