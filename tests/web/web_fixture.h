#pragma once
// The web tests' world: a library database made by the real schema scripts,
// the simulated bus (alice, uid 1000, administrator; bob, uid 1001), the web
// settings with a test salt and API key, and an engine served on a unix
// socket in the test's directory. Needs the private mount namespace of the
// test main (the bus sockets are fixed paths under /run).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/manager/user_manager.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubtime/clock.h"
#include "hubweb/engine.h"
#include "hubweb/init.h"
#include "hubweb/server.h"
#include "kit/hubweb_test_client.h"
#include "storage/storage_fixture.h"
#include "support/bus_sim.h"
#include "support/request_signer.h"
#include "veskrpc/client.h"

namespace webtest {

using Headers = std::vector<std::pair<std::string, std::string>>;
using hubweb_test::Response;

inline constexpr const char* kSalt = "Ts9xQ2mV7kLp3Rw8Yb1Nc6Hd4Jf0Ga";
inline constexpr const char* kApiKey = "5f0c9d1e-2b3a-4c5d-8e7f-6a5b4c3d2e1f";

class WebTest : public storagetest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sock_ = Path("web.sock");
    sim_ = std::make_unique<testproc::BusSim>(SimConfig());
    ASSERT_NO_THROW(sim_->Start());
    hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
    hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
    hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
    hubconfig::SetForTest("infra.vesk-rpc.service-ids",
                          "com.vesk.main com.vesk.sysinfo com.vesk.usersrv com.vesk.filestor com.vesk.mountmgr "
                          "com.vesk.imagesrv com.vesk.resmon");
    hubconfig::SetForTest("infra.web.frontend-salt", kSalt);
    hubconfig::SetForTest("infra.web.frontend-api-key", kApiKey);
    veskrpc::ResetForTest();
    manager::UserManager::Instance().ResetForTest();
    ASSERT_NO_THROW(veskrpc::defaultInit());
    hubweb::Init();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    veskrpc::ResetForTest();
    sim_.reset();
    LibraryTest::TearDown();
  }

  // The simulator's configuration; tests may add users or faults.
  virtual std::string SimConfig() { return testproc::BusSim::Config(); }

  void Serve(hubweb::Engine& engine) { server_ = hubweb::Server::StartUnix(engine, sock_); }

  // The `authx` header of a request, signed as the web client signs it, at
  // hubtime::SystemNow.
  static std::string Authx(std::string_view method, std::string_view target, std::string_view body = {}) {
    return testproc::RequestSigner{kSalt, kApiKey}.Authx(method, target, body);
  }

  Response Do(std::string_view method, std::string_view target, const Headers& headers = {},
              std::string_view body = {}) {
    hubweb_test::Conn c(sock_);
    auto r = c.Request(method, target, headers, body);
    if (!r) throw std::runtime_error("no response to " + std::string(method) + " " + std::string(target));
    return *r;
  }
  // A request with alice's (or another) token and a valid signature.
  Response Signed(std::string_view method, std::string_view target, const char* token,
                  std::string_view body = {}, Headers extra = {}) {
    extra.emplace_back("accessToken", token);
    extra.emplace_back("authx", Authx(method, target, body));
    return Do(method, target, extra, body);
  }

  int64_t UserRows(uint32_t nasUid) {
    auto ids = hubdb::QueryRows<int64_t>(hubdb::Client(*photo_), "SELECT id FROM user WHERE nas_uid = ?", nasUid);
    if (!ids) ADD_FAILURE() << ids.error().Text();
    return ids ? static_cast<int64_t>(ids->size()) : -1;
  }

  std::unique_ptr<testproc::BusSim> sim_;
  std::string sock_;  // in the test's own directory
  std::unique_ptr<hubweb::Server> server_;
};

}  // namespace webtest
