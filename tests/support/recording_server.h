#pragma once
// An HTTP server for client tests: every request, whatever its method and
// target, is recorded as it arrived and answered by the test's handler
// (200 with an empty body when it sets none). It listens on a unix socket or
// a loopback TCP port. Thread-safe: requests arrive on the server's threads
// while the test reads the record.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hubweb/context.h"
#include "hubweb/engine.h"
#include "hubweb/server.h"

namespace testproc {

struct RecordedRequest {
  std::string method;
  std::string target;  // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // the client's address (host:port; "" on a unix socket)

  // The first value of header `name` (case-insensitive); "" when absent.
  std::string Header(std::string_view name) const;
  // How many fields called `name` the request had.
  size_t HeaderCount(std::string_view name) const;
};

class RecordingServer {
 public:
  using Handler = std::function<void(hubweb::Context&)>;

  // Not listening until one of the Start calls.
  RecordingServer();
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  void StartUnix(const std::string& path);
  // On 127.0.0.1 (or `host`), a free port; see Port().
  void StartTcp(const std::string& host = "127.0.0.1");
  uint16_t Port() const;

  // Answers the requests from now on (the request is recorded first).
  void SetHandler(Handler handler);
  std::vector<RecordedRequest> Requests() const;

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  hubweb::Engine engine_;
  std::unique_ptr<hubweb::Server> server_;
};

}  // namespace testproc
