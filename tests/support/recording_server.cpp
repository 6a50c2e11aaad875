/*
 * Serves HTTP through an engine without routes, so each request lands in the one NoRoute callback,
 * which copies it, stores it and then answers. The server's threads and the test meet in requests_
 * and handler_, both guarded by mu_. A test can read a request from the record before its answer
 * has been sent.
 */
#include "support/recording_server.h"

#include "hubutils/strings/ascii.h"

namespace testproc {

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (hubutils::strings::EqualFold(k, name)) return v;
  }
  return "";
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += hubutils::strings::EqualFold(k, name) ? 1 : 0;
  return n;
}

RecordingServer::RecordingServer() {
  engine_.NoRoute([this](hubweb::Context& ctx) {
    RecordedRequest r;
    r.method = std::string(ctx.Method());
    r.target = std::string(ctx.Target());
    for (const auto& [k, v] : ctx.Headers()) r.headers.emplace_back(std::string(k), std::string(v));
    r.body = ctx.Body();
    r.remote = std::string(ctx.RemoteAddr());
    // The handler is copied under the lock but called after it is released, so it may itself call
    // Requests() or SetHandler() without deadlock, and a slow one does not hold up other requests.
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
      handler = handler_;
    }
    if (handler) {
      handler(ctx);
    } else {
      ctx.String(200, "");
    }
  });
}

RecordingServer::~RecordingServer() {
  if (server_) server_->Stop();
}

void RecordingServer::StartUnix(const std::string& path) { server_ = hubweb::Server::StartUnix(engine_, path); }

// Port 0 lets the system choose a free port, which Port() then reports.
void RecordingServer::StartTcp(const std::string& host) { server_ = hubweb::Server::StartTcp(engine_, host, 0); }

uint16_t RecordingServer::Port() const { return server_ ? server_->Port() : 0; }

void RecordingServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace testproc
