// Video frames through FFmpeg: the argument lists, the disk cache, the
// permits, and what an input may make FFmpeg open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/common/errors.h"
#include "core/util/diskcache/diskcache.h"
#include "core/util/ffmpeg/ffmpeg.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "hubutils/fd/unique_fd.h"
#include "hubutils/permits/permits.h"
#include "media/media_fixture.h"

namespace mediatest {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The exact arguments expected for a first frame, in order, as the tests compare whole lists.
// FFmpeg applies an option to the input that follows it, so the whitelist has to stand before -i.
// The "file:" prefix keeps a path with a colon from being read as another protocol.
Args FirstFrame(const std::string& path) {
  return {"-protocol_whitelist", "file", "-i", "file:" + path, "-threads", "1", "-v", "quiet", "-vf",
          "select='eq(n,0)", "-vframes", "1", "-f", "image2pipe", "-"};
}
// With -ss ahead of -i, FFmpeg seeks in the input instead of decoding everything up to that time.
Args FrameAt(const std::string& seek, const std::string& path) {
  return {"-ss", seek, "-protocol_whitelist", "file", "-i", "file:" + path, "-an", "-threads", "1",
          "-v", "quiet", "-vframes", "1", "-f", "image2pipe", "-"};
}

// The size test comes first, so that short or empty output is not indexed.
bool IsJpeg(const std::string& bytes) { return bytes.size() > 2 && bytes[0] == '\xFF' && bytes[1] == '\xD8'; }

class FrameTest : public MediaTest {
 protected:
  exiftest::MediaDir media_;
};

TEST_F(FrameTest, SeekTimeFollowsTheDuration) {
  StartPlatform();
  struct Case {
    std::string name;
    int seconds;
    std::string seek;  // "" for the first frame
  };
  // The first row past 20 seconds is the one of 25; a clip of exactly 20 still gives its first
  // frame.
  const std::vector<Case> cases = {
      {"short.mp4", 5, ""}, {"twenty.mp4", 20, ""}, {"longer.mov", 25, "00:00:20"}, {"film.mov", 7200, "00:01:15"}};
  for (const Case& c : cases) ASSERT_FALSE(media_.Video(c.name, c.seconds).empty()) << c.name;
  // The media are made by the real FFmpeg, before the stand-in is on PATH.
  FfmpegStandIn ffmpeg(media_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = media_.File(c.name);
    // Takes everything after the first dot, so a case name may contain just one.
    const std::string type = c.name.substr(c.name.find('.') + 1);
    auto r = image::generateThumbWithMinBorderSize(src, Dst(c.name), type, 32);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->OriginalWidth, 64) << "the figures are the frame's";
    // The 64 pixel wide frame is scaled down to the 32 asked for, while the result keeps reporting
    // the size before scaling.
    EXPECT_EQ(Probe(Dst(c.name)).width, 32);
    ASSERT_FALSE(ffmpeg.Runs().empty());
    EXPECT_EQ(ffmpeg.Runs().back(), c.seek.empty() ? FirstFrame(src) : FrameAt(c.seek, src));
  }
  EXPECT_EQ(ffmpeg.Runs().size(), cases.size());
}

TEST_F(FrameTest, AnUnchangedVideoIsFramedOnce) {
  std::string src = media_.Video("clip.mp4", 5);
  FfmpegStandIn ffmpeg(media_);
  // This call fills the cache; the next one must return the same bytes without a second run.
  auto first = ffmpeg::GetScreenShotByTime(src, "");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(IsJpeg(*first));
  auto again = ffmpeg::GetScreenShotByTime(src, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(ffmpeg.Runs().size(), 1u);

  // Another seek is another frame.
  ASSERT_TRUE(ffmpeg::GetScreenShotByTime(src, "00:00:02"));
  EXPECT_EQ(ffmpeg.Runs().size(), 2u);

  // A new modification time is a new key.
  struct utimbuf times {1700000000, 1700000000};
  // Changes the time and not the content, so the new run is due to the key alone.
  ASSERT_EQ(::utime(src.c_str(), &times), 0);
  ASSERT_TRUE(ffmpeg::GetScreenShotByTime(src, ""));
  EXPECT_EQ(ffmpeg.Runs().size(), 3u);
}

TEST_F(FrameTest, AMissingVideoRunsFfmpegEveryTime) {
  FfmpegStandIn ffmpeg(media_);
  const std::string missing = std::string(kMedia) + "/gone.mp4";
  for (int i = 0; i < 2; ++i) {
    auto r = ffmpeg::GetScreenShotByTime(missing, "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("exit status"), std::string::npos) << r.error().Text();
  }
  // A failure is not remembered, so a video that appears later can still be framed.
  EXPECT_EQ(ffmpeg.Runs().size(), 2u);
}

TEST_F(FrameTest, EmptyOutputIsNoFrameAndIsNeverCached) {
  std::string src = media_.Video("clip.mp4", 5);
  // Repeats the key format of the code under test: path hash, seek text, modification time. If
  // that format changes, this line must follow, or the lookup below would miss under any
  // circumstances and prove nothing.
  const std::string key = fileutil::GetFilePathHash(src) + "-00:00:20-" + std::to_string(fileutil::GetFileModTime(src));
  {
    FfmpegStandIn ffmpeg(media_, "empty");
    auto r = ffmpeg::GetScreenShotByTime(src, "00:00:20");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ffmpeg wrote no frame");
    // The outer result says whether the cache could be read, the inner one whether it held an
    // entry.
    auto cached = diskcache::Get(key);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(*cached) << "an empty frame was stored";
  }
  // An empty entry (as an older build stored it) is a miss.
  ASSERT_TRUE(diskcache::Set(key, ""));
  exiftest::MediaDir other;
  FfmpegStandIn ffmpeg(other);
  // Had the empty entry counted as a hit, this would succeed without a run.
  auto r = ffmpeg::GetScreenShotByTime(src, "00:00:20");
  EXPECT_FALSE(r) << "5 s of video has no frame at 20 s";
  EXPECT_EQ(ffmpeg.Runs().size(), 1u);
  // A time inside the clip works, so the failure above came from the seek and not from the file.
  ASSERT_TRUE(ffmpeg::GetScreenShotByTime(src, "00:00:01"));
}

TEST_F(FrameTest, APlaylistNamedLikeAVideoCannotReachTheNetwork) {
  hubutils::fd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.Valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  socklen_t len = sizeof addr;
  // The bind asked for port 0, so the port chosen by the system is read back here for the URL.
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/segment.ts";

  const std::string src = std::string(kMedia) + "/trap.mp4";
  // FFmpeg recognises a playlist by its content whatever the file name says, and would fetch the
  // segment over HTTP if the protocol whitelist allowed it.
  exiftest::WriteBytes(src, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "\n#EXT-X-ENDLIST\n");
  auto r = ffmpeg::GetScreenShotByTime(src, "");
  EXPECT_FALSE(r);
  // A connection waits in the listen queue without an accept and makes the socket readable. The
  // call above has already returned, so a timeout of 0 is enough.
  pollfd p{listener.Get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "ffmpeg connected to " << url;
}

TEST_F(FrameTest, ProcessesAreBoundedByHalfTheProcessors) {
  std::string src = media_.Video("clip.mp4", 5);
  FfmpegStandIn ffmpeg(media_, "real", 0.3);
  // More than twice the permits, so some callers have to wait: 4 permits give 10 callers.
  const int callers = 2 * ffmpeg::PermitCount() + 2;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < callers; ++i) {
    // Distinct seek texts are distinct cache keys.
    calls.push_back(std::async(std::launch::async, [&, i] {
      // Caller 5 asks for 00:00:01.5 and caller 10 for 00:00:02.10. The remainder keeps each time
      // inside the 5 second clip, and the number after the dot makes each text unique.
      return static_cast<bool>(ffmpeg::GetScreenShotByTime(src, "00:00:0" + std::to_string(i % 4) + "." + std::to_string(i)));
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(static_cast<int>(ffmpeg.Runs().size()), callers);
  // Equality checks both sides: the limit is never passed, and it is reached, so the calls do run
  // in parallel.
  EXPECT_EQ(ffmpeg.MaxInFlight(), ffmpeg::PermitCount());
  // On a single processor the half rounds down to 0, and the maximum keeps one permit.
  EXPECT_EQ(ffmpeg::PermitCount(), std::max(1, hubutils::permits::AvailableProcessors() / 2));
}

}  // namespace
}  // namespace mediatest
