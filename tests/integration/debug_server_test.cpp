// The profiling server of debug mode.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "integration/http_client.h"
#include "integration/service_process.h"

namespace itest {
namespace {

// Starts the service with different modes and profiling ports, then uses HTTP requests and the
// kernel's socket table to tell whether a server is listening and where. Binding to port 0 lets
// the kernel pick the port; it is read back and the socket closed, so that the service can bind
// the same number, passed to it through its environment.
int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Local addresses ("0100007F" is 127.0.0.1) of listening TCP sockets on `port`.
std::vector<std::string> ListeningAddresses(int port) {
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  // Skips the line of column titles.
  std::getline(in, line);
  std::vector<std::string> out;
  char want_port[8];
  // The table writes ports as four upper-case hex digits: 11111 is 2B67.
  std::snprintf(want_port, sizeof(want_port), "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    // State 0A is LISTEN, which leaves out the connections made to the port. "0100007F:2B67"
    // splits at the colon into address and port.
    if (state == "0A" && local.substr(local.find(':') + 1) == want_port) out.push_back(local.substr(0, local.find(':')));
  }
  return out;
}

TEST(DebugServerTest, DebugModeServesProfilingOnLoopbackOnly) {
  int port = FreeTcpPort();
  ServiceProcess p(ServiceProcess::Env{{"VESK_PHOTOS_MODE", "debug"}, {"APP_PPROF_PORT", std::to_string(port)}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();

  auto gc = SendTcp(port, {"GET", "/gc", {}, {}});
  EXPECT_EQ(gc.status, 200) << gc.error;
  EXPECT_TRUE(gc.body.empty());
  auto cmdline = SendTcp(port, {"GET", "/debug/pprof/cmdline", {}, {}});
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("vesk-photos"), std::string::npos);
  auto heap = SendTcp(port, {"GET", "/debug/pprof/heap", {}, {}});
  EXPECT_EQ(heap.status, 200);
  EXPECT_NE(heap.body.find("<malloc"), std::string::npos);
  auto profile = SendTcp(port, {"GET", "/debug/pprof/profile?seconds=1", {}, {}});
  EXPECT_EQ(profile.status, 200);
  EXPECT_FALSE(profile.body.empty());

  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});
}

// The mode differs from the working one only in letter case, and the port is valid, so the mode
// text alone must keep the server from starting.
TEST(DebugServerTest, OnlyTheExactModeTextStartsIt) {
  int port = FreeTcpPort();
  ServiceProcess p(ServiceProcess::Env{{"VESK_PHOTOS_MODE", "DEBUG"}, {"APP_PPROF_PORT", std::to_string(port)}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_TRUE(ListeningAddresses(port).empty());
}

TEST(DebugServerTest, NegativePortRunsNoServer) {
  ServiceProcess p(ServiceProcess::Env{{"VESK_PHOTOS_MODE", "debug"}, {"APP_PPROF_PORT", "-1"}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  // There is no port to derive from -1, so a fixed one is looked up.
  EXPECT_TRUE(ListeningAddresses(11111).empty());
}

}  // namespace
}  // namespace itest
