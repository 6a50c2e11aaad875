#include "fswatch-client/channel/subscribe_channel.h"

#include <cstdio>
#include <optional>
#include <zmq.hpp>

#include "hubfmt/printf.h"
#include "hubtime/period.h"

namespace fswatch::channel {
namespace {

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

int Millis(hubtime::Duration d) { return static_cast<int>(d.count()); }

hubtime::Duration CommandTimeout() { return hubtime::Period("fmonitor-command-timeout", std::chrono::milliseconds(2000)); }
hubtime::Duration ReceiveTimeout() { return hubtime::Period("fmonitor-receive-timeout", std::chrono::milliseconds(2000)); }
hubtime::Duration RetrySleep() { return hubtime::Period("fmonitor-receive-retry", std::chrono::seconds(1)); }

}  // namespace

std::string Command::Serialize() const {
  std::string out;
  out.reserve(8 + payload.size());
  PutU32(out, code);
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// The context is declared first so that it outlives the sockets.
struct SubscribeChannel::Sockets {
  zmq::context_t context;
  std::optional<zmq::socket_t> command;
  std::optional<zmq::socket_t> message;
};

SubscribeChannel::SubscribeChannel(std::string appId, MessageHandler handler, std::string endpointPrefix)
    : appId_(std::move(appId)),
      prefix_(std::move(endpointPrefix)),
      sockets_(std::make_unique<Sockets>()),
      messageHandler_(std::move(handler)) {}

SubscribeChannel::~SubscribeChannel() {
  {
    std::lock_guard lock(stopMutex_);
    stopped_ = true;
  }
  stopWake_.notify_all();
  // Ends a receive that is waiting: it fails at once with ETERM.
  sockets_->context.shutdown();
  if (loop_.joinable()) loop_.join();
}

void SubscribeChannel::Initialize(std::string_view name) {
  stopped_ = false;
  std::string channel = "vesk.service." + appId_;
  if (!name.empty()) channel += "." + std::string(name);
  socketMsgAddr_ = prefix_ + channel + ".msg";
  socketCmdAddr_ = prefix_ + channel + ".cmd";

  Sockets& s = *sockets_;
  bool created = true;
  try {
    s.command.emplace(s.context, zmq::socket_type::req);
  } catch (const zmq::error_t& e) {
    Print(hubfmt::Sprintf("[Subscriber]Failed to create command socket, %v", e.what()));
    created = false;
  }
  try {
    s.message.emplace(s.context, zmq::socket_type::sub);
  } catch (const zmq::error_t& e) {
    Print(hubfmt::Sprintf("[Subscriber]Failed to create message socket, %v", e.what()));
    created = false;
  }
  if (!created) {
    s.command.reset();
    s.message.reset();
    return;
  }
  // Unsent commands must not hold up the close at the end of the process.
  s.command->set(zmq::sockopt::linger, 0);
  s.message->set(zmq::sockopt::linger, 0);
  s.message->set(zmq::sockopt::subscribe, "");
  // While the handler is busy (or holds events back) messages queue here
  // without limit: at a high-water mark the socket would stop reading and
  // the monitor drop what it publishes next.
  s.message->set(zmq::sockopt::rcvhwm, 0);
  try {
    s.message->connect(socketMsgAddr_);
  } catch (const zmq::error_t& e) {
    s.command.reset();
    Print(hubfmt::Sprintf("[Subscriber]Failed to connect to message socket, %v", e.what()));
    return;
  }
  try {
    s.command->connect(socketCmdAddr_);
  } catch (const zmq::error_t& e) {
    s.command.reset();
    s.message.reset();
    Print(hubfmt::Sprintf("[Subscriber]Failed to connect to command socket, %v", e.what()));
    return;
  }
  int timeout = Millis(CommandTimeout());
  s.command->set(zmq::sockopt::rcvtimeo, timeout);
  s.command->set(zmq::sockopt::sndtimeo, timeout);
  // A plain request socket refuses every send after one reply that never
  // came; relaxed, it may send again, and correlated, it drops the late
  // reply of an earlier request instead of taking it for the next one.
  s.command->set(zmq::sockopt::req_relaxed, 1);
  s.command->set(zmq::sockopt::req_correlate, 1);
  StartMessageLoop();
}

int SubscribeChannel::SendCommand(const Command& command) {
  std::lock_guard lock(commandMutex_);
  if (!sockets_->command) {
    Print("[Subscriber]Not initialized!");
    return kNotInitialized;
  }
  std::string frame = command.Serialize();
  try {
    if (!sockets_->command->send(zmq::buffer(frame), zmq::send_flags::none)) return kSendFailed;
  } catch (const zmq::error_t&) {
    return kSendFailed;
  }
  return RecvCommandReply();
}

int SubscribeChannel::RecvCommandReply() {
  if (!sockets_->command) return kNotInitialized;
  zmq::message_t reply;
  try {
    if (!sockets_->command->recv(reply, zmq::recv_flags::none)) return kNoReply;
  } catch (const zmq::error_t&) {
    return kNoReply;
  }
  return kReplied;
}

void SubscribeChannel::StartMessageLoop() {
  loop_ = std::thread([this] { MessageLoop(); });
}

void SubscribeChannel::MessageLoop() {
  zmq::socket_t& socket = *sockets_->message;
  socket.set(zmq::sockopt::rcvtimeo, Millis(ReceiveTimeout()));
  while (!stopped_) {
    zmq::message_t message;
    bool received = false;
    try {
      received = socket.recv(message, zmq::recv_flags::none).has_value();
    } catch (const zmq::error_t&) {
      received = false;
    }
    if (stopped_) return;
    if (!received) {
      std::unique_lock lock(stopMutex_);
      stopWake_.wait_for(lock, RetrySleep(), [this] { return stopped_.load(); });
      continue;
    }
    if (!messageHandler_) continue;
    // One bad message must not end the loop, and with it every later event.
    try {
      messageHandler_(std::string_view(static_cast<const char*>(message.data()), message.size()));
    } catch (const std::exception& e) {
      Print(hubfmt::Sprintf("[Subscriber]Message handler failed, %v", e.what()));
    } catch (...) {
      Print("[Subscriber]Message handler failed");
    }
  }
}

}  // namespace fswatch::channel
