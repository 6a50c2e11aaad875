// The AI-manager client against the simulated AI manager on its socket: the
// requests each function sends, the results it decodes, and what every kind
// of bad answer gives.
#include "inferclient/aimanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "hubconfig/config.h"
#include "support/ai_sim.h"
#include "support/temp_dir.h"

namespace aimanager_test {
namespace {

using nlohmann::json;
using testproc::AiSim;

// Short steps for the simulator's installs and clusterings, handed over in its environment, so the
// polling loops below end quickly while still seeing the states in between.
constexpr const char* kPeriods = "ai-sim-install-step=10ms,ai-sim-cluster=10ms";

// SetUp prepares the configuration and the client but starts no simulator. Each test calls
// StartSim itself, which lets it choose the simulator's configuration, or make a call while
// nothing listens on the socket.
class AiManagerTest : public ::testing::Test {
 protected:
  // extra is text for the simulator's configuration, such as installed models or a list of faults.
  void StartSim(const std::string& extra = "") {
    sim_ = std::make_unique<AiSim>(AiSim::Config(extra), testproc::ChildProcess::Env{{"VESK_PHOTOS_PERIODS", kPeriods}});
    ASSERT_NO_THROW(sim_->Start());
  }
  // The settings come before Init, which throws when app.name is empty. The salt and the key are
  // the simulator's own constants, so that it finds the signatures of the requests correct.
  void SetUp() override {
    hubconfig::SetForTest("app.name", "vesk-photos");
    hubconfig::SetForTest("infra.web.backend-salt", AiSim::kSalt);
    hubconfig::SetForTest("app.platform.sign-key", AiSim::kApiKey);
    aimanager::Init();
  }
  // The settings are shared by the whole process; without the reset, one test's empty key or name
  // could reach the next.
  void TearDown() override { hubconfig::ResetForTest(); }

  // A grey picture with one face outline in the simulator's marker colour.
  std::string Picture() {
    // Three bytes per pixel, all 90, make an even grey.
    std::string pixels(64 * 48 * 3, static_cast<char>(90));
    // Draws a square frame over x 10 to 41 and y 8 to 39. The condition skips x 13 to 38 with y 11
    // to 36, which leaves an outline three pixels wide. DecodesWhatTheServiceAnswers expects the
    // box 10, 8, 42, 40 for it, so a change to these limits has to be made there too.
    for (int y = 8; y < 40; ++y) {
      for (int x = 10; x < 42; ++x) {
        if (y > 10 && y < 37 && x > 12 && x < 39) continue;
        // A pixel starts at byte (y * 64 + x) * 3; the frame's first one, x 10 and y 8, is at
        // 1566. Red and blue are set to 255 and green to 0.
        pixels[(y * 64 + x) * 3] = static_cast<char>(255);
        pixels[(y * 64 + x) * 3 + 1] = 0;
        pixels[(y * 64 + x) * 3 + 2] = static_cast<char>(255);
      }
    }
    const std::string path = dir_ / "face.ppm";
    // A binary PPM: the header gives width, height and the highest sample value, and the raw bytes
    // follow directly after its last newline.
    testproc::WriteFile(path, "P6\n64 48\n255\n" + pixels);
    return path;
  }

  // Null until StartSim is called, so a test that skips it must not touch this.
  std::unique_ptr<AiSim> sim_;
  testproc::TempDir dir_{"aimanager-"};
};

// The error of a result, or "" for success.
template <class R>
std::string ErrorText(const R& r) {
  // An empty optional inside a successful result also gives "".
  return r ? "" : r.error().Text();
}

// Runs the table from top to bottom against one simulator, then compares its request log with the
// table entry by entry. The order of the cases is therefore part of the check.
TEST_F(AiManagerTest, EveryFunctionSendsItsRequest) {
  StartSim("installed_face: face-s\ninstalled_img_txt: clip-512\n");
  const std::string image = Picture(), req = dir_ / "1scanReq.json", out = dir_ / "1scanOut.json";
  testproc::WriteFile(req, "{\"id\":1,\"embedding\":[1,0]}\n");
  const std::string srv = "/v1/srv/call";
  struct Case {
    // The lambdas capture the paths above by reference and run only in the loop after the table.
    std::function<bool()> call;  // whether an answer came (a result or a business error)
    std::string method, path, body;
  };
  // A business error counts as an answer because this test is about what was sent. Transport and
  // decoding errors carry no business part and so fail the case.
  auto answered = [](const auto& r) { return r.has_value() || r.error().Biz() != nullptr; };
  // Bodies are given as exact text. A GET has an empty body, while a POST without arguments sends
  // the JSON word null. The service calls share one path and differ only in srvName and method
  // within the body. The thresholds check the short float form end to end: 0.36f * 0.9f must
  // arrive as 0.324.
  std::vector<Case> cases = {
      {[&] { return answered(aimanager::RequirementCheck()); }, "GET", "/v1/setting/requirement-check", ""},
      {[&] { return answered(aimanager::GetSetting()); }, "GET", "/v1/setting/detail", ""},
      {[&] { return answered(aimanager::GetGpus()); }, "GET", "/v1/setting/gpus", ""},
      {[&] { return answered(aimanager::SetDataVol(2)); }, "POST", "/v1/setting/set-data-vol", R"({"vol":2})"},
      {[&] { return answered(aimanager::ValidateGpu("gpu0")); }, "POST", "/v1/setting/validate-gpu",
       R"({"gpuId":"gpu0"})"},
      {[&] { return answered(aimanager::SetGpu("gpu1")); }, "POST", "/v1/setting/set-gpu", R"({"gpuId":"gpu1"})"},
      {[&] { return answered(aimanager::GetInstallFaceOptions()); }, "GET", "/v1/install/face-options", ""},
      {[&] { return answered(aimanager::InstallFace("face-s")); }, "POST", "/v1/install/face",
       R"({"modelName":"face-s"})"},
      {[&] { return answered(aimanager::GetInstallFaceProcess()); }, "GET", "/v1/install/face-process", ""},
      {[&] { return answered(aimanager::GetInstalledFaceModel()); }, "GET", "/v1/install/installed-face-model", ""},
      {[&] { return answered(aimanager::CancelFaceInstall()); }, "POST", "/v1/install/cancel-face-install", "null"},
      {[&] { return answered(aimanager::UninstallFace()); }, "POST", "/v1/uninstall/face", "null"},
      {[&] { return answered(aimanager::GetInstallImgTxtRecOptions()); }, "GET", "/v1/install/img-txt-rec-options",
       ""},
      {[&] { return answered(aimanager::InstallImgTxtRec("clip-768")); }, "POST", "/v1/install/img-txt-rec",
       R"({"modelName":"clip-768"})"},
      {[&] { return answered(aimanager::GetInstallImgTxtRecProcess()); }, "GET", "/v1/install/img-txt-rec-process",
       ""},
      {[&] { return answered(aimanager::GetInstalledImgTxtRecModel()); }, "GET",
       "/v1/install/installed-img-txt-rec-model", ""},
      {[&] { return answered(aimanager::CancelImgTxtRecInstall()); }, "POST", "/v1/install/cancel-img-txt-rec-install",
       "null"},
      {[&] { return answered(aimanager::SrvRelease("com.vesk.face_det")); }, "POST", "/v1/srv/release",
       R"({"srvName":"com.vesk.face_det"})"},
      {[&] { return answered(aimanager::SrvCallFaceDet(image, 2500, 0.65f)); }, "POST", srv,
       R"({"body":{"confidence":0.65,"image":")" + image +
           R"(","resolution":2500},"method":"inferFaceDetection","srvName":"com.vesk.face_det"})"},
      {[&] { return answered(aimanager::SrvCallImg2Vec(image)); }, "POST", srv,
       R"({"body":{"image":")" + image + R"("},"method":"inferImg2Vec","srvName":"com.vesk.img2vec"})"},
      {[&] { return answered(aimanager::SrvCallTxt2Vec("a \"dog\"")); }, "POST", srv,
       R"({"body":{"txt":"a \"dog\""},"method":"inferTxt2Vec","srvName":"com.vesk.txt2vec"})"},
      {[&] { return answered(aimanager::SrvCallClusterClusterEmbedding(0.36f, 5, req, out)); }, "POST", srv,
       R"({"body":{"embeddingsFile":")" + req + R"(","eps":0.36,"minSamples":5,"outFile":")" + out +
           R"("},"method":"clusterEmbedding","srvName":"com.vesk.cluster"})"},
      {[&] { return answered(aimanager::SrvCallClusterMultipleChildren(0.36f * 0.9f, 1, req, out)); }, "POST", srv,
       R"({"body":{"embeddingsFile":")" + req + R"(","eps":0.324,"minSamples":1,"outFile":")" + out +
           R"("},"method":"multipleChildren","srvName":"com.vesk.cluster"})"},
      {[&] { return answered(aimanager::SrvCallImageCompositionDetection(image)); }, "POST", srv,
       R"({"body":{"inputFile":")" + image + R"("},"method":"imageCompositionDetection","srvName":"com.vesk.cluster"})"},
      {[&] { return answered(aimanager::SrvCallClusterGetRequestState("cluster-1")); }, "POST", srv,
       R"({"body":{"requestId":"cluster-1"},"method":"get_request_state","srvName":"com.vesk.cluster"})"},
      {[&] { return answered(aimanager::UninstallImgTxtRec()); }, "POST", "/v1/uninstall/img-txt-rec", "null"},
  };
  // Pins the size of the table; adding or removing a case means changing this number as well.
  ASSERT_EQ(26u, cases.size());
  // Not fatal, so the remaining calls still run and the log can be compared in full.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(cases[i].call()) << cases[i].path << " got no answer";

  std::vector<json> logged = sim_->Requests();
  // Equal counts show that each call sent one request, with no repeats. It is fatal because the
  // next loop uses the same index for both lists.
  ASSERT_EQ(cases.size(), logged.size()) << sim_->Log();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(cases[i].method, logged[i]["method"].get<std::string>());
    EXPECT_EQ(cases[i].path, logged[i]["target"].get<std::string>());
    EXPECT_EQ(cases[i].body, logged[i]["body"].get<std::string>());
    EXPECT_EQ("vesk-photos", testproc::LoggedHeader(logged[i], "app-name"));
    EXPECT_EQ("application/json", testproc::LoggedHeader(logged[i], "content-type"));
    // The transport is a local socket with no host name to send, so the header carries a fixed
    // word.
    EXPECT_EQ("unix", testproc::LoggedHeader(logged[i], "host"));
    EXPECT_EQ("ok", logged[i]["sign"]) << "signed with the backend salt and the signing key";
  }
}

// Walks through one simulator whose state changes on the way: settings are written and read back,
// a model is installed before text vectors work, and a clustering runs in the background. Later
// steps depend on earlier ones.
TEST_F(AiManagerTest, DecodesWhatTheServiceAnswers) {
  StartSim("installed_face: face-s\n");
  auto setting = aimanager::GetSetting();
  ASSERT_TRUE(setting && *setting) << ErrorText(setting);
  EXPECT_FALSE((*setting)->DataVol) << "no volume chosen yet";
  // The simulator keeps the volume and the GPU, so the second GetSetting has to return both.
  ASSERT_TRUE(aimanager::SetDataVol(2));
  ASSERT_TRUE(aimanager::SetGpu("gpu1"));
  setting = aimanager::GetSetting();
  ASSERT_TRUE(setting && *setting);
  EXPECT_EQ(2, (*setting)->DataVol.value_or(0));
  EXPECT_EQ("gpu1", (*setting)->GpuId);

  auto gpus = aimanager::GetGpus();
  ASSERT_TRUE(gpus && *gpus);
  ASSERT_EQ(2u, (*gpus)->List.size());
  EXPECT_EQ("Sim GPU 1", (*gpus)->List[1].Name);
  auto valid = aimanager::ValidateGpu("gpu7");
  ASSERT_TRUE(valid && *valid);
  // A GPU that cannot be used is a normal answer with Available false, not an error.
  EXPECT_FALSE((*valid)->Available);
  auto req = aimanager::RequirementCheck();
  ASSERT_TRUE(req && *req);
  EXPECT_EQ("4 GB", (*req)->MemoryRequirement);
  EXPECT_FALSE((*req)->MemoryPassed);
  EXPECT_TRUE((*req)->CpuPassed);
  auto options = aimanager::GetInstallFaceOptions();
  ASSERT_TRUE(options && *options);
  ASSERT_EQ(2u, (*options)->Models.size());
  EXPECT_EQ("face-xl", (*options)->Models[1].Name);
  EXPECT_FALSE((*options)->Models[1].Available);

  auto faces = aimanager::SrvCallFaceDet(Picture(), 2500, 0.65f);
  ASSERT_TRUE(faces && *faces) << ErrorText(faces);
  ASSERT_EQ(1u, (*faces)->EmbeddingList.size());
  // Left, top, right, bottom of the frame drawn by Picture. The right and bottom edges lie one
  // past its last pixels, 41 and 39.
  EXPECT_EQ((std::vector<float>{10, 8, 42, 40}), (*faces)->EmbeddingList[0].Bbox);
  EXPECT_EQ(512u, (*faces)->EmbeddingList[0].Embedding.size());

  // Installing the image-text package step by step, then text vectors.
  auto none = aimanager::SrvCallTxt2Vec("a dog");
  ASSERT_FALSE(none);
  // Biz() is null for errors that did not come as a business code, so it is checked before the
  // code is read.
  ASSERT_NE(nullptr, none.error().Biz());
  EXPECT_EQ(20701, none.error().Biz()->Code);
  EXPECT_EQ("no image-text model installed", none.error().Text());
  ASSERT_TRUE(aimanager::InstallImgTxtRec("clip-768"));
  // Records a phase only when it differs from the last one: the polls downloading, downloading,
  // installing leave two entries. The list then shows the order of the phases, however many polls
  // each one took.
  std::vector<std::string> steps;
  // The limit keeps the test from hanging if the install never completes.
  for (int i = 0; i < 5000; ++i) {
    auto p = aimanager::GetInstallImgTxtRecProcess();
    ASSERT_TRUE(p && *p) << ErrorText(p);
    if (steps.empty() || steps.back() != (*p)->Processing) steps.push_back((*p)->Processing);
    if ((*p)->Completed) {
      EXPECT_EQ(100.0f, (*p)->Percentage);
      EXPECT_EQ("clip-768", (*p)->ModelName);
      break;
    }
  }
  EXPECT_EQ((std::vector<std::string>{"downloading", "installing", "completed"}), steps);
  // The fallback "?" makes a failed call show up as a plain mismatch.
  EXPECT_EQ("clip-768", aimanager::GetInstalledImgTxtRecModel().value_or("?"));
  auto vec = aimanager::SrvCallTxt2Vec("a dog");
  ASSERT_TRUE(vec && *vec);
  // The model installed above gives 768 values per text, unlike the 512 of a face vector.
  EXPECT_EQ(768u, (*vec)->Embedding.size());

  // Clustering: started, polled until it is no longer running, read back.
  const std::string in = dir_ / "1scanReq.json", out = dir_ / "1scanOut.json";
  // One JSON record per line. Vectors 1 and 2 are almost equal, about 0.014 apart, and vector 3 is
  // at a right angle to the first.
  testproc::WriteFile(in, "{\"id\":1,\"embedding\":[1,0]}\n{\"id\":2,\"embedding\":[0.99,0.01]}\n"
                          "{\"id\":3,\"embedding\":[0,1]}\n");
  // The call returns a request id and not the clusters, which are written to the output file
  // later. With a minimum of 2 samples, the close pair is enough to form a cluster.
  auto started = aimanager::SrvCallClusterClusterEmbedding(0.36f, 2, in, out);
  ASSERT_TRUE(started && *started) << ErrorText(started);
  int polls = 0;
  while (true) {
    auto state = aimanager::SrvCallClusterGetRequestState((*started)->RequestId);
    ASSERT_TRUE(state && *state) << ErrorText(state);
    if (!(*state)->Running) break;
    // Only answers that still say running are counted, since the break comes first. The limit
    // again stops an endless wait.
    ASSERT_LT(++polls, 5000);
  }
  EXPECT_GT(polls, 0) << "the first query says running";
  // The file is read only after the state is no longer running. Records 1 and 2 share cluster 0
  // and record 3 gets -1, as it belongs to none. Both sides are parsed, so spacing and key order
  // do not matter.
  EXPECT_EQ(json::parse(R"({"result":"succ","data":{"clusters":[0,0,-1]}})"), json::parse(testproc::ReadFile(out)));
}

TEST_F(AiManagerTest, BadAnswersGiveTheirErrors) {
  // Each fault is tied to one function, so the calls below do not disturb each other. Ordinary
  // calls are matched by path; service calls all use the same path and are matched by srvName, and
  // for the cluster service by method as well.
  StartSim(R"(faults:
  - {path: /v1/setting/detail, action: status, status: 500, body: '{"code":7,"msg":"no","data":{"gpuId":"x"}}'}
  - {path: /v1/setting/gpus, action: null_data}
  - {path: /v1/setting/requirement-check, action: biz_error, code: 42, msg: "model busy"}
  - {path: /v1/install/face-options, action: non_json}
  - {path: /v1/install/face-process, action: close}
  - {path: /v1/install/img-txt-rec-options, action: close_mid_reply}
  - {path: /v1/install/installed-face-model, action: status, status: 404}
  - {path: /v1/install/img-txt-rec-process, action: status, status: 200, body: '{"code":0,"msg":"","data":{"percentage":"half"}}'}
  - {path: /v1/install/installed-img-txt-rec-model, action: status, status: 200, body: '{"code":0,"msg":"","data":7}'}
  - {srvName: com.vesk.txt2vec, action: status, status: 200, body: '{"code":0,"msg":"","data":{"embedding":[1,2,)'}
  - {srvName: com.vesk.img2vec, action: status, status: 200, body: '{"code":"0","msg":"","data":null}'}
  - {srvName: com.vesk.face_det, action: delay, delay_ms: 50}
  - {srvName: com.vesk.cluster, method: get_request_state, action: status, status: 200, body: '{"code":0,"msg":"","data":{"running":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}}'}
)");
  auto status = aimanager::GetSetting();
  ASSERT_FALSE(status);
  // The text comes from the HTTP status. The body's own code 7 and message "no" must not show
  // through.
  EXPECT_EQ("Internal Server Error", status.error().Text());
  EXPECT_EQ(nullptr, status.error().Biz()) << "the body of a 500 is not read";
  auto nodata = aimanager::GetGpus();
  // The first check is on the result, the second on the optional inside it; null data passes the
  // one and leaves the other empty.
  ASSERT_TRUE(nodata) << ErrorText(nodata);
  EXPECT_FALSE(nodata->has_value()) << "null data: an absent result, no error";
  auto biz = aimanager::RequirementCheck();
  ASSERT_FALSE(biz);
  ASSERT_NE(nullptr, biz.error().Biz());
  EXPECT_EQ(42, biz.error().Biz()->Code);
  EXPECT_EQ("model busy", biz.error().Text());
  // A 404 follows the same rule as the 500: the status text becomes the error.
  EXPECT_EQ("Not Found", ErrorText(aimanager::GetInstalledFaceModel()));

  // The calls run while the table is built. The checks after the loop pick entries 1 and 5 by
  // position, so new cases belong at the end.
  struct Case {
    std::string what, error;  // the error begins with `error`
  } decoding[] = {
      {"non-JSON", ErrorText(aimanager::GetInstallFaceOptions())},
      {"mistyped float", ErrorText(aimanager::GetInstallImgTxtRecProcess())},
      {"mistyped text", ErrorText(aimanager::GetInstalledImgTxtRecModel())},
      {"truncated", ErrorText(aimanager::SrvCallTxt2Vec("x"))},
      {"mistyped code", ErrorText(aimanager::SrvCallImg2Vec("/x.ppm"))},
      {"deep", ErrorText(aimanager::SrvCallClusterGetRequestState("cluster-1"))},
  };
  // rfind with position 0 can match only at the very start, which makes it a test for the prefix.
  for (const Case& c : decoding) EXPECT_EQ(0u, c.error.rfind("json: ", 0)) << c.what << ": " << c.error;
  EXPECT_NE(std::string::npos, decoding[1].error.find("\"percentage\"")) << decoding[1].error;
  // The brackets stand where a bool belongs, yet the error has to be about the depth: the parser
  // stops before the type of the field matters.
  EXPECT_NE(std::string::npos, decoding[5].error.find("nesting")) << decoding[5].error;

  // A connection closed without an answer, or mid-answer: transport errors.
  for (const std::string& e : {ErrorText(aimanager::GetInstallFaceProcess()),
                               ErrorText(aimanager::GetInstallImgTxtRecOptions())}) {
    // Transport errors must have a text, but without the "json: " prefix that marks an answer that
    // came and could not be decoded.
    EXPECT_NE("", e);
    EXPECT_NE(0u, e.rfind("json: ", 0)) << e;
  }
  // No time-out: a slow answer is still an answer.
  auto slow = aimanager::SrvCallFaceDet("/x.ppm", 2500, 0.5f);
  // The fault holds the reply back for 50 ms. The business error 20601 shows that the client
  // waited for it and decoded it.
  ASSERT_FALSE(slow);
  ASSERT_NE(nullptr, slow.error().Biz()) << slow.error().Text();
  EXPECT_EQ(20601, slow.error().Biz()->Code);
}

// Takes away the signing key and then the salt. Init has to accept each gap without throwing; the
// error comes from the call and names the missing setting.
TEST_F(AiManagerTest, WithoutASecretNothingIsSent) {
  StartSim();
  hubconfig::SetForTest("app.platform.sign-key", "");
  aimanager::Init();
  auto r = aimanager::GetSetting();
  ASSERT_FALSE(r);
  EXPECT_NE(std::string::npos, r.error().Text().find("app.platform.sign-key")) << r.error().Text();
  // The key is put back first, so that the salt is the only thing missing and the error has to
  // name it.
  hubconfig::SetForTest("app.platform.sign-key", AiSim::kApiKey);
  hubconfig::SetForTest("infra.web.backend-salt", "");
  aimanager::Init();
  r = aimanager::GetSetting();
  ASSERT_FALSE(r);
  EXPECT_NE(std::string::npos, r.error().Text().find("infra.web.backend-salt")) << r.error().Text();
  // The simulator was running all along, so an empty log means that both calls were refused before
  // anything was sent.
  EXPECT_TRUE(sim_->Requests().empty()) << sim_->Log();
}

TEST_F(AiManagerTest, InitNeedsTheApplicationName) {
  // SetUp has already run Init with a good name; a second Init has to check the setting again.
  hubconfig::SetForTest("app.name", "");
  try {
    aimanager::Init();
    // Reached only when nothing was thrown. Without this line, a missing exception would let the
    // test pass.
    FAIL() << "Init accepted an empty app.name";
  } catch (const hubmodel::Error& e) {
    EXPECT_EQ("app.name is missing from the configuration", e.Text());
  }
}

TEST_F(AiManagerTest, NoSocketIsATransportErrorAndCallsShareThePool) {
  // No simulator is running yet, so the connection itself fails and the error has no business
  // part.
  auto down = aimanager::GetSetting();
  ASSERT_FALSE(down);
  EXPECT_EQ(nullptr, down.error().Biz());
  EXPECT_NE("", down.error().Text());

  // Init is not run again: the client that has just failed must work as soon as the socket is
  // there.
  StartSim();
  // Atomic because all eight threads add to it.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += aimanager::GetSetting().has_value() ? 1 : 0;
    });
  }
  // Every thread has to finish before the counter and the request log are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(80, ok.load());
  // 8 threads with 10 calls each make 80 requests. An equal count in the log rules out lost
  // requests and silent repeats.
  EXPECT_EQ(80u, sim_->Requests().size());
}

}  // namespace
}  // namespace aimanager_test
