// The media service beside the real process: the client's start-up step
// needs no peer, and a play link the media service made streams through the
// service's forwarding, playlist and segments alike.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "core/exif_media.h"
#include "integration/http_client.h"
#include "integration/service_process.h"

namespace itest {
namespace {

using nlohmann::json;

// The link is made by talking to the media service directly, and everything after that goes
// through the service's public socket: first the playlist, then one segment named in it.
TEST(MediaStream, APlayLinkStreamsThroughTheService) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  // Open sockets do not show that this step is done, so its log line is awaited as well.
  ASSERT_TRUE(p.WaitForLog("exec init func: mediasrv.Init completed")) << p.ReadWorkFile("log/info.log");

  exiftest::MediaDir media;
  const std::string movie = media.Movie("clip.mov", 5);
  ASSERT_FALSE(movie.empty());
  // This goes to the simulated media service's own socket, so the service under test has no part
  // in making the link.
  auto made = Send(testproc::MediaSim::kSocket,
                   {"POST", "/api/v1/media", {"Content-Type: application/json"},
                    json{{"req", "media.getPlayLink"}, {"reqid", "r1"}, {"file", movie}, {"channels", 2}}.dump()});
  ASSERT_EQ(made.status, 200) << made.error;
  const json link = json::parse(made.body);
  ASSERT_EQ(link["result"], "succ") << made.body;
  const std::string prefix = "/p/api/v1/video/decode/stream";
  const std::string token = std::string("accessToken: ") + testproc::BusSim::kAliceToken;

  auto playlist = Send(kPublicSock, {"GET", prefix + link["playLink"].get<std::string>(), {token}, ""});
  ASSERT_EQ(playlist.status, 200) << playlist.body << playlist.error;
  // With start position 0, rfind can match at the very beginning alone, which makes this a
  // starts-with check.
  ASSERT_EQ(playlist.body.rfind("#EXTM3U", 0), 0u) << playlist.body;
  std::smatch segment;
  ASSERT_TRUE(std::regex_search(playlist.body, segment, std::regex("seg[0-9]+\\.ts"))) << playlist.body;

  // The playlist's segment names are taken as relative to it, so the link is cut at its last
  // slash: "/a/b/list.m3u8" gives "/a/b", and "seg0.ts" is then asked for as "/a/b/seg0.ts".
  const std::string base = link["playLink"].get<std::string>().substr(0, link["playLink"].get<std::string>().rfind('/'));
  auto ts = Send(kPublicSock, {"GET", prefix + base + "/" + segment.str(), {token}, ""});
  ASSERT_EQ(ts.status, 200) << ts.error;
  // A transport stream packet is 188 bytes, so the body must hold more than one.
  ASSERT_GT(ts.body.size(), 188u);
  EXPECT_EQ(ts.body[0], 0x47) << "an MPEG transport stream starts with its sync byte";

  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitExit().has_value());
}

TEST(MediaStream, TheServiceStartsWithoutAMediaService) {
  // The trailing std::nullopt stands where the media service's configuration would go; the
  // arguments before it are spelled out to reach that position.
  ServiceProcess p({}, testproc::BusSim::Config(), testproc::AiSim::Config(), testproc::GeoSim::Config(),
                   testproc::ShareLinkSim::Config(testproc::BusSim::kMachineId), std::nullopt);
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_TRUE(p.WaitForLog("exec init func: mediasrv.Init completed")) << p.ReadWorkFile("log/info.log");
}

}  // namespace
}  // namespace itest
