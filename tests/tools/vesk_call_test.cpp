// vesk-call run as the user runs it, beside the simulated AI manager, bus,
// share-link service, media service, file monitor and a recording geocoding
// server: one JSON line per operation, business and transport errors, the
// line mode, the file-monitor stream, usage errors, and the scratch working
// directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "support/ai_sim.h"
#include "support/bus_sim.h"
#include "support/child_process.h"
#include "support/fmonitor_sim.h"
#include "support/media_sim.h"
#include "support/recording_server.h"
#include "support/sharelink_sim.h"
#include "support/temp_dir.h"
#include "hubutils/process/child.h"

namespace {

using nlohmann::json;
using testproc::AiSim;
using testproc::BusSim;
using testproc::ChildProcess;

// What one finished vesk-call left behind. Lines() parses each stdout line as JSON and throws on
// one that is not, so stray text on the result stream fails the test that reads it.
struct Ran {
  testproc::ExitStatus status;
  std::string out, err;
  std::vector<json> Lines() const {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

// Runs the real binary against simulators. A test starts the services it needs, adjusts env_, then
// uses Call(), which waits for the process and returns its status and output. googletest makes a
// new fixture object for each test, so changes to env_ do not carry over to the next one.
class VeskCallTest : public ::testing::Test {
 protected:
  // Runs vesk-call with `args` (and `input` on stdin) until it ends.
  Ran Call(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    // The working directory is known only once the child object exists, so the directory variables
    // are filled in afterwards. All of it, including creating the directory, has to happen before
    // Start().
    ChildProcess p(testproc::BuildDir() + "/vesk-call", std::move(args), env_);
    tmp_ = p.WorkDir() + "/tmp";
    std::filesystem::create_directory(tmp_);
    p.SetEnvDefault("TMPDIR", tmp_);
    p.SetEnvDefault("HOME", p.WorkDir());
    // No input and empty input are different: nullopt leaves stdin as the child object sets it up,
    // while "" gives it an empty input.
    if (input) p.SetStdin(*input);
    p.Start();
    auto status = p.WaitExit(std::chrono::seconds(60));
    // Call() returns a value, so the ASSERT macros, which return nothing, cannot be used here. The
    // failure is recorded and a default status is returned in its place.
    if (!status) ADD_FAILURE() << "vesk-call did not end";
    Ran r{status.value_or(testproc::ExitStatus{}), p.Stdout(), p.Stderr()};
    // Checked after every run, failed ones included. The child's TMPDIR is this directory and it
    // started empty, so anything found was left by the run.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "the scratch directory stays behind";
    return r;
  }

  // The keys and the salt are taken from the simulators' own constants, so both sides sign alike
  // and the checks for a sign of "ok" can hold. A test's changes must come before Call(), which
  // passes this map on when it creates the child.
  ChildProcess::Env env_{
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"PROFILES_ACTIVE", "test"},
      {"INFRA_VESK__RPC_APPKEY", BusSim::kAppKey},
      {"INFRA_WEB_BACKEND__SALT", AiSim::kSalt},
      {"APP_PLATFORM_SIGN__KEY", AiSim::kApiKey},
  };
  // Directory given as TMPDIR to the most recent Call(); each call replaces it.
  std::string tmp_;
};

// Five separate processes talk to one simulator, which keeps its state between them: the volume 2
// set by the first is what the second reads back. The simulator's request list therefore has a
// known order, with index 3 the text embedding and index 4 the face detection.
TEST_F(VeskCallTest, AiManagerOperationsPrintTheirResultAndReachTheManager) {
  AiSim ai(AiSim::Config("installed_img_txt: clip-512\n"));
  ai.Start();
  Ran set = Call({"SetDataVol", "2"});
  EXPECT_EQ(set.status.code, 0) << set.err;
  EXPECT_EQ(set.out, "{\"result\":null}\n");
  Ran detail = Call({"GetSetting"});
  EXPECT_EQ(detail.out, "{\"result\":{\"dataVol\":2,\"gpuId\":\"\"}}\n") << detail.err;
  Ran gpus = Call({"GetGpus"});
  EXPECT_EQ(gpus.out, "{\"result\":{\"list\":[{\"id\":\"gpu0\",\"name\":\"Sim GPU 0\"},"
                      "{\"id\":\"gpu1\",\"name\":\"Sim GPU 1\"}]}}\n")
      << gpus.err;

  Ran vec = Call({"SrvCallTxt2Vec", "a cat on a mat"});
  ASSERT_EQ(vec.Lines().size(), 1u) << vec.out << vec.err;
  EXPECT_EQ(vec.Lines()[0]["result"]["embedding"].size(), 512u) << vec.out;

  // The 32-bit confidence goes out as written; the relative image path as
  // the caller's absolute one.
  Ran faces = Call({"SrvCallFaceDet", "pics/none.jpg", "2500", "0.65"});
  ASSERT_EQ(faces.Lines().size(), 1u) << faces.out << faces.err;
  const auto requests = ai.Requests();
  // One request per operation: a retry or an extra start-up request would change the count and
  // shift the indexes used below.
  ASSERT_EQ(requests.size(), 5u) << ai.Log();
  EXPECT_EQ(requests[0]["body"], R"({"vol":2})");
  EXPECT_EQ(requests[3]["body"], R"({"body":{"txt":"a cat on a mat"},"method":"inferTxt2Vec","srvName":"com.vesk.txt2vec"})");
  // The request wraps the service's arguments in an inner object, so the image lies at
  // body.body.image.
  const json body = json::parse(requests[4]["body"].get<std::string>());
  // The raw text is searched because the way the number is written is the point: a widened float
  // would read 0.6499999761581421. The comma after 0.65 makes sure no further digits follow.
  EXPECT_NE(requests[4]["body"].get<std::string>().find("\"confidence\":0.65,"), std::string::npos)
      << requests[4]["body"];
  const std::string image = body["body"]["image"];
  // The file need not exist, only its path is examined. The last condition rules out a path
  // resolved against the tool's scratch directory.
  EXPECT_TRUE(image.starts_with("/") && image.ends_with("/pics/none.jpg") && image.find("/tmp/vesk-call.") == std::string::npos)
      << image;
  for (const auto& r : requests) EXPECT_EQ(r["sign"], "ok") << r;
}

// Puts three failures side by side: a business error made by the manager, one that arises because
// no model is installed, and an HTTP status error. All are answers, so the exit code remains 0 and
// the error goes to stdout as JSON.
TEST_F(VeskCallTest, BusinessErrorsCarryTheirCodeAndOtherErrorsNone) {
  AiSim ai(AiSim::Config(
      "faults:\n"
      "  - {path: /v1/setting/requirement-check, action: biz_error, code: 42, msg: \"model busy\"}\n"
      "  - {path: /v1/setting/gpus, action: status, status: 500, body: '{\"code\":7,\"msg\":\"no\"}'}\n"));
  ai.Start();
  Ran biz = Call({"RequirementCheck"});
  EXPECT_EQ(biz.status.code, 0) << "the operation ran: " << biz.err;
  EXPECT_EQ(biz.out, "{\"error\":{\"code\":42,\"text\":\"model busy\"}}\n");
  Ran noModel = Call({"SrvCallTxt2Vec", "cat"});
  EXPECT_EQ(noModel.out, "{\"error\":{\"code\":20701,\"text\":\"no image-text model installed\"}}\n");
  Ran status = Call({"GetGpus"});
  // The body of the 500 answer holds code 7 and a message, yet neither is printed: with a status
  // error only the status text is reported, without a code.
  EXPECT_EQ(status.out, "{\"error\":{\"text\":\"Internal Server Error\"}}\n");
}

TEST_F(VeskCallTest, ATransportErrorIsAnErrorLineWithoutCode) {
  // No AI manager listens.
  Ran r = Call({"GetSetting"});
  // An unreachable service still counts as an operation that ran. Scripts have to look at the
  // line, not at the exit code, to see this error.
  EXPECT_EQ(r.status.code, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u) << r.out;
  const json error = r.Lines()[0]["error"];
  EXPECT_FALSE(error.contains("code")) << r.out;
  // Only a non-empty text is required, since its wording is that of the failed connection.
  EXPECT_FALSE(error.value("text", "").empty()) << r.out;
}

// With no operation among the arguments, commands are read from stdin. The input mixes plain
// words, a named object and a quoted string, and has one blank line, which produces no output: six
// input lines give five results.
TEST_F(VeskCallTest, LineModeAnswersEveryLineFromOneProcess) {
  AiSim ai;
  ai.Start();
  // Independent lines: with -j 2 they may reach the manager in any order.
  Ran r = Call({"-j", "2"}, "GetGpus\n\n  ValidateGpu gpu1\nValidateGpu {\"gpuId\": \"gpu7\"}\nSetGpu \"gpu1\"\n"
                            "GetInstalledImgTxtRecModel\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  EXPECT_EQ(lines[0]["result"]["list"].size(), 2u) << r.out;
  EXPECT_EQ(lines[1], json::parse(R"({"result":{"available":true}})"));
  EXPECT_EQ(lines[2], json::parse(R"({"result":{"available":false}})"));
  EXPECT_EQ(lines[3], json::parse(R"({"result":null})"));
  EXPECT_EQ(lines[4], json::parse(R"({"result":""})"));
  // A multiset ignores the order, which two workers leave open, but keeps duplicates. A plain set
  // would hide a missing second validate-gpu request.
  std::multiset<std::string> targets;
  for (const auto& req : ai.Requests()) targets.insert(req["target"].get<std::string>());
  EXPECT_EQ(targets, (std::multiset<std::string>{"/v1/setting/gpus", "/v1/setting/validate-gpu",
                                                 "/v1/setting/validate-gpu", "/v1/setting/set-gpu",
                                                 "/v1/install/installed-img-txt-rec-model"}))
      << "one request per line: " << ai.Log();
}

// An empty argument list with input selects the line mode, so all four operations share one
// process and one client. The heartbeat counter checked at the end depends on that.
TEST_F(VeskCallTest, MediaOperationsReachTheMediaService) {
  testproc::MediaSim media(testproc::MediaSim::Config(
      "faults:\n  - {req: media.query, action: fail, errno: 4100, errmsg: gone}\n"));
  media.Start();
  // In order (-j 1): the setting is read back by the next line.
  Ran r = Call({}, "mediasrv.SetGpu true 3\nmediasrv.GetGpuInfo\nmediasrv.Heartbeat /hls/none\n"
                   "mediasrv.GetVideoInfo /vol1/a.mp4\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
  EXPECT_EQ(lines[0], json::parse(R"({"result":null})"));
  EXPECT_EQ(lines[1]["result"]["selectedSequence"], 3) << r.out;
  EXPECT_EQ(lines[1]["result"]["enable"], true) << r.out;
  EXPECT_EQ(lines[2], json::parse(R"({"error":{"code":68158192,"text":"invalid parameter"}})"));
  // The service's errno 4100 is returned as 68154100, that is 68150000 + 4100, and its message
  // "gone" is replaced by the client's own text.
  EXPECT_EQ(lines[3], json::parse(R"({"error":{"code":68154100,"text":"video file not found"}})"));
  ASSERT_EQ(media.Bodies().size(), 4u);
  EXPECT_EQ(media.Bodies()[2]["timestamp"], 1) << "a fresh process counts its heartbeats from 1";
}

// A play-link request as a client sends it, whole: what the media service is
// asked for shows which fields the client passes on and which it sets itself.
TEST_F(VeskCallTest, GetPlayLinkTakesTheClientsWholeRequest) {
  // The simulator is told to refuse the request. The answer is then fixed, and the test can
  // concentrate on what was sent.
  testproc::MediaSim media(testproc::MediaSim::Config(
      "faults:\n  - {req: media.getPlayLink, action: fail, errno: 4100, errmsg: gone}\n"));
  media.Start();
  Ran r = Call({"mediasrv.GetPlayLink", "/vol1/a.mp4",
                R"({"id": 9, "resolution": "720p", "bitrate": 2000000, "videoEncoder": "h264", "forcedSDR": true,
                    "audioIndex": 1, "audioEncoder": "aac", "channels": 0, "subtitleIndex": 3,
                    "keyFrameInterval": 48, "isDirectLink": true,
                    "directLinkInfo": {"header": "Range: bytes=0-", "fileSize": 100, "rangeSize": 10}})"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u) << r.out << r.err;
  EXPECT_EQ(r.Lines()[0], json::parse(R"({"error":{"code":68154100,"text":"video file not found"}})"));
  ASSERT_EQ(media.Bodies().size(), 1u);
  json body = media.Bodies()[0];
  // The request id is dropped before the comparison; every other field is compared, so an
  // additional one would be noticed.
  body.erase("reqid");
  // Nearly every value sent differs from its zero value, which shows what gets through. The
  // resolution, bitrate, encoders and audio index 1 are passed on. The client sets the rest
  // itself: forcedSDR true becomes false, subtitleIndex 3 and channels 0 become -1,
  // keyFrameInterval 48 becomes 0, and the direct link is switched off and emptied. The id 9 is
  // not sent at all.
  EXPECT_EQ(body, json::parse(R"({"req": "media.getPlayLink", "file": "/vol1/a.mp4", "startTimestamp": 0,
      "quality": {"resolution": "720p", "bitrate": 2000000}, "videoEncoder": "h264", "forcedSDR": false,
      "audioIndex": 1, "audioEncoder": "aac", "channels": -1, "subtitleIndex": -1, "keyFrameInterval": 0,
      "isDirectLink": false, "directLinkInfo": {"header": "", "fileSize": 0, "rangeSize": 0}})"));

  Ran help = Call({"--help"});
  EXPECT_EQ(help.status.code, 0);
  // The help lists the same signatures the argument errors quote, each on its own line: this
  // search pins the start and the next one the end, newline included.
  EXPECT_NE(help.out.find("  mediasrv.GetPlayLink(file path, request {id integer, resolution text, "), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("directLinkInfo {header text, fileSize integer, rangeSize integer}})\n"), std::string::npos)
      << help.out;
}

TEST_F(VeskCallTest, EditOperationsTurnABmpAndRefuseByType) {
  // Four edits name the same file and run in order, so only the first may change it; the others
  // are refused for their angle or their file type.
  testproc::TempDir dir("vesk-call-edit-");
  // 2 x 1 at 24 bits: a blue pixel, then a red one.
  const std::string bmp = dir.path() + "/a.bmp";
  // The lengths are explicit because the literals contain zero bytes, at which a plain C string
  // would end. 30 + 24 bytes make the 54-byte header, matching the pixel offset 0x36, and 8 bytes
  // hold the row: two pixels in blue, green, red order and two bytes of padding.
  const std::string bytes = std::string("BM\x3A\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\x01\0\0\0\x01\0\x18\0", 30) +
                            std::string(24, '\0') + std::string("\xFF\0\0\0\0\xFF\0\0", 8);
  testproc::WriteFile(bmp, bytes);
  Ran r = Call({}, "Rotate " + bmp + " 90 bmp\nRotate " + bmp + " 45 bmp\nModifyGPSInfo " + bmp +
                       " webp WGS-84 31.2304 121.4737\nModifyDateTime " + bmp + " \"2024:03:01 12:00:00\" \"\"\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
  EXPECT_EQ(lines[0], json::parse(R"({"result":null})"));
  EXPECT_EQ(lines[1], json::parse(R"({"error":{"code":400,"text":"invalid angle"}})"));
  EXPECT_EQ(lines[2], json::parse(R"({"error":{"code":405,"text":"not supported yet"}})"));
  EXPECT_EQ(lines[3], json::parse(R"({"error":{"code":405,"text":"not supported yet"}})")) << "bmp from the metadata";
  // Read after all four lines, so this also shows that the refused edits left the turned file
  // alone.
  const std::string turned = testproc::ReadFile(bmp);
  ASSERT_EQ(turned.size(), 62u) << "1 x 2, rows padded to 4 bytes";
  // The turn is counter-clockwise: red, on the right before, is now on top. Each row is 3 bytes
  // plus 1 of padding, so two rows take 8 bytes after the 54 of the header. Blue comes first as
  // the bottom row.
  EXPECT_EQ(turned.substr(54), std::string("\xFF\0\0\0\0\0\xFF\0", 8)) << "red on top, stored bottom row first";
}

// Uses files made by real tools, so vips and zip have to be installed where the test runs. The
// archive is named like a live photo but holds a text file and a plain PNG, which lets the refusal
// be tested.
TEST_F(VeskCallTest, PhotoRecordAndContainerOperationsReadRealFiles) {
  testproc::TempDir dir("vesk-call-photo-");
  const std::string png = dir / "Screenshot_20240229_235959.png";
  const std::string text = dir / "a.txt";
  std::ofstream(text) << "no picture";
  // The order matters: zip packs the PNG that vips has just written. Its -j option stores bare
  // file names, so the members are not buried under the temporary directory's path.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"vips", "black", png, "8", "6"},
                                              {"zip", "-q", "-j", dir / "two.livp", text, png}}) {
    auto made = hubutils::process::Run(argv);
    ASSERT_TRUE(made && hubutils::process::Succeeded(made->status)) << argv[0];
  }
  // Points the application's data directory at the temporary one, where the last check looks for a
  // leftover livp_tmp entry.
  env_["APP_STORAGE_DATA"] = dir.path();
  Ran r = Call({}, "ToEntity " + png + " hash-1 uuid-1\nExtract " + dir / "two.livp" + " " + dir / "out" +
                       "\nReadLivp " + dir / "missing.livp" + " n\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
  const json& photo = lines[0]["result"];
  EXPECT_EQ(photo["file_path"], png) << r.out;
  EXPECT_EQ(photo["file_name"], "Screenshot_20240229_235959.png");
  EXPECT_EQ(photo["file_type"], "png");
  EXPECT_EQ(photo["category"], "photo");
  EXPECT_EQ(photo["width"], 8);
  EXPECT_EQ(photo["height"], 6);
  // The name's 20240229_235959 becomes 2024:02:29 23:59:59. A leap day in the last second also
  // shows up any shift by time zone or any rounding.
  EXPECT_EQ(photo["date_time"], "2024:02:29 23:59:59") << "a PNG has no date: the name gives it";
  EXPECT_EQ(photo["has_thumbnail"], -1);
  EXPECT_EQ(photo["uuid"], "uuid-1");
  EXPECT_EQ(photo["file_hash"], "hash-1");
  EXPECT_FALSE(photo.contains("geom"));
  EXPECT_EQ(lines[1], json::parse(R"({"error":{"text":"not live photo"}})")) << "members without identifier";
  // Refusing the archive is not enough: whatever was unpacked on the way to that decision must be
  // gone again.
  EXPECT_FALSE(std::filesystem::exists(dir / "out/a.txt")) << "the unchosen member is removed";
  EXPECT_TRUE(lines[2].contains("error")) << lines[2];
  EXPECT_FALSE(std::filesystem::exists(dir / "livp_tmp/n"));
}

// The file has a .jpg name but only three bytes of text. Hash and time need no valid picture and
// succeed, while reading the dimensions has to fail on the content.
TEST_F(VeskCallTest, FileIdentityOperationsReadTheFilesGiven) {
  testproc::TempDir dir("vesk-call-files-");
  const std::string abc = dir / "abc.jpg";
  std::ofstream(abc, std::ios::binary) << "abc";
  // utimensat takes the access time first and the modification time second, as seconds and
  // nanoseconds. The half second checks that the fraction survives and is printed with nine
  // digits.
  const timespec when[2] = {{0, 0}, {1612235045, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, abc.c_str(), when, 0), 0);
  // gone.livp is never created, yet its motion type is answered from the type given. The last line
  // passes an empty JSON string as a path; it has to stay empty, because resolving it would turn
  // it into the current directory and hide the error.
  Ran r = Call({}, "GetFileHashAndModTime " + abc + "\nGetModTime " + abc + "\nGetJpegDimensionsByHeader " + abc +
                       "\nCheckMotionPhotoType " + dir / "gone.livp" + " livp \"\"\nGetFileHash \"\"\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  EXPECT_EQ(lines[0], json::parse(R"({"result":{"hash":"dfe7a23fefeea519e9bbfdd1a6be94c4b2e4529dd6b7cbea83f9959c2621b13c",)"
                                  R"("modTime":"2021-02-02T03:04:05.500000000Z"}})"));
  EXPECT_EQ(lines[1], json::parse(R"({"result":{"modTime":"2021-02-02T03:04:05.500000000Z"}})"));
  EXPECT_EQ(lines[2], json::parse(R"({"error":{"text":"not a valid JPEG file"}})"));
  EXPECT_EQ(lines[3], json::parse(R"({"result":{"contentIdentifier":"","motionType":4}})"));
  EXPECT_EQ(lines[4], json::parse(R"({"error":{"text":"file path can not be empty"}})"));
}

// The first half gives bad command lines, which end the process before any operation runs, so no
// simulator is needed yet. The second half puts bad lines among good input, where the rest must
// still be answered.
TEST_F(VeskCallTest, UsageErrorsExitWith2AndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"Nope"}, "unknown operation Nope"},
      {{"ValidateGpu"}, "ValidateGpu: wants 1 arguments, got 0"},
      {{"SetDataVol", "two"}, "argument vol: want integer"},
      {{"-j", "0"}, "-j wants a count of at least 1"},
      {{"-j", "2", "GetSetting"}, "no operation after it"},
      {{"fmonitor", "watch"}, "fmonitor reads its commands on stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The empty input makes sure that no case can wait for stdin, whichever mode its arguments
    // select.
    Ran r = Call(c.args, "");
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.out, "") << "nothing ran";
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }

  // In the line mode a bad line keeps its place; the good ones still run.
  AiSim ai;
  ai.Start();
  Ran r = Call({}, "GetInstalledFaceModel\nReGeo 1\nLocationSuggestion \"open\n");
  // One bad line is enough for exit code 2, although the first line was answered normally.
  EXPECT_EQ(r.status.code, 2);
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], json::parse(R"({"result":""})"));
  // The error carries the input line's number and the operation's signature. It is printed on
  // stdout in the line's place, which keeps answers and input lines in step, and appears on stderr
  // as well.
  EXPECT_EQ(lines[1]["error"]["text"], "line 2: ReGeo: wants 4 arguments, got 1; "
                                       "ReGeo(lat text, lon text, language text, leisure true|false)");
  EXPECT_NE(lines[2]["error"]["text"].get<std::string>().find("line 3: unterminated JSON value"), std::string::npos);
  EXPECT_NE(r.err.find("line 2: ReGeo: wants 4 arguments"), std::string::npos) << r.err;
}

// An empty application name breaks the start-up before any service is contacted, so no simulator
// runs. Each line still gets its own answer, and the exit code is 1, distinct from the 0 of failed
// operations and the 2 of usage errors.
TEST_F(VeskCallTest, AStartupFailureFailsEveryOperation) {
  env_["APP_NAME"] = "";
  Ran r = Call({}, "GetSetting\nGetGpus\n");
  EXPECT_EQ(r.status.code, 1);
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
  for (const auto& line : lines) {
    EXPECT_EQ(line["error"]["text"], "start-up: app.name is missing from the configuration") << line;
  }
}

// Proves concurrency by making the server hold back its answers until both requests have arrived.
TEST_F(VeskCallTest, TwoLinesRunAtOnceAndPrintInInputOrder) {
  // Declared before the server, whose handler refers to them, so that they are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  BusSim bus;
  bus.Start();
  testproc::RecordingServer geo;
  geo.StartTcp();
  geo.SetHandler([&](hubweb::Context& c) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The first line is answered only once the second has been asked: run
    // one at a time, it would wait alone and fail.
    const bool both = cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    // After five seconds alone the service answers with an error code instead of hanging, so a
    // sequential run ends and fails on the missing result.
    if (!both) return c.Data(200, "application/json", R"({"code":1,"msg":"asked alone"})");
    c.Data(200, "application/json",
           c.Path() == "/api/v1/regeo" ? R"({"code":0,"msg":"","data":{"city":"first"}})"
                                       : R"({"code":0,"msg":"","data":[{"title":"second"}]})");
  });
  env_["APP_GEOSVC__ENDPOINT"] = "http://127.0.0.1:" + std::to_string(geo.Port());
  Ran r = Call({"-j", "2"}, "ReGeo 1 2 zh-CN false\nLocationSuggestion k 1 2\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
  EXPECT_EQ(lines[0]["result"]["city"], "first") << "the line that ended last still comes first: " << r.out;
  EXPECT_EQ(lines[1]["result"][0]["title"], "second") << r.out;
}

// Follows two geocoding calls from the input line to the HTTP request and back, one with plain
// words and one with a named object.
TEST_F(VeskCallTest, GeocodingAsksTheEndpointWithTheMachineId) {
  BusSim bus;
  bus.Start();
  testproc::RecordingServer geo;
  geo.StartTcp();
  geo.SetHandler([](hubweb::Context& c) {
    c.Data(200, "application/json",
           c.Path().starts_with("/api/v1/regeo")
               ? R"({"code":0,"msg":"","data":{"countryCode":"CN","city":"Hangzhou","path":["CN","Zhejiang","Hangzhou"]}})"
               : R"({"code":0,"msg":"","data":[{"id":"7","title":"West Lake","address":"A","lat":"30.2","lon":"120.1"}]})");
  });
  env_["APP_GEOSVC__ENDPOINT"] = "http://127.0.0.1:" + std::to_string(geo.Port());
  Ran r = Call({}, "ReGeo 30.25 120.15 zh-CN true\n"
                   "LocationSuggestion {\"keyword\": \"west lake\", \"lat\": \"30.2\", \"lon\": \"120.1\"}\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  // The service sends countryCode before city, but the output has its keys sorted, so the text can
  // be compared as a whole.
  EXPECT_EQ(r.out,
            "{\"result\":{\"city\":\"Hangzhou\",\"countryCode\":\"CN\",\"path\":[\"CN\",\"Zhejiang\",\"Hangzhou\"]}}\n"
            "{\"result\":[{\"address\":\"A\",\"id\":\"7\",\"lat\":\"30.2\",\"lon\":\"120.1\",\"title\":\"West Lake\"}]}\n")
      << r.err;
  const auto seen = geo.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The flag true turns into executeMode=leisure. In the next request the two coordinates are
  // joined into one location value, whose comma is escaped as %2C, and the blank in the keyword
  // becomes a plus sign.
  EXPECT_EQ(seen[0].target, "/api/v1/regeo?executeMode=leisure&language=zh-CN&lat=30.25&lon=120.15");
  EXPECT_EQ(seen[1].target, "/api/v1/suggestion?keyword=west+lake&location=30.2%2C120.1");
  for (const auto& s : seen) EXPECT_EQ(s.Header("X-Nas-Id"), BusSim::kMachineId);
}

// Takes a link through its whole life: created by one process, then read, listed, deleted and
// looked up again by a second one. The simulator is given the bus's machine id, so a signature
// made with another id would not be accepted as "ok".
TEST_F(VeskCallTest, ShareLinkOperationsSignWithTheMachineIdOfTheBus) {
  BusSim bus;
  bus.Start();
  testproc::ShareLinkSim links(testproc::ShareLinkSim::Config(BusSim::kMachineId));
  links.Start();
  env_["APP_SHARELINK_APP__NAME"] = testproc::ShareLinkSim::kAppName;
  Ran created = Call({"CreateLink", "1000",
                      R"({"albumId": 4, "photoIds": [7, 8], "name": "trip", "maxAccess": 5, "validTo": 1900000000,
                          "password": "pw"})"});
  ASSERT_EQ(created.status.code, 0) << created.err;
  ASSERT_EQ(created.Lines().size(), 1u) << created.out;
  // An error line has no result, so this yields an empty id and the length check below stops the
  // test before the id is used.
  const std::string id = created.Lines()[0].value("result", "");
  ASSERT_EQ(id.size(), 12u) << created.out;

  // The lines depend on one another and must run in order: the last lookup is meant to come after
  // the deletion. The id "gone" is unknown to the service; listing leaves it out and deleting it
  // along with the real one is no error.
  Ran r = Call({}, "GetLink 1000 " + id + "\nListLinkByIds 1000 [\"" + id + "\",\"gone\"]\nGetDefaultLink\nDeleteLink 1000 " +
                       id + ",gone\nGetLink 1000 " + id + "\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  const json link = {{"createTime", 0}, {"name", "trip"}, {"password", "pw"}, {"shareId", id}, {"validTo", 1900000000}};
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 5u) << r.out;
  ASSERT_TRUE(lines[0].contains("result")) << r.out;
  // Overwritten only after the result was seen to exist, since indexing would otherwise create it.
  // With the time set to 0 the rest can be compared exactly.
  lines[0]["result"]["createTime"] = 0;  // the service's clock
  EXPECT_EQ(lines[0], json({{"result", link}}));
  ASSERT_EQ(lines[1]["result"]["links"].size(), 1u) << r.out;
  EXPECT_EQ(lines[1]["result"]["refused"], false);
  EXPECT_EQ(lines[2], json({{"result", testproc::ShareLinkSim::kDefaultLink}}));
  EXPECT_EQ(lines[3], json({{"result", nullptr}}));
  // A link that no longer exists is a null result, not an error.
  EXPECT_EQ(lines[4], json({{"result", nullptr}})) << "removed";
  // The default link is asked for without this check; every other request must carry a signature
  // the service accepts.
  for (const auto& req : links.Requests()) {
    if (req.method != "GetDefaultLink") {
      EXPECT_EQ(req.sign, "ok") << req.method << " " << req.text;
    }
  }
}

// Does not use Call(), because the dialogue needs stdin kept open: the test writes a command,
// waits for its effect and only then goes on. It needs permission to create a directory under
// /vol1, as the event's path is compared literally.
TEST_F(VeskCallTest, FmonitorPrintsResultsAndEventsAsTheyCome) {
  testproc::FmonitorSim monitor;
  monitor.Start();
  const std::string dir = "/vol1/fm-call";
  std::filesystem::create_directories(dir);
  // The client's loop stops within its receive time-out once stdin ends.
  env_["VESK_PHOTOS_PERIODS"] = "fmonitor-receive-timeout=50ms";
  ChildProcess p(testproc::BuildDir() + "/vesk-call", {"fmonitor"}, env_);
  p.PipeStdin();
  p.Start();
  // An event sent before the client has subscribed would be lost, so the test waits for the
  // subscription first.
  ASSERT_TRUE(monitor.WaitForSubscriber()) << monitor.Log() << p.Stderr();
  // The result comes before the file is written: a watch not yet in place
  // would see nothing.
  p.WriteStdin("watch " + dir + " 0x8\n");
  ASSERT_TRUE(p.WaitForStdout("{\"result\":0}\n")) << p.Stdout() << p.Stderr();
  std::FILE* f = std::fopen((dir + "/a.jpg").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Waits for the event before removing the watch; the other way round, the event might never be
  // delivered.
  ASSERT_TRUE(p.WaitForStdout("\"event\"")) << p.Stdout() << monitor.Log();
  // Line 3 is blank: it is skipped but counted.
  p.WriteStdin("unwatch " + dir + "\n\nwatch " + dir + "/a.jpg 8\nwatch " + dir + " -1\nwatchdir /x\nunwatch\n");
  p.CloseStdin();
  auto status = p.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "vesk-call fmonitor did not end with its input";
  EXPECT_EQ(status->code, 2) << "a line was bad";
  std::vector<json> lines;
  std::istringstream out(p.Stdout());
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  // One result for the first watch, one event, two results and three errors. The blank line gives
  // none.
  ASSERT_EQ(lines.size(), 7u) << p.Stdout();
  // The mask given as 0x8 is printed in decimal.
  EXPECT_EQ(lines[1], json::parse(R"({"event":{"mask":8,"path":"/vol1/fm-call/a.jpg","pid":0,"second":""}})"));
  EXPECT_EQ(lines[2], json::parse(R"({"result":0})")) << "the unwatch";
  EXPECT_EQ(lines[3], json::parse(R"({"result":1})")) << "a file is no directory";
  EXPECT_EQ(lines[4]["error"]["text"], "line 5: watch: argument mask: want 0 to 0xffffffff, got -1");
  EXPECT_EQ(lines[5]["error"]["text"], "line 6: unknown command watchdir; wants watch(path path, mask integer) or "
                                       "unwatch(path path)");
  EXPECT_EQ(lines[6]["error"]["text"], "line 7: unwatch: wants 1 arguments, got 0; unwatch(path path)");
  const std::string log = monitor.Log();
  // The watch on a.jpg was answered with 1 without a command being sent, so the monitor's log has
  // a single entry of this id.
  EXPECT_EQ(testproc::CountOf(log, "\ncommand id=2 "), 1u) << "the file was not asked for: " << log;
  EXPECT_EQ(testproc::CountOf(log, "\ncommand id=5 "), 1u) << log;
  EXPECT_NE(p.Stderr().find("Add directory (/vol1/fm-call) watching succeed"), std::string::npos)
      << "the client's own lines stay off the result stream: " << p.Stderr();
}

}  // namespace
