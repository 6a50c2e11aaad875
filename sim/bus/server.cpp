#include "bus/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <functional>
#include <thread>

#include "bus/framing.h"
#include "bus/services.h"

namespace sim::bus {

using nlohmann::json;
using nlohmann::ordered_json;

void LogLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One accepted socket. The descriptor is closed only when the last user
// (reader or delayed reply) lets go, so a late reply never writes to a
// descriptor number that was reused; Hang() ends the stream for the peer.
struct Server::Connection {
  explicit Connection(int fd) : fd(fd) {}
  ~Connection() { close(fd); }

  // Writes a whole reply, then hangs up if `hang_up`; does nothing once the
  // connection was hung up.
  void Send(std::string_view bytes, bool hang_up = false) {
    std::lock_guard lock(write_mu);
    if (closed) return;
    WriteFull(fd, bytes);
    if (hang_up) HangLocked();
  }
  void Hang() {
    std::lock_guard lock(write_mu);
    HangLocked();
  }

  const int fd;

 private:
  void HangLocked() {
    closed = true;
    shutdown(fd, SHUT_RDWR);
  }
  std::mutex write_mu;
  bool closed = false;
};

namespace {

// The bytes of a reply as a fault wants them sent, and whether to hang up
// after them.
struct Outgoing {
  std::string bytes;
  bool hang_up = false;
};

// `header` + `body` sent whole, cut in the middle, or with a header that
// promises more than follows.
Outgoing Shape(const Fault* fault, std::string header_whole, std::string header_long, std::string body) {
  if (fault != nullptr && fault->action == FaultAction::kCloseMidReply) {
    return {header_whole + body.substr(0, body.size() / 2), true};
  }
  if (fault != nullptr && fault->action == FaultAction::kGarbage) return {header_long + body, true};
  return {header_whole + body, false};
}

// Bytes more than a garbage reply announces than it sends.
constexpr uint32_t kGarbageExcess = 64;

std::string ReplyText(const std::string& reqid, const CallResult& r) {
  ordered_json reply = ordered_json::object();
  reply["result"] = r.ok ? "succ" : "fail";
  reply["reqid"] = reqid;
  if (!r.ok) {
    reply["errno"] = r.err_no;
    reply["errmsg"] = r.errmsg;
  }
  for (const auto& [key, value] : r.members.items()) reply[key] = value;
  return R"({"data":)" + reply.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

// A decoded JSON-bus request; `error` set when the data is not a request.
struct Request {
  std::string method;
  std::string reqid;
  json params = json::object();
  std::optional<CallResult> error;
};

Request Decode(const std::string& service, const std::string& data) {
  Request r;
  json whole = json::parse(data, nullptr, false);
  if (whole.is_discarded() || !whole.is_object() || !whole.contains("data") || !whole["data"].is_object()) {
    r.error = Malformed("data is not {\"data\":{...}}");
    return r;
  }
  json& inner = whole["data"];
  if (inner.contains("reqid") && inner["reqid"].is_string()) r.reqid = inner["reqid"].get<std::string>();
  if (!inner.contains("req") || !inner["req"].is_string()) {
    r.error = Malformed("no \"req\"");
    return r;
  }
  std::string req = inner["req"].get<std::string>();
  std::string prefix = service + ".";
  r.method = req.compare(0, prefix.size(), prefix) == 0 ? req.substr(prefix.size()) : req;
  if (req.compare(0, prefix.size(), prefix) != 0) r.error = Failed(kErrUnknownMethod, "unknown method");
  inner.erase("req");
  inner.erase("reqid");
  r.params = std::move(inner);
  return r;
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

Server::Server(Config config) {
  for (const ServiceEntry& e : KnownServices()) sockets_[e.id] = config.socket_dir + "/" + e.id + ".sock";
  sockets_[kBrokerId] = config.broker_socket;
  config_ = std::make_shared<const Config>(std::move(config));
}

std::shared_ptr<const Config> Server::Current() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

void Server::Reload(Config config) {
  auto next = std::make_shared<const Config>(std::move(config));
  std::lock_guard lock(config_mu_);
  config_ = std::move(next);
}

void Server::RemoveSockets() {
  for (const auto& [id, path] : sockets_) unlink(path.c_str());
}

std::expected<void, std::string> Server::Start() {
  std::vector<std::pair<int, std::string>> listeners;
  auto fail = [&](const std::string& path, const char* what) {
    std::string text = path + ": " + what + ": " + std::strerror(errno);
    for (auto& [fd, id] : listeners) close(fd);
    return std::unexpected(text);
  };
  for (const auto& [id, path] : sockets_) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      return fail(path, "socket path");
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
      errno = ec.value();
      return fail(path, "make folder");
    }
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(path, "socket");
    listeners.emplace_back(fd, id);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(path, "bind");
    chmod(path.c_str(), 0666);
    if (listen(fd, 64) != 0) return fail(path, "listen");
  }
  for (auto& [fd, id] : listeners) std::thread(&Server::AcceptLoop, this, fd, id).detach();
  return {};
}

void Server::AcceptLoop(int listen_fd, std::string service) {
  while (true) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) SleepMs(50);
        continue;
      }
      std::fprintf(stderr, "vesk-bus-sim: accept on %s: %s\n", sockets_[service].c_str(), std::strerror(errno));
      return;
    }
    auto conn = std::make_shared<Connection>(fd);
    if (service == kMainId) {
      std::thread(&Server::ServeMain, this, conn).detach();
    } else {
      std::thread(&Server::ServeJson, this, conn, service).detach();
    }
  }
}


// A delayed answer waits on its own thread, so later requests on the same
// connection are answered first.
static void AnswerNowOrLater(const Fault* fault, std::function<void()> answer) {
  if (fault != nullptr && fault->action == FaultAction::kDelay) {
    int64_t ms = fault->delay_ms;
    std::thread([answer = std::move(answer), ms] {
      SleepMs(ms);
      answer();
    }).detach();
  } else {
    answer();
  }
}

void Server::ServeJson(std::shared_ptr<Connection> conn, const std::string& service) {
  while (true) {
    JsonPacket packet;
    ReadStatus status = ReadJsonPacket(conn->fd, &packet);
    if (status == ReadStatus::kMalformed) {
      std::fprintf(stderr, "vesk-bus-sim: %s: bad packet header, closing the connection\n", service.c_str());
      conn->Hang();
    }
    // At the end of the stream delayed replies may still be owed.
    if (status != ReadStatus::kOk) return;
    Request req = Decode(service, packet.data);
    LogLine("call " + service + " " + (req.method.empty() ? "-" : req.method) + " " + packet.data);
    std::shared_ptr<const Config> config = Current();
    const Fault* fault = req.error ? nullptr : config->TakeFault(service, req.method);
    if (fault != nullptr && fault->action == FaultAction::kClose) {
      conn->Hang();
      return;
    }
    auto answer = [this, conn, service, config, fault, packet = std::move(packet), req = std::move(req)] {
      CallResult result;
      if (req.error) {
        result = *req.error;
      } else if (fault != nullptr && fault->action == FaultAction::kFail) {
        result = Failed(fault->err_no, fault->errmsg);
      } else {
        result = HandleCall({*config, sockets_, packet.app_key}, service, req.method, req.params);
      }
      std::string text = ReplyText(req.reqid, result);
      Outgoing out = Shape(fault, EncodeJsonReplyHeader(packet.session, static_cast<uint32_t>(text.size())),
                           EncodeJsonReplyHeader(packet.session, static_cast<uint32_t>(text.size()) + kGarbageExcess),
                           text);
      conn->Send(out.bytes, out.hang_up);
    };
    AnswerNowOrLater(fault, std::move(answer));
  }
}

void Server::ServeMain(std::shared_ptr<Connection> conn) {
  while (true) {
    MainRequest request;
    ReadStatus status = ReadMainRequest(conn->fd, &request);
    if (status == ReadStatus::kMalformed) {
      std::fprintf(stderr, "vesk-bus-sim: %s: bad packet header, closing the connection\n", kMainId);
      conn->Hang();
    }
    if (status != ReadStatus::kOk) return;
    std::string name = MainCommandName(request.command);
    LogLine(std::string("call ") + kMainId + " " + name + " len=" + std::to_string(request.payload.size()));
    std::shared_ptr<const Config> config = Current();
    const Fault* fault = config->TakeFault(kMainId, name);
    if (fault != nullptr && fault->action == FaultAction::kClose) {
      conn->Hang();
      return;
    }
    auto answer = [conn, config, fault, request = std::move(request)] {
      std::string payload;
      if (fault != nullptr && fault->action == FaultAction::kFail) {
        payload = MainFailPayload(request.command, fault->err_no);
      } else {
        payload = HandleMainCommand(*config, request.command, request.payload);
        if (fault != nullptr && fault->action == FaultAction::kShortReply) {
          payload = MainShortPayload(request.command, payload);
        }
      }
      auto size = static_cast<uint32_t>(payload.size());
      Outgoing out = Shape(fault, EncodeMainReplyHeader(request.serial, size),
                           EncodeMainReplyHeader(request.serial, size + kGarbageExcess), payload);
      conn->Send(out.bytes, out.hang_up);
    };
    AnswerNowOrLater(fault, std::move(answer));
  }
}

}  // namespace sim::bus
