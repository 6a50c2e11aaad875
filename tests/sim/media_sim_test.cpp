// The media-service simulator on its own: what it answers for bodies the
// client never sends, reloads, and configurations it refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/http_conn.h"
#include "support/media_sim.h"

namespace simtest {
namespace {

using nlohmann::json;
using testproc::MediaSim;

// The reply to one POST of `body`; null when no whole answer came.
json Post(const std::string& body) {
  // A new connection for each call, so nothing carries over from one request to the next. A body
  // that is not JSON comes back as a discarded value, not as an exception.
  testproc::HttpConn conn(MediaSim::kSocket);
  auto r = conn.Request("POST", "/api/v1/media", {{"Content-Type", "application/json"}}, body);
  if (!r) return nullptr;
  return json::parse(r->body, nullptr, false);
}

TEST(MediaSimTest, BadBodiesAndUnknownMethodsFailWithInvalidParameter) {
  MediaSim sim;
  sim.Start();
  // The faults range from text that is not JSON, through JSON that is not an object and an unknown
  // method, to a parameter of the wrong type. All share one errno.
  for (const char* body : {"not json", "[1]", R"({"req":"media.nothing","reqid":"a"})",
                           R"({"req":"media.cpuSetting","reqid":"a","allowDecoding":"yes"})",
                           R"({"req":"media.resetQuality","reqid":"a","playLink":"/hls/pl1/index.m3u8"})"}) {
    SCOPED_TRACE(body);
    const json r = Post(body);
    EXPECT_EQ(r["result"], "fail");
    EXPECT_EQ(r["errno"], 8192);
  }
  // A well-formed request for a file that does not exist has a different errno, and its reqid is
  // echoed.
  const json gone = Post(R"({"req":"media.getPlayLink","reqid":"b","file":"/vol1/none.mp4"})");
  EXPECT_EQ(gone["errno"], 4100);
  EXPECT_EQ(gone["reqid"], "b");
  const auto logged = sim.Requests();
  // Five bodies from the loop and the one after it: a body that cannot be parsed is logged too.
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[0]["body"], "not json") << "bodies are logged exactly as they came";
}

TEST(MediaSimTest, ReloadReplacesFaultsAndKeepsTheSettings) {
  MediaSim sim;
  sim.Start();
  // Changes a setting by a call before the reload, to be read back after it.
  ASSERT_EQ(Post(R"({"req":"media.cpuSetting","reqid":"a","allowDecoding":false})")["result"], "succ");
  sim.Reload(MediaSim::Config("faults:\n  - {req: media.gpuInfo, action: fail, errno: 7, errmsg: down, times: 1}\n"));
  EXPECT_EQ(Post(R"({"req":"media.gpuInfo","reqid":"g"})")["errno"], 7);
  EXPECT_EQ(Post(R"({"req":"media.gpuInfo","reqid":"g"})")["result"], "succ") << "the fault was for one use";
  EXPECT_EQ(Post(R"({"req":"media.cpuInfo","reqid":"c"})")["cpu"]["allowDecoding"], false)
      << "a reload keeps what calls changed";

  // This configuration must be refused. Waiting for the message on stderr makes sure the signal
  // has been handled before the next request, which then shows that the simulator still serves.
  sim.WriteConfig("faults: [{req: media.query, action: explode}]\n");
  sim.Process().Signal(SIGHUP);
  EXPECT_TRUE(sim.Process().WaitForStderr("unknown action \"explode\""));
  EXPECT_EQ(Post(R"({"req":"media.gpuInfo","reqid":"g"})")["result"], "succ");
}

TEST(MediaSimTest, RefusesConfigurationsItCannotHonour) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"sockett: /run/x.sock\n", "unknown key \"sockett\""},
      {"socket: relative.sock\n", "must be an absolute path"},
      {"faults: [{req: media.query, action: delay}]\n", "delay needs a positive delay_ms"},
      {"faults: [{action: close}]\n", "missing \"req\""},
      {"gpus: [{model: x}]\n", "missing \"sequence\""},
  };
  // The message is checked too, so a configuration refused for some other reason does not pass.
  for (const Case& c : cases) EXPECT_TRUE(MediaSim(c.yaml).RefusesConfig(c.error));
}

}  // namespace
}  // namespace simtest
