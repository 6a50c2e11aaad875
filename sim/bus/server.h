#pragma once
// The listening sockets of the broker and of every simulated service, the
// connections accepted on them, and the faults applied to their calls.
//
// Thread safety: Reload may run while connections are being served; each
// request sees the whole old or the whole new configuration.
//
// A connection's requests are answered one after another (a delayed reply
// aside), except "image.resize" of the image service: each is rendered on a
// thread of its own, and its log line ends " in_flight=N", the resizes
// under way with it included, so callers can see how many overlap.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/config.h"
#include "bus/services.h"

namespace sim::bus {

class Server {
 public:
  // Socket paths come from `config` and stay for the life of the server.
  explicit Server(Config config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the socket folders and binds every socket afresh (stale files are
  // removed), then starts accepting. The error says which socket failed.
  std::expected<void, std::string> Start();
  // Replaces the configuration; the socket paths of `config` are ignored.
  void Reload(Config config);
  // Unlinks every socket file; called once before the process exits.
  void RemoveSockets();

 private:
  struct Connection;
  struct Endpoint {
    const ServiceEntry* service;
    std::string path;
  };
  std::shared_ptr<const Config> Current() const;
  void AcceptLoop(int listen_fd, const Endpoint& endpoint);
  // Answers the requests of one connection until its end.
  void Serve(std::shared_ptr<Connection> conn, const ServiceEntry& service);

  std::vector<Endpoint> endpoints_;
  std::map<std::string, std::string> sockets_;  // service id -> path, as handlers see them
  mutable std::mutex config_mu_;
  std::shared_ptr<const Config> config_;
  std::atomic<int64_t> resizes_in_flight_{0};
};

// Writes one line to stdout at once and flushes it.
void LogLine(const std::string& line);

}  // namespace sim::bus
