#pragma once
// The pair of ZeroMQ sockets to the platform's file monitor: a request
// socket for commands ("<prefix>vesk.service.<appId>[.<name>].cmd") and a
// subscribe socket for events (the same with ".msg"), whose messages a loop
// thread hands to the message handler. Messages that arrive while the
// handler runs queue without limit; none is dropped on this side.
// Diagnostics go to standard output.
//
// Thread-safe: SendCommand may be called from any number of threads (one
// command is on the wire at a time); the handler runs on the loop thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace fswatch::channel {

// Receives every event message; the loop ignores the result.
using MessageHandler = std::function<bool(std::string_view message)>;

inline constexpr const char* kEndpointPrefix = "ipc:///run/vesk_message/";

// Results of SendCommand.
inline constexpr int kReplied = 0;
inline constexpr int kNotInitialized = -2;
inline constexpr int kSendFailed = 3;
inline constexpr int kNoReply = 4;

// One command as it goes on the wire: u32 code, u32 payload length (both
// little-endian), the payload.
struct Command {
  uint32_t code = 0;
  std::string_view payload;
  std::string Serialize() const;
};

class SubscribeChannel {
 public:
  // Nothing is opened until Initialize. `endpointPrefix` is fixed in the
  // service; tests give a bad one to reach the set-up failures.
  SubscribeChannel(std::string appId, MessageHandler handler, std::string endpointPrefix = kEndpointPrefix);
  // Sets `stopped`, joins the loop (it notices within one receive time-out)
  // and closes the sockets.
  ~SubscribeChannel();
  SubscribeChannel(const SubscribeChannel&) = delete;
  SubscribeChannel& operator=(const SubscribeChannel&) = delete;

  // Creates and connects both sockets and starts the loop. A failure is
  // printed ("[Subscriber]Failed to ...") and leaves the channel without a
  // command socket, so every later command gives kNotInitialized. Call once.
  void Initialize(std::string_view name);

  // Sends one command and waits for its reply (content ignored): kReplied,
  // kNotInitialized (printed), kSendFailed, or kNoReply after the
  // "fmonitor-command-timeout" period (2000 ms). A timed-out reply does not
  // block later commands; a late one is discarded.
  int SendCommand(const Command& command);

  const std::string& MessageAddr() const { return socketMsgAddr_; }
  const std::string& CommandAddr() const { return socketCmdAddr_; }

 private:
  struct Sockets;
  int RecvCommandReply();
  void StartMessageLoop();
  void MessageLoop();

  std::string appId_;
  std::string prefix_;
  std::string socketMsgAddr_;
  std::string socketCmdAddr_;
  std::unique_ptr<Sockets> sockets_;
  MessageHandler messageHandler_;
  std::mutex commandMutex_;  // one request and its reply at a time
  std::atomic<bool> stopped_{false};
  std::mutex stopMutex_;  // with stopWake_: ends the retry sleep at once
  std::condition_variable stopWake_;
  std::thread loop_;
};

}  // namespace fswatch::channel
