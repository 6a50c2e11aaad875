#pragma once
// The simulated file monitor: a ROUTER socket on
// ipc:///run/vesk_message/vesk.service.file.monitor.cmd answers commands, an
// XPUB socket on ".msg" publishes events and logs each subscription, and
// inotify watches the directories the commands name. Everything runs on one
// loop thread; Reload hands the new configuration to it.
//
// Log lines: "subscribed", "unsubscribed", "command id=I mask=0xM path=P",
// "bad command: WHY", "reply held back" / "reply late by MS ms",
// "event folder=F file=N mask=0xM pid=P", "event fault: KIND",
// "inject raw N bytes", "inotify queue overflow".

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fmonitor/config.h"

namespace sim::fmonitor {

inline constexpr const char* kSocketDir = "/run/vesk_message";
inline constexpr const char* kChannel = "vesk.service.file.monitor";

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  std::expected<void, std::string> Start();
  void Reload(Config config);
  void RemoveSockets();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace sim::fmonitor
