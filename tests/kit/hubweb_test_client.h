#pragma once
// A fixture that serves an engine on a unix socket in a temporary directory,
// and the raw HTTP client the web tests talk to it with.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubweb/engine.h"
#include "hubweb/server.h"
#include "support/http_conn.h"
#include "support/temp_dir.h"

namespace hubweb_test {

// The raw HTTP connection of tests/support, under the names these tests use.
using Response = testproc::HttpResponse;
using Conn = testproc::HttpConn;

// Serves an engine on a socket in a temporary directory. Tests register
// their routes on `engine`, then call Start().
class ServerTest : public ::testing::Test {
 protected:
  void Start() { server_ = hubweb::Server::StartUnix(*engine, sock_); }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // One request on a fresh connection.
  Response Get(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Do("GET", target, headers);
  }
  Response Do(std::string_view method, std::string_view target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {}) {
    Conn c(sock_);
    auto r = c.Request(method, target, headers, body);
    if (!r) throw std::runtime_error("no response to " + std::string(method) + " " + std::string(target));
    return *r;
  }
  const std::string& sock() const { return sock_; }

  testproc::TempDir dir_{"hubweb-"};
  std::string sock_ = dir_ / "web.sock";
  std::unique_ptr<hubweb::Engine> engine = std::make_unique<hubweb::Engine>();
  std::unique_ptr<hubweb::Server> server_;
};

}  // namespace hubweb_test
