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
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "bus/framing.h"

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

// One request read off a connection, as the serving loop needs it.
struct Incoming {
  std::string method;  // for the log line and the faults; "-" is logged for none
  std::string detail;  // logged after the method
  nlohmann::json params = nlohmann::json::object();  // the request's parameters, for faults that match them
  bool faultable = true;  // false: not a request of the service, so no fault applies
  // The reply body under `fault` (null: none); runs once, maybe on another
  // thread.
  std::function<std::string(const Config& config, const Fault* fault)> body;
  // The reply header announcing `length` body bytes.
  std::function<std::string(uint32_t length)> header;
};

ReadStatus ReadJson(int fd, const char* service, JsonHandler handler,
                    const std::map<std::string, std::string>& sockets, Incoming* out) {
  JsonPacket packet;
  ReadStatus status = ReadJsonPacket(fd, &packet);
  if (status != ReadStatus::kOk) return status;
  Request req = Decode(service, packet.data);
  out->method = req.method;
  out->detail = packet.data;
  out->faultable = !req.error;
  out->params = req.params;
  out->header = [session = packet.session](uint32_t length) { return EncodeJsonReplyHeader(session, length); };
  out->body = [handler, &sockets, app_key = std::move(packet.app_key), req = std::move(req)](const Config& config,
                                                                                             const Fault* fault) {
    CallResult result;
    if (req.error) {
      result = *req.error;
    } else if (fault != nullptr && fault->action == FaultAction::kFail) {
      result = Failed(fault->err_no, fault->errmsg);
    } else {
      result = handler({config, sockets, app_key}, req.method, req.params);
    }
    return ReplyText(req.reqid, result);
  };
  return status;
}

ReadStatus ReadSystem(int fd, const SystemHandler& handler, Incoming* out) {
  MainRequest request;
  ReadStatus status = ReadMainRequest(fd, &request);
  if (status != ReadStatus::kOk) return status;
  out->method = handler.name(request.command);
  out->detail = "len=" + std::to_string(request.payload.size());
  out->header = [serial = request.serial](uint32_t length) { return EncodeMainReplyHeader(serial, length); };
  out->body = [&handler, command = request.command, payload = std::move(request.payload)](const Config& config,
                                                                                         const Fault* fault) {
    if (fault != nullptr && fault->action == FaultAction::kFail) return handler.fail(command, fault->err_no);
    std::string reply = handler.answer(config, command, payload);
    if (fault != nullptr && fault->action == FaultAction::kShortReply) reply = handler.cut(command, reply);
    return reply;
  };
  return status;
}

// A delayed answer waits on its own thread, so later requests on the same
// connection are answered first.
void AnswerNowOrLater(const Fault* fault, std::function<void()> answer) {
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

}  // namespace

Server::Server(Config config) {
  for (const ServiceEntry& e : Services()) endpoints_.push_back({&e, config.socket_dir + "/" + e.id + ".sock"});
  endpoints_.push_back({&Broker(), config.broker_socket});
  for (const Endpoint& e : endpoints_) sockets_[e.service->id] = e.path;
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
  std::vector<std::pair<int, const Endpoint*>> listeners;
  auto fail = [&](const std::string& path, const char* what) {
    std::string text = path + ": " + what + ": " + std::strerror(errno);
    for (auto& [fd, endpoint] : listeners) close(fd);
    return std::unexpected(text);
  };
  for (const Endpoint& endpoint : endpoints_) {
    const std::string& path = endpoint.path;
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
    listeners.emplace_back(fd, &endpoint);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(path, "bind");
    chmod(path.c_str(), 0666);
    if (listen(fd, 64) != 0) return fail(path, "listen");
  }
  for (auto& [fd, endpoint] : listeners) std::thread(&Server::AcceptLoop, this, fd, std::cref(*endpoint)).detach();
  return {};
}

void Server::AcceptLoop(int listen_fd, const Endpoint& endpoint) {
  while (true) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) SleepMs(50);
        continue;
      }
      std::fprintf(stderr, "vesk-bus-sim: accept on %s: %s\n", endpoint.path.c_str(), std::strerror(errno));
      return;
    }
    std::thread(&Server::Serve, this, std::make_shared<Connection>(fd), std::cref(*endpoint.service)).detach();
  }
}

void Server::Serve(std::shared_ptr<Connection> conn, const ServiceEntry& service) {
  auto read = [&](Incoming* in) {
    if (const auto* system = std::get_if<SystemHandler>(&service.handler)) return ReadSystem(conn->fd, *system, in);
    return ReadJson(conn->fd, service.id, std::get<JsonHandler>(service.handler), sockets_, in);
  };
  while (true) {
    Incoming in;
    ReadStatus status = read(&in);
    if (status == ReadStatus::kMalformed) {
      std::fprintf(stderr, "vesk-bus-sim: %s: bad packet header, closing the connection\n", service.id);
      conn->Hang();
    }
    // At the end of the stream delayed replies may still be owed.
    if (status != ReadStatus::kOk) return;
    std::shared_ptr<const Config> config = Current();
    const Fault* fault = in.faultable ? config->TakeFault(service.id, in.method, in.params) : nullptr;
    const bool closing = fault != nullptr && fault->action == FaultAction::kClose;
    const bool own_thread = !closing && std::strcmp(service.id, "com.vesk.imagesrv") == 0 && in.method == "image.resize";
    std::string line = std::string("call ") + service.id + " " + (in.method.empty() ? "-" : in.method) + " " + in.detail;
    if (own_thread) line += " in_flight=" + std::to_string(resizes_in_flight_.fetch_add(1) + 1);
    LogLine(line);
    if (closing) {
      conn->Hang();
      return;
    }
    std::atomic<int64_t>* flight = own_thread ? &resizes_in_flight_ : nullptr;
    auto answer = [conn, config, fault, flight, in = std::move(in)] {
      std::string body = in.body(*config, fault);
      auto size = static_cast<uint32_t>(body.size());
      Outgoing out = Shape(fault, in.header(size), in.header(size + kGarbageExcess), std::move(body));
      // Counted out before the reply, so a caller's next request never sees it.
      if (flight != nullptr) flight->fetch_sub(1);
      conn->Send(out.bytes, out.hang_up);
    };
    if (own_thread) {
      std::thread([fault, answer = std::move(answer)] { AnswerNowOrLater(fault, answer); }).detach();
      continue;
    }
    AnswerNowOrLater(fault, std::move(answer));
  }
}

}  // namespace sim::bus
