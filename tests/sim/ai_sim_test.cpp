// The AI-manager simulator's settings, request log, signature check, faults
// and reloading.
#include <signal.h>

#include "sim/ai_sim_fixture.h"
#include "support/child_process.h"

namespace simtest {
namespace {

using nlohmann::json;

TEST_F(AiSimTest, SettingsKeepWhatIsSetAndRefuseWhatIsUnknown) {
  StartSim();
  json detail = Get("/v1/setting/detail");
  EXPECT_EQ(0, detail["code"]);
  // The two unset settings look different: the volume's key is absent, while the GPU's is present
  // with an empty string.
  EXPECT_FALSE(detail["data"].contains("dataVol")) << "no volume chosen yet: " << detail;
  EXPECT_EQ("", detail["data"]["gpuId"]);

  EXPECT_EQ(0, Post("/v1/setting/set-data-vol", {{"vol", 2}})["code"]);
  // Follows the accepted volume 2, and the detail read below still shows 2, so a refused value
  // does not overwrite the setting.
  EXPECT_EQ(20101, Post("/v1/setting/set-data-vol", {{"vol", 0}})["code"]);
  EXPECT_EQ(20102, Post("/v1/setting/set-gpu", {{"gpuId", "gpu9"}})["code"]);
  EXPECT_EQ(0, Post("/v1/setting/set-gpu", {{"gpuId", "gpu1"}})["code"]);
  detail = Get("/v1/setting/detail");
  EXPECT_EQ(2, detail["data"]["dataVol"]);
  EXPECT_EQ("gpu1", detail["data"]["gpuId"]);

  EXPECT_EQ(json::parse(R"([{"id":"gpu0","name":"Sim GPU 0"},{"id":"gpu1","name":"Sim GPU 1"}])"),
            Get("/v1/setting/gpus")["data"]["list"]);
  EXPECT_EQ(true, Post("/v1/setting/validate-gpu", {{"gpuId", "gpu0"}})["data"]["available"]);
  // Validation reports an unknown GPU as unavailable in its data, whereas set-gpu above refuses
  // one with an error code.
  EXPECT_EQ(false, Post("/v1/setting/validate-gpu", {{"gpuId", "gpu7"}})["data"]["available"]);
  // The overall "passed" is false although the CPU passes, because the 2 GB of memory are below
  // the required 4 GB.
  EXPECT_EQ(json::parse(R"({"cpu":"8 cores","cpuRequirement":"4 cores","cpuPassed":true,"memory":"2 GB",
                            "memoryRequirement":"4 GB","memoryPassed":false,"passed":false})"),
            Get("/v1/setting/requirement-check")["data"]);
  EXPECT_EQ(json::parse(R"([{"name":"face-s","size":"120MB","available":true},
                            {"name":"face-xl","size":"900MB","available":false}])"),
            Get("/v1/install/face-options")["data"]["models"]);
  EXPECT_EQ(2u, Get("/v1/install/img-txt-rec-options")["data"]["models"].size());
}

TEST_F(AiSimTest, LogsEachRequestAsItArrived) {
  StartSim();
  // The space after the colon and the one before the brace would be lost if the body were parsed
  // and written out again, so the comparison below notices any such rewriting.
  const std::string body = "{\"gpuId\": \"gpu0\" }";
  // %41 is the escape for "A"; a log that decoded the target would show x=A.
  ASSERT_TRUE(Send("POST", "/v1/setting/validate-gpu?x=%41", body));
  ASSERT_TRUE(Send("GET", "/v1/setting/gpus"));
  std::vector<json> requests = sim_->Requests();
  // Has to be an ASSERT, since the checks below index both entries.
  ASSERT_EQ(2u, requests.size()) << sim_->Log();
  EXPECT_EQ("POST", requests[0]["method"]);
  EXPECT_EQ("/v1/setting/validate-gpu?x=%41", requests[0]["target"]) << "the raw target, escapes kept";
  EXPECT_EQ(body, requests[0]["body"].get<std::string>()) << "the body's exact bytes";
  EXPECT_EQ("vesk-photos", testproc::LoggedHeader(requests[0], "app-name"));
  EXPECT_EQ("application/json", testproc::LoggedHeader(requests[0], "content-type"));
  EXPECT_NE("", testproc::LoggedHeader(requests[0], "authx"));
  EXPECT_EQ("GET", requests[1]["method"]);
  EXPECT_EQ("", requests[1]["body"]);
  // Send signed this request itself, so "ok" also shows that the test's signer and the simulator
  // agree.
  EXPECT_EQ("ok", requests[1]["sign"]);
  EXPECT_EQ(std::string::npos, sim_->Log().find(AiSim::kSalt)) << "the salt is never printed";
}

TEST_F(AiSimTest, SignatureVerdicts) {
  StartSim();
  // Vectors worked out by hand from the signature's description: MD5 of
  // salt_path_nonce_timestamp_digest_key, the digest of "" for a GET without
  // a query and of the body bytes otherwise.
  struct Case {
    // An empty authx makes Send leave the header out, which is the "missing" case. The others pass
    // fixed header text, so these verdicts do not depend on RequestSigner, which Send would use if
    // no authx were given.
    std::string method, target, body, authx, verdict;
  } cases[] = {
      {"GET", "/v1/setting/detail", "", "nonce=123456&timestamp=1700000000000&sign=fccc06c27c15627294c6b31ee596d2d4",
       "ok"},
      {"POST", "/v1/setting/set-data-vol", R"({"vol":2})",
       "nonce=654321&timestamp=1700000000001&sign=0b40d634216eb000ee08638296e9de48", "ok"},
      // The same sign over other body bytes, another nonce, another path.
      {"POST", "/v1/setting/set-data-vol", R"({"vol": 2})",
       "nonce=654321&timestamp=1700000000001&sign=0b40d634216eb000ee08638296e9de48", "bad"},
      {"GET", "/v1/setting/detail", "", "nonce=123457&timestamp=1700000000000&sign=fccc06c27c15627294c6b31ee596d2d4",
       "bad"},
      {"GET", "/v1/setting/gpus", "", "nonce=123456&timestamp=1700000000000&sign=fccc06c27c15627294c6b31ee596d2d4",
       "bad"},
      {"GET", "/v1/setting/detail", "", "", "missing"},
      // A query key "sign" is part of the parameter text like any other.
      {"GET", "/v1/setting/detail?sign=zz&a=1", "",
       "nonce=123456&timestamp=1700000000000&sign=b2df98406b7ed0c9e53fdc436af66f59", "ok"},
      {"GET", "/v1/setting/detail?sign=zz&a=1", "",
       "nonce=123456&timestamp=1700000000000&sign=2b345f01bfc7a260d56aa7e15c47682f", "bad"},
  };
  // Only an answer is required here, whatever its status. Every case is sent before the log is
  // read, one after another, so entry i of the log belongs to case i.
  for (const Case& c : cases) ASSERT_TRUE(Send(c.method, c.target, c.body, c.authx)) << c.target;
  std::vector<json> requests = sim_->Requests();
  ASSERT_EQ(std::size(cases), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(cases[i].verdict, requests[i]["sign"].get<std::string>()) << "case " << i;

  // Without keys nothing is checked; with reject_bad_sign only a good sign is served.
  sim_->Reload("api_key: \"\"\n");
  // Send still adds its usual signature, so the verdict comes from the reloaded configuration and
  // not from a header being absent.
  ASSERT_TRUE(Send("GET", "/v1/setting/detail"));
  EXPECT_EQ("unchecked", sim_->Requests().back()["sign"]);
  sim_->Reload(AiSim::Config("reject_bad_sign: true\n"));
  // No header and a wrong sign are both turned away with 401; the correctly signed request after
  // them shows that the path itself is still served.
  EXPECT_EQ(401, Send("GET", "/v1/setting/detail", "", "")->status);
  EXPECT_EQ(401, Send("GET", "/v1/setting/detail", "", "nonce=1&timestamp=2&sign=00")->status);
  EXPECT_EQ(200, Send("GET", "/v1/setting/detail")->status);
}

TEST_F(AiSimTest, FaultsAnswerAsConfigured) {
  // The image-text model is declared as installed so that the second text call can succeed once
  // its fault is used up; without a model the service answers 20701.
  StartSim(AiSim::Config(R"(faults:
  - {path: /v1/setting/detail, action: status, status: 500, body: '{"code":0,"msg":"","data":{"gpuId":"x"}}'}
  - {path: /v1/setting/gpus, action: null_data}
  - {path: /v1/setting/requirement-check, action: non_json, body: "<html>oops"}
  - {srvName: com.vesk.txt2vec, action: biz_error, code: 42, msg: "model busy", times: 1}
  - {srvName: com.vesk.cluster, method: get_request_state, action: close}
  - {path: /v1/install/face-options, action: close_mid_reply}
  - {path: /v1/install/installed-face-model, action: delay, delay_ms: 30}
)") + "installed_img_txt: clip-512\n");
  // Send is used directly wherever the answer is not a 200 with a JSON envelope, because Get would
  // record a failure for it.
  auto status = Send("GET", "/v1/setting/detail");
  ASSERT_TRUE(status);
  EXPECT_EQ(500, status->status);
  EXPECT_EQ(R"({"code":0,"msg":"","data":{"gpuId":"x"}})", status->body);
  // Passes through Get because the "data" key is present, even though its value is null.
  EXPECT_EQ(json::parse(R"({"code":0,"msg":"","data":null})"), Get("/v1/setting/gpus"));
  EXPECT_EQ("<html>oops", Send("GET", "/v1/setting/requirement-check")->body);

  json busy = Call("com.vesk.txt2vec", "inferTxt2Vec", {{"txt", "cat"}});
  EXPECT_EQ(42, busy["code"]);
  EXPECT_EQ("model busy", busy["msg"]);
  EXPECT_EQ(0, Call("com.vesk.txt2vec", "inferTxt2Vec", {{"txt", "cat"}})["code"]) << "used up after once";
  // Only the named method of the service fails.
  EXPECT_EQ(20000, Call("com.vesk.cluster", "clusterEmbedding", json::object())["code"]);
  {
    // A successful Request would hold an answer; here the connection ends first and the result is
    // empty.
    testproc::HttpConn conn(AiSim::kSocket);
    std::string body = R"({"body":{"requestId":"x"},"method":"get_request_state","srvName":"com.vesk.cluster"})";
    EXPECT_FALSE(conn.Request("POST", "/v1/srv/call", {}, body)) << "closed without an answer";
  }
  {
    testproc::HttpConn conn(AiSim::kSocket);
    // Written by hand so that head and body can be read separately: the head must arrive complete
    // with status 200, and only reading the body may fail. Request would not show where the answer
    // broke off.
    ASSERT_TRUE(conn.Send("GET /v1/install/face-options HTTP/1.1\r\nHost: unix\r\n\r\n"));
    std::optional<testproc::HttpHead> head = conn.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(200, head->Status());
    std::string body;
    EXPECT_FALSE(conn.ReadBody(*head, &body, false)) << "the body ends short of its length: " << body;
  }
  EXPECT_EQ(0, Get("/v1/install/installed-face-model")["code"]) << "a delay answers normally";
}

TEST_F(AiSimTest, ReloadReplacesFaultsAndKeepsTheState) {
  StartSim();
  ASSERT_EQ(0, Post("/v1/setting/set-data-vol", {{"vol", 3}})["code"]);
  // The volume was set by a call and is not in this configuration, so finding 3 afterwards means
  // that the reload did not reset it.
  sim_->Reload(AiSim::Config("faults:\n  - {path: /v1/setting/gpus, action: biz_error, code: 7, msg: down}\n"));
  EXPECT_EQ(7, Get("/v1/setting/gpus")["code"]);
  EXPECT_EQ(3, Get("/v1/setting/detail")["data"]["dataVol"]) << "a reload keeps what calls changed";

  // A configuration that does not load leaves the running one in place.
  sim_->WriteConfig("faults: [{path: /x, action: explode}]\n");
  sim_->Process().Signal(SIGHUP);
  // Waiting for the message makes sure the simulator has dealt with the signal. Without it, the
  // next request could be answered before the reload was attempted, and code 7 would prove
  // nothing.
  EXPECT_TRUE(sim_->Process().WaitForStderr("unknown action \"explode\""));
  // Code 7 comes from the fault of the previous configuration, which is therefore still in force.
  EXPECT_EQ(7, Get("/v1/setting/gpus")["code"]);
}

TEST_F(AiSimTest, RefusesConfigurationsItCannotHonour) {
  struct Case {
    // Each text breaks one rule. The vector size, for example, is 100 = 6 * 16 + 4 and so no
    // multiple of 16, unlike the 768 of clip-768.
    std::string yaml, error;
  } cases[] = {
      {"sockett: /run/x.sock\n", "unknown key \"sockett\""},
      {"faults: [{path: /a, srvName: com.vesk.cluster, action: close}]\n", "either \"path\" or \"srvName\""},
      {"faults: [{srvName: com.vesk.cluster, action: biz_error}]\n", "biz_error needs a non-zero code"},
      {"img_txt_models: [{name: m, vector_size: 100}]\n", "multiple of 16"},
      {"installed_face: nope\n", "not in face_models"},
  };
  // Every case gets a simulator object of its own and StartSim is not called, so sim_ stays null
  // and TearDown has nothing to stop.
  for (const Case& c : cases) EXPECT_TRUE(AiSim(c.yaml).RefusesConfig(c.error));
}

}  // namespace
}  // namespace simtest
