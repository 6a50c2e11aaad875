// The media-service client against the simulated media service on its
// socket: the bodies each call sends, the errors of failed replies, the
// frame extraction's polling, and what bad answers give.
#include "core/util/mediasrv/mediasrv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/exif_media.h"
#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hublog/log.h"
#include "support/child_process.h"
#include "support/media_sim.h"
#include "support/temp_dir.h"

namespace mediasrv {
namespace {

using nlohmann::json;
using testproc::MediaSim;
namespace fs = std::filesystem;

// Gives each test fresh settings, a log in its own directory and an initialised client. The
// simulator is not started here, because its faults differ from test to test.
class MediaSrvTest : public ::testing::Test {
 protected:
  // The order matters: the log path has to be set after the settings are reset and before the
  // logger is initialised. The last call is the media client's own Init.
  void SetUp() override {
    hubconfig::ResetForTest();
    hublog::ResetForTest();
    hubconfig::SetForTest("infra.logger.path", dir_ / "log");
    hublog::Init();
    Init();
  }
  // The log is reset while its settings still exist, then the settings go.
  void TearDown() override {
    hublog::ResetForTest();
    hubconfig::ResetForTest();
  }
  // `extra` is added to the simulator's configuration, mostly as a "faults:" list. A test that
  // starts several simulators resets sim_ between them, since make_unique would otherwise build
  // the new one while the old one is still alive.
  void StartSim(const std::string& extra = "") {
    sim_ = std::make_unique<MediaSim>(MediaSim::Config(extra));
    ASSERT_NO_THROW(sim_->Start());
  }
  std::string ErrorLog() {
    // Lets pending log lines reach the file before it is read.
    hublog::WaitIdleForTest();
    return testproc::ReadFile(dir_ / "log/error.log");
  }
  // The one body the simulator logged (a failed check when there are more or none).
  std::string OnlyBody() {
    auto requests = sim_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? "" : requests.back().at("body").get<std::string>();
  }

  std::unique_ptr<MediaSim> sim_;
  testproc::TempDir dir_{"mediasrv-"};
  exiftest::MediaDir media_;
};

// `text` as a log line's quoted message holds it.
std::string Logged(const std::string& text) {
  // Puts a backslash before quotes and backslashes only: field "cpu" becomes field \"cpu\".
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The body with its 32-hex "reqid" replaced by "ID"; "" when it has none.
std::string WithoutReqid(const std::string& body) {
  static const std::regex kReqid("\"reqid\":\"[0-9a-f]{32}\"");
  std::smatch m;
  // The empty result matches no expected body, so a request without a well-formed id fails the
  // comparison.
  if (!std::regex_search(body, m, kReqid)) return "";
  return m.prefix().str() + "\"reqid\":\"ID\"" + m.suffix().str();
}

TEST(MediaSrvIds, AreFreshLowerHexWithoutDashes) {
  const std::string a = generateReqId(), b = generateReqId();
  // A version 4 UUID without its dashes: 12 digits, the version digit 4, 3 digits, a variant digit
  // from 8 to b, then 15 digits, 32 in all.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << a;
  EXPECT_NE(a, b);
}

TEST(MediaSrvErrors, TheTableGivesSharedValuesAndAnythingElseIsTranscodingFailure) {
  struct Case {
    int64_t errnum;
    int code;
    const char* message;
  };
  // Three kinds of rows. The small numbers are added to 68150000, so 4100 gives 68154100; the
  // large ones are their own code; the last three are not in the table and fall back to 4042,
  // among them 68157441, which lies between known numbers.
  const Case cases[] = {
      {4096, 68154096, "internal system error"},
      {4100, 68154100, "video file not found"},
      {8192, 68158192, "invalid parameter"},
      {68157440, 68157440, "corrupted media file"},
      {68157443, 68157443, "GPU is busy, fallback to original playback"},
      {68157447, 68157447, "audio transcoding failed"},
      {68157448, 68157448, "subtitle transcoding failed"},
      {68157449, 68157449, "failed to enable GPU"},
      {68157450, 68157450, "GPU transcoding failed, fallback to original playback"},
      {68157451, 68157451, "no GPU device found"},
      {68157454, 68157454, "tone mapping failed"},
      {68157456, 68157456, "CPU decoding is not allowed"},
      {68157457, 68157457, "GPU does not support the specified resolution"},
      {68157458, 68157458, "GPU is busy, cannot fallback to original playback"},
      {68157459, 68157459, "GPU transcoding failed, cannot fallback to original playback"},
      {68157462, 68157462, "cache path does not exist"},
      {68157463, 68157463, "insufficient cache space"},
      {1, 4042, "Transcoding failure"},
      {0, 4042, "Transcoding failure"},
      {68157441, 4042, "Transcoding failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    const hubmodel::Error e = ErrorOf(c.errnum);
    ASSERT_NE(e.Biz(), nullptr);
    EXPECT_EQ(e.Biz()->Code, c.code);
    EXPECT_EQ(e.Biz()->Message, c.message);
    // Identity is checked for the table's errors only; the fallback is compared just by code and
    // message.
    if (c.code != 4042) {
      EXPECT_TRUE(ErrorOf(c.errnum).Is(e)) << "the same errno gives the same error value";
    }
  }
}

TEST_F(MediaSrvTest, FailedRepliesGiveTheErrorOfTheirErrnoAndAreLogged) {
  struct Case {
    int64_t errnum;
    int code;
    const char* message;
  };
  const Case cases[] = {{4100, 68154100, "video file not found"},
                        {68157456, 68157456, "CPU decoding is not allowed"},
                        {1, 4042, "Transcoding failure"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    // For 4100 the simulator answers with the message "broken 4100". The client's error must carry
    // the table's message instead, while the simulator's text shows up only in the log.
    StartSim("faults:\n  - {req: media.query, action: fail, errno: " + std::to_string(c.errnum) +
             ", errmsg: \"broken " + std::to_string(c.errnum) + "\"}\n");
    auto r = GetVideoInfo("/vol1/none.mp4");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().Biz(), nullptr) << r.error().Text();
    EXPECT_EQ(r.error().Biz()->Code, c.code);
    EXPECT_EQ(r.error().Biz()->Message, c.message);
    // The log keeps growing over the rounds, so the number in the text tells this round's line
    // from earlier ones. The missing space in "infoerror" is part of the logged text and has to
    // match.
    EXPECT_NE(ErrorLog().find("get video infoerror code: " + std::to_string(c.errnum) + " msg:broken " +
                              std::to_string(c.errnum) + " "),
              std::string::npos)
        << ErrorLog();
    sim_.reset();
  }
}

TEST_F(MediaSrvTest, SettingsFailuresAreReturnedWithoutTheirLogLine) {
  // Both faults use the message "nope", so the single search at the end covers both calls.
  StartSim("faults:\n  - {req: media.gpuSetting, action: fail, errno: 68157449, errmsg: nope}\n"
           "  - {req: media.cpuSetting, action: fail, errno: 4096, errmsg: nope}\n");
  auto gpu = SetGpu(true, 3);
  ASSERT_FALSE(gpu);
  EXPECT_TRUE(gpu.error().Is(ErrorOf(68157449)));
  auto cpu = SetCpuInfo(false);
  ASSERT_FALSE(cpu);
  EXPECT_TRUE(cpu.error().Is(ErrorOf(4096)));
  EXPECT_EQ(ErrorLog().find("nope"), std::string::npos) << ErrorLog();
}

// Bodies are compared as text, so a changed key order fails here even when the JSON means the
// same.
TEST_F(MediaSrvTest, BodiesAreSentWithTheirKeysInOrder) {
  StartSim();
  struct Case {
    std::function<void()> call;
    std::string body;  // with "reqid" "ID"
  };
  // Sets more than the client passes on. The expected body below keeps the resolution, bitrate,
  // video encoder and audio index, but has subtitleIndex -1, keyFrameInterval 0, false for
  // forcedSDR and isDirectLink, and an empty directLinkInfo. The distinct values here make it
  // visible if one of those starts to be sent.
  req::GetPlayLinkReq asked;
  asked.Resolution = "720p";
  asked.Bitrate = 1500000;
  asked.VideoEncoder = "h264";
  asked.AudioIndex = 1;
  asked.SubtitleIndex = 2;
  asked.ForcedSDR = true;
  asked.KeyFrameInterval = 5;
  asked.IsDirectLink = true;
  asked.DirectLinkInfo = {"Range: x", 10, 20};
  // Channels and audio encoder do get through: 2 and "aac" here, against -1 and "" when they are
  // not set.
  req::GetPlayLinkReq stereo = asked;
  stereo.Channels = 2;
  stereo.AudioEncoder = "aac";
  const std::string play = R"("file":"/vol1/a.mp4","startTimestamp":0,"quality":{"resolution":"720p","bitrate":1500000},)"
                           R"("videoEncoder":"h264","forcedSDR":false,"audioIndex":1,"audioEncoder":"%s","channels":%s,)"
                           R"("subtitleIndex":-1,"keyFrameInterval":0,"isDirectLink":false,)"
                           R"("directLinkInfo":{"header":"","fileSize":0,"rangeSize":0}})";
  // `play` serves as the printf format, so its two %s are filled in order and any other percent
  // sign added to it would need doubling. The channel count comes as text but lands unquoted, as a
  // JSON number.
  auto playBody = [&](const char* encoder, const char* channels) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, play.c_str(), encoder, channels);
    return std::string(R"({"req":"media.getPlayLink","reqid":"ID",)") + buf;
  };
  // Some bodies depend on the arguments or add to them: sequence 0 is left out while 3 is sent
  // even when disabling, and resetQuality carries a clearCache the caller does not pass.
  std::vector<Case> cases = {
      {[] { (void)SetGpu(true, 0); }, R"({"req":"media.gpuSetting","reqid":"ID","enable":true})"},
      {[] { (void)SetGpu(false, 3); }, R"({"req":"media.gpuSetting","reqid":"ID","sequence":3,"enable":false})"},
      {[] { (void)SetCpuInfo(true); }, R"({"req":"media.cpuSetting","reqid":"ID","allowDecoding":true})"},
      {[] { (void)GetGpuInfo(); }, R"({"req":"media.gpuInfo","reqid":"ID"})"},
      {[] { (void)GetCpuInfo(); }, R"({"req":"media.cpuInfo","reqid":"ID"})"},
      {[] { (void)GetVideoInfo("/vol1/a.mp4"); },
       R"({"req":"media.query","detectKeyFrameInterval":false,"reqid":"ID","file":"/vol1/a.mp4"})"},
      {[&] { (void)GetPlayLink("/vol1/a.mp4", asked); }, playBody("", "-1")},
      {[&] { (void)GetPlayLink("/vol1/a.mp4", stereo); }, playBody("aac", "2")},
      {[] { (void)ResetQuality("/hls/x", "480p", 800, 12); },
       R"({"req":"media.resetQuality","reqid":"ID","playLink":"/hls/x","startTimestamp":12,)"
       R"("quality":{"resolution":"480p","bitrate":800},"clearCache":true})"},
      {[] { (void)QuitDecode("/hls/x"); }, R"({"req":"media.quit","reqid":"ID","playLink":"/hls/x"})"},
  };
  // The simulator's request list grows over the whole loop. Each call must add exactly one entry,
  // which makes the last entry the one to compare.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    c.call();
    auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), seen + 1);
    seen = requests.size();
    EXPECT_EQ(requests.back().at("method"), "POST");
    EXPECT_EQ(requests.back().at("target"), "/api/v1/media");
    EXPECT_EQ(WithoutReqid(requests.back().at("body")), c.body);
  }
}

// Empty texts drop their keys, but timestamp is written even at 0.
TEST_F(MediaSrvTest, RecordKeysLeftOutWhenEmpty) {
  MediaRecordReq r;
  r.Req = "media.record";
  r.Reqid = "i";
  r.PlayLink = "/p";
  EXPECT_EQ(Encode(r), R"({"req":"media.record","reqid":"i","playLink":"/p","timestamp":0})");
  r.PlayThumb = "t";
  r.Timestamp = 4;
  r.NewUrl = "u";
  r.Header = "h";
  EXPECT_EQ(Encode(r),
            R"({"req":"media.record","reqid":"i","playLink":"/p","playThumb":"t","timestamp":4,"newUrl":"u","header":"h"})");
}

// The only test of this program that sends heartbeats: the counter starts
// with the process.
TEST_F(MediaSrvTest, HeartbeatsCountAcrossPlayLinks) {
  StartSim();
  const std::string movie = media_.Movie("beat.mp4");
  ASSERT_FALSE(movie.empty());
  auto a = GetPlayLink(movie, {});
  auto b = GetPlayLink(movie, {});
  ASSERT_TRUE(a && b);
  // The beats alternate between two links, yet the stamps checked below are 1, 2, 3: one counter
  // serves them all. A counter for each link would give 1, 1, 2.
  EXPECT_TRUE(Heartbeat(a->PlayLink));
  EXPECT_TRUE(Heartbeat(b->PlayLink));
  EXPECT_TRUE(Heartbeat(a->PlayLink));
  std::vector<int64_t> stamps;
  // The list also holds the two play link requests, so only the record bodies are picked.
  for (const json& body : sim_->Bodies()) {
    if (body["req"] == "media.record") stamps.push_back(body["timestamp"]);
  }
  EXPECT_EQ(stamps, (std::vector<int64_t>{1, 2, 3}));

  // Sent after the stamps were collected, so this failing beat does not disturb them.
  auto gone = Heartbeat("/hls/unknown/index.m3u8");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorOf(8192)));
  EXPECT_NE(ErrorLog().find("Heartbeat error code: 8192 msg:unknown play link"), std::string::npos) << ErrorLog();
}

TEST_F(MediaSrvTest, ProbesMoviesWithTheirStreams) {
  StartSim();
  // The same streams are expected from both containers; only the reported format follows the file
  // name.
  for (const char* name : {"probe.mp4", "probe.mov"}) {
    SCOPED_TRACE(name);
    const std::string movie = media_.Movie(name);
    ASSERT_FALSE(movie.empty());
    auto r = GetVideoInfo(movie);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Result, "succ");
    EXPECT_EQ(r->ContainerFormat, std::string(name).ends_with(".mov") ? "mov" : "mp4");
    ASSERT_EQ(r->StreamInfo.Video.size(), 1u);
    EXPECT_EQ(r->StreamInfo.Video[0].CodecName, "h264");
    EXPECT_EQ(r->StreamInfo.Video[0].Width, 160);
    EXPECT_EQ(r->StreamInfo.Video[0].Height, 120);
    ASSERT_EQ(r->StreamInfo.Audio.size(), 1u);
    EXPECT_EQ(r->StreamInfo.Audio[0].CodecName, "aac");
    EXPECT_EQ(r->StreamInfo.Audio[0].Channels, 2);
    EXPECT_EQ(r->StreamInfo.Audio[0].SampleRate, 48000);
    EXPECT_EQ(r->StreamInfo.Audio[0].Language, "eng");
    ASSERT_EQ(r->StreamInfo.Subtitle.size(), 1u);
    EXPECT_EQ(r->StreamInfo.Subtitle[0].CodecName, "mov_text");
    EXPECT_EQ(r->StreamInfo.Subtitle[0].Language, "fra");
    EXPECT_FALSE(r->StreamInfo.Subtitle[0].IsBitmap);
    // The 160x120 picture gives "120p" as the first quality, named after its height.
    ASSERT_FALSE(r->Quality.empty());
    EXPECT_EQ(r->Quality[0].Resolution, "120p");
  }
  // The service's number for a missing file has to arrive as the shared error value.
  auto missing = GetVideoInfo(media_.File("nothing.mp4"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorOf(4100)));
}

TEST_F(MediaSrvTest, GpuAndCpuSettingsRoundTrip) {
  StartSim();
  ASSERT_TRUE(SetGpu(true, 3));
  auto gpu = GetGpuInfo();
  ASSERT_TRUE(gpu) << gpu.error().Text();
  EXPECT_TRUE(gpu->Enable);
  EXPECT_EQ(gpu->SelectedSequence, 3);
  ASSERT_EQ(gpu->Gpu.size(), 2u);
  // A card's sequence is not its index: the second entry has sequence 3.
  EXPECT_EQ(gpu->Gpu[1].Sequence, 3);
  EXPECT_EQ(gpu->Gpu[1].Model, "Sim GPU 3");
  // Neither of the two cards has sequence 7, so the request is refused with the error for no GPU
  // found.
  auto absent = SetGpu(true, 7);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(ErrorOf(68157451)));

  // Switched off and on again, so an answer stuck at either value fails one of the checks.
  ASSERT_TRUE(SetCpuInfo(false));
  auto cpu = GetCpuInfo();
  ASSERT_TRUE(cpu) << cpu.error().Text();
  EXPECT_FALSE(cpu->Cpu.AllowDecoding);
  ASSERT_TRUE(SetCpuInfo(true));
  EXPECT_TRUE(GetCpuInfo()->Cpu.AllowDecoding);
}

TEST_F(MediaSrvTest, BadAnswersGiveTheTransportOrDecodingErrorLogged) {
  struct Case {
    std::string fault;
    std::string error;  // part of the error text; "" for success
  };
  // The first two rows show that the HTTP status does not decide the outcome: a 500 or 404 with a
  // decodable body succeeds, even with text after the JSON value. The others fail on the body, by
  // syntax, by a field's type or by nesting 100 levels deep, except the last, where the connection
  // closes and the error names the request.
  const std::vector<Case> cases = {
      {"action: status, status: 500, body: '{\"result\":\"succ\",\"cpu\":{\"allowDecoding\":true}}'", ""},
      {"action: status, status: 404, body: '{\"result\":\"succ\"} trailing'", ""},
      {"action: garbage", "json: "},
      {"action: status, status: 200, body: '{\"result\":\"su'", "json: "},
      {"action: status, status: 200, body: '{\"result\":1}'", "field \"result\": expected a text"},
      {"action: status, status: 200, body: '{\"result\":\"succ\",\"cpu\":[]}'", "field \"cpu\": expected an object"},
      {"action: status, status: 200, body: '" + std::string(100, '[') + std::string(100, ']') + "'", "nesting deeper"},
      {"action: status, status: 200, body: ''", "json: "},
      {"action: close", "POST http://unix/api/v1/media"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    StartSim("faults:\n  - {req: media.cpuInfo, " + c.fault + "}\n");
    auto r = GetCpuInfo();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      // Errors of transport and decoding carry no business code; those come only from a reply that
      // says it failed.
      EXPECT_EQ(r.error().Biz(), nullptr);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      // Error texts such as field "result" contain quotes, which the log escapes, hence Logged
      // around the expected line.
      EXPECT_NE(ErrorLog().find(Logged("get cpu info error : " + r.error().Text())), std::string::npos) << ErrorLog();
    }
    sim_.reset();
  }
  // The loop's last reset removed the simulator, so these two calls find no service and must
  // return and log the transport error.
  auto down = GetGpuInfo();
  ASSERT_FALSE(down);
  EXPECT_NE(ErrorLog().find(Logged("get gpu info error : " + down.error().Text())), std::string::npos) << ErrorLog();
  auto quit = QuitDecode("/hls/pl9/index.m3u8");
  ASSERT_FALSE(quit);
  EXPECT_NE(ErrorLog().find(Logged("QuitDecode :/hls/pl9/index.m3u8 error : " + quit.error().Text())),
            std::string::npos);
}

// Adds what the extraction tests share: a standard request, a count of the frames written, and a
// check that polling repeats the same request.
class FrameExtractionTest : public MediaSrvTest {
 protected:
  // Clears the shortened periods a test has set, so they do not carry over to the next one.
  void TearDown() override {
    exiftest::SetPeriods("");
    MediaSrvTest::TearDown();
  }
  // From 0 to 1500 in steps of 500, both ends included, gives frames at 0, 500, 1000 and 1500: the
  // four files the tests count.
  ExtractFrameListRequest Request(const std::string& movie, const std::string& out) {
    ExtractFrameListRequest r;
    r.File = movie;
    r.BeginTime = 0;
    r.Interval = 500;
    r.EndTime = 1500;
    r.Output = out;
    return r;
  }
  size_t Frames(const std::string& out) {
    size_t n = 0;
    // Adds 1 for each .jpg directly in the folder. The iterator throws if the folder does not
    // exist, so this suits successful extractions only.
    for (const auto& e : fs::directory_iterator(out)) n += e.path().extension() == ".jpg";
    return n;
  }
  // Every logged body is the first one, byte for byte.
  void ExpectIdenticalPosts(size_t at_least) {
    // Equal bodies mean that the request id is kept through the polling too, not made anew for
    // each post. The last check makes sure there is an id at all, since bodies without one would
    // also be equal.
    auto requests = sim_->Requests();
    ASSERT_GE(requests.size(), at_least);
    for (const json& r : requests) EXPECT_EQ(r["body"], requests[0]["body"]);
    EXPECT_NE(WithoutReqid(requests[0]["body"]), "");
  }
};

TEST_F(FrameExtractionTest, AFirstSuccIsPostedOnceMoreAndTheFramesAreThere) {
  exiftest::SetPeriods("mediasrv-extract-poll=20ms");
  // The very first answer is already a success, yet the client posts once more before it returns,
  // which makes exactly two requests.
  StartSim("extract_at_once: true\n");
  const std::string movie = media_.Movie("frames.mp4"), out = dir_ / "frames";
  ASSERT_FALSE(movie.empty());
  ASSERT_TRUE(ExtractFrameList(Request(movie, out)));
  ExpectIdenticalPosts(2);
  EXPECT_EQ(sim_->Requests().size(), 2u);
  // The paths are pasted in as they are, so this holds only for paths that need no JSON escaping.
  EXPECT_EQ(WithoutReqid(sim_->Requests()[0]["body"]),
            R"({"req":"media.extractFrameList","reqid":"ID","file":")" + movie +
                R"(","beginTime":0,"interval":500,"endTime":1500,"output":")" + out + R"("})");
  EXPECT_EQ(Frames(out), 4u);
}

TEST_F(FrameExtractionTest, PollsUntilTheWorkIsDone) {
  exiftest::SetPeriods("mediasrv-extract-poll=10ms");
  StartSim();
  const std::string movie = media_.Movie("poll.mp4"), out = dir_ / "poll";
  ASSERT_FALSE(movie.empty());
  ASSERT_TRUE(ExtractFrameList(Request(movie, out)));
  // Only a lower bound, since the number of polls depends on how long the work takes.
  ExpectIdenticalPosts(2);
  EXPECT_EQ(Frames(out), 4u);
}

TEST_F(FrameExtractionTest, FailNeverFinishingAndTransportErrors) {
  // With a poll every 10 ms and a limit of 200 ms, the request that never finishes ends quickly
  // but still leaves room for several posts.
  exiftest::SetPeriods("mediasrv-extract-poll=10ms,mediasrv-extract-limit=200ms");
  struct Case {
    std::string fault;
    int code;            // of a business error; 0: a plain error
    std::string text;
  };
  // Unlike the other calls, a failed extraction does not translate its errno: 4100 gives the plain
  // text "fail". Only running into the limit yields a business error, 504 with "timeout".
  const std::vector<Case> cases = {
      {"{req: media.extractFrameList, action: fail, errno: 4100, errmsg: gone}", 0, "fail"},
      {"{req: media.extractFrameList, action: fail, errno: 4100, errmsg: gone, times: 0}", 0, "fail"},
      {"{req: media.extractFrameList, action: never_finish}", 504, "timeout"},
      {"{req: media.extractFrameList, action: garbage}", 0, "json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    StartSim("faults:\n  - " + c.fault + "\n");
    auto r = ExtractFrameList(Request("/vol1/x.mp4", dir_ / "none"));
    ASSERT_FALSE(r);
    if (c.code != 0) {
      ASSERT_NE(r.error().Biz(), nullptr) << r.error().Text();
      EXPECT_EQ(r.error().Biz()->Code, c.code);
      EXPECT_EQ(r.error().Biz()->Message, c.text);
      // About 20 polls fit into the limit; asking for 3 leaves room for a slow machine.
      ExpectIdenticalPosts(3);
    } else {
      EXPECT_EQ(r.error().Biz(), nullptr);
      // Compares the start only, since a decoding error goes on with details after "json: ".
      EXPECT_EQ(r.error().Text().substr(0, c.text.size()), c.text);
      // A failure in the first answer must stop the polling, so no second post may follow.
      EXPECT_EQ(sim_->Requests().size(), 1u);
    }
    sim_.reset();
  }
  // A failure after the first answer ends the polling too.
  StartSim("faults:\n  - {req: media.extractFrameList, action: never_finish, times: 2}\n"
           "  - {req: media.extractFrameList, action: fail, errno: 1}\n");
  auto late = ExtractFrameList(Request("/vol1/x.mp4", dir_ / "none"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "fail");
  ExpectIdenticalPosts(3);
  // The first fault covers two posts, the second answers the third with a failure, and nothing may
  // be sent after that.
  EXPECT_EQ(sim_->Requests().size(), 3u);
}

TEST(MediaSrvReplies, DecodeWithZeroValuesForAbsentKeys) {
  // Covers three tolerances at once: absent keys keep their zero values, a null list reads as
  // empty, and the unknown key "extra" is skipped.
  auto r = DecodeReply<MediaQueryResp>(
      R"({"containerFormat":"mp4","streamInfo":{"video":[{"width":64,"rotation":-90.5}],"audio":null},"extra":{"x":[1]}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ContainerFormat, "mp4");
  EXPECT_EQ(r->Result, "");
  ASSERT_EQ(r->StreamInfo.Video.size(), 1u);
  EXPECT_EQ(r->StreamInfo.Video[0].Width, 64);
  EXPECT_DOUBLE_EQ(r->StreamInfo.Video[0].Rotation, -90.5);
  EXPECT_TRUE(r->StreamInfo.Audio.empty());
  auto extraction = DecodeReply<ExtractFrameListResp>(R"({"result":"processing","percent":12.5})");
  ASSERT_TRUE(extraction);
  EXPECT_FLOAT_EQ(extraction->Percent, 12.5f);
  // A bare null counts as an object with no keys.
  auto null = DecodeReply<BaseResp>("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Result, "");
  // A wrong type is still an error, at the top level as well as inside: an object in place of the
  // video list, and a text in place of the bitrate number.
  for (const char* bad : {"[]", "1", R"({"streamInfo":{"video":{}}})", R"({"quality":[{"bitrate":"1"}]})"}) {
    EXPECT_FALSE(DecodeReply<MediaQueryResp>(bad)) << bad;
  }
}

}  // namespace
}  // namespace mediasrv
