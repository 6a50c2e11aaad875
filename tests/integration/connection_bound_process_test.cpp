// The public socket of the real process against clients that hold its
// connections: a flood of idle and slowly sent heads, and clients that stop
// reading their answers. Every connection is opened by the test itself, a
// bounded number for a bounded time, against a small connection bound set
// through the settings.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/http_conn.h"

namespace itest::connection_bound_process_test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kSalt = "Kq4wZx8RtP2mLs6VbN1cYh5JdF3gTa";
constexpr const char* kApiKey = "7d2b4f6a-8c1e-4a3b-9d5f-2e4c6a8b0d1f";
constexpr const char* kHealth = "/p/api/v1/health";

class ConnectionBoundProcess : public testing::Test {
 protected:
  void Start(const std::string& bound, const std::string& periods) {
    p_ = std::make_unique<ServiceProcess>(ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt},
                                                              {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
                                                              {"INFRA_WEB_MAX__CONNECTIONS", bound},
                                                              {"VESK_PHOTOS_PERIODS", periods}});
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
  }

  // Health on a fresh connection: its status, 0 when none came.
  static int Health() {
    try {
      testproc::HttpConn c(kPublicSock);
      c.SetReadTimeout(seconds(5));
      auto r = c.Request("GET", kHealth);
      return r ? r->status : 0;
    } catch (const std::runtime_error&) {
      return 0;
    }
  }

  std::unique_ptr<ServiceProcess> p_;
};

// `idle` connections that send nothing and `slow` ones that send a head one
// byte every `every`, taking turns; each one the server closes is opened
// again, on one thread, until the flood is destroyed.
class Flood {
 public:
  Flood(int idle, int slow, milliseconds every) : every_(every) {
    for (int i = 0; i < idle + slow; ++i) conns_.push_back({nullptr, i % 2 == 1 && i / 2 < slow, 0});
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int Reopened() const { return reopened_; }

 private:
  struct Held {
    std::unique_ptr<testproc::HttpConn> conn;
    bool slow;
    size_t sent;
  };

  void Run() {
    static const std::string head = "GET /p/api/v1/health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    while (!stop_) {
      for (Held& h : conns_) {
        if (h.conn && Closed(*h.conn)) {
          h.conn.reset();
          ++reopened_;
        }
        if (!h.conn) {
          try {
            h.conn = std::make_unique<testproc::HttpConn>(kPublicSock);
          } catch (const std::runtime_error&) {
            continue;
          }
          h.sent = 0;
        }
        if (h.slow) {
          const char b = h.sent < head.size() ? head[h.sent] : 'a';
          if (::send(h.conn->fd(), &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++h.sent;
        }
      }
      std::this_thread::sleep_for(every_);
    }
  }
  static bool Closed(testproc::HttpConn& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  const milliseconds every_;
  std::vector<Held> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

TEST_F(ConnectionBoundProcess, IdleAndSlowHeadsDoNotLockOutNewClients) {
  Start("16", "");
  int samples = 0, answered = 0;
  json signed_answer;
  {
    // Four times the bound, half of them sending a byte every second.
    Flood flood(32, 32, seconds(1));
    std::this_thread::sleep_for(seconds(1));
    for (; samples < 30; ++samples) {
      if (Health() == 200) ++answered;
      std::this_thread::sleep_for(milliseconds(100));
    }
    auto r = Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken, "GET",
                                                 "/p/api/v1/app/version"));
    EXPECT_EQ(r.status, 200) << r.error;
    signed_answer = json::parse(r.body, nullptr, false);
    EXPECT_GT(flood.Reopened(), 0) << "the server closed none of the flood: the bound was never reached";
  }
  EXPECT_EQ(answered, samples);
  EXPECT_EQ(signed_answer["code"], 0) << signed_answer;
  EXPECT_TRUE(p_->Running());
}

TEST_F(ConnectionBoundProcess, ClientsThatStopReadingFreeTheirSlotsAfterTheWriteStall) {
  Start("3", "web-write-stall-timeout=5s");
  // Each pipelines health requests and never reads an answer.
  std::string requests;
  for (int i = 0; i < 20000; ++i) requests += std::string("GET ") + kHealth + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<testproc::HttpConn>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<testproc::HttpConn>(kPublicSock));
    ASSERT_TRUE(stalled.back()->SendUntilStalled(requests, milliseconds(300)));
  }
  // Every slot is held by a connection blocked answering, until its stall.
  bool healthy = false;
  for (int i = 0; i < 150 && !healthy; ++i) {
    healthy = Health() == 200;
    if (!healthy) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(healthy);
  // Each closed by the server, its answers unread (reading them would let
  // it go on).
  for (auto& c : stalled) {
    pollfd p{c->fd(), POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 15000), 1);
    EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP), 0);
  }
  EXPECT_TRUE(p_->Running());
}

}  // namespace
}  // namespace itest::connection_bound_process_test
