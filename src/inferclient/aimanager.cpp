/*
 * Sends calls to the AI manager as HTTP requests and turns the answers into typed results. Init
 * stores one shared State, which the calls read without a lock, so it must finish before any of
 * them starts. A call goes through doGet or doPost, which build the request, and then doRequest,
 * which adds the app name, sends it, checks the status and decodes the envelope. Calls that run a
 * model service method take one more step in front, SrvCall, which wraps their arguments. Done and
 * Text then reduce the reply where the caller needs no optional record.
 */
#include "inferclient/aimanager.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "hubconfig/config.h"
#include "hubhttp/curl_transport.h"
#include "hubhttp/http.h"
#include "hublog/log.h"
#include "hubweb/status.h"
#include "inferclient/envelope.h"
#include "inferclient/json_body.h"
#include "sigtransport/round_trip.h"

namespace aimanager {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using nlohmann::json;

struct State {
  std::string app_name;
  std::unique_ptr<hubhttp::Client> client;
};
// Written by Init before any call, only read afterwards.
std::unique_ptr<const State> state;

// Null until Init has stored a state; doRequest turns that into an error instead of dereferencing
// it.
const State* Current() { return state.get(); }

// Checks from the outside in, and the first failure ends the call: state, transport, HTTP status,
// reading the body, envelope. T must be one of the types DecodeEnvelope is instantiated for at the
// end of envelope.cpp, or the program does not link.
template <class T>
Result<std::optional<T>> doRequest(hubhttp::Request req) {
  const State* s = Current();
  if (s == nullptr) return Fail(Error("aimanager: Init has not run"));
  hubhttp::SetHeader(req.headers, "app-name", s->app_name);
  auto resp = s->client->Do(std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Error(std::string(hubweb::StatusText(resp->status))));
  auto body = resp->Body();
  if (!body) return Fail(body.error());
  return DecodeEnvelope<T>(*body);
}

hubhttp::Request NewRequest(std::string method, const std::string& path) {
  hubhttp::Request req;
  req.method = std::move(method);
  req.url = "http://unix" + path;
  // With room for "app-name" and "Authx".
  req.headers.reserve(3);
  req.headers.emplace_back("content-type", "application/json");
  return req;
}

template <class T>
Result<std::optional<T>> doGet(const std::string& path) {
  return doRequest<T>(NewRequest("GET", path));
}

// Serialises the body before it builds the request, so a NaN or an infinity in it fails here and
// nothing is sent.
template <class T>
Result<std::optional<T>> doPost(const std::string& path, const json& body) {
  auto text = MarshalBody(body);
  if (!text) return Fail(text.error());
  hubhttp::Request req = NewRequest("POST", path);
  req.body = hubhttp::StringBody(std::move(*text));
  return doRequest<T>(std::move(req));
}

// Keeps only success or failure. Null data counts as success, and so does any other data, since
// AnyData accepts every JSON value.
Status Done(const Result<std::optional<AnyData>>& r) {
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> Text(const Result<std::optional<std::string>>& r) {
  if (!r) return Fail(r.error());
  return r->value_or("");
}

// The model services share one path, and the body picks the operation: the text "cat" given to
// SrvCallTxt2Vec is posted as
// {"body":{"txt":"cat"},"method":"inferTxt2Vec","srvName":"com.vesk.txt2vec"}.
template <class T>
Result<std::optional<T>> SrvCall(const char* srv, const char* method, json body) {
  return doPost<T>("/v1/srv/call", json{{"srvName", srv}, {"method", method}, {"body", std::move(body)}});
}

// The two clustering starts send the same four fields to the same service and differ only in
// `method`, so a change to the fields here reaches both.
Reply<ClusterClusterEmbeddingResp> StartCluster(const char* method, float eps, int64_t minSamples,
                                                const std::string& embeddingsFile, const std::string& outFile) {
  return SrvCall<ClusterClusterEmbeddingResp>(
      "com.vesk.cluster", method,
      {{"eps", eps}, {"minSamples", minSamples}, {"embeddingsFile", embeddingsFile}, {"outFile", outFile}});
}

}  // namespace

void Init() {
  std::string name = hubconfig::GetString("app.name");
  if (name.empty()) throw Error("app.name is missing from the configuration");
  for (std::string_view key : {sigtransport::kBackendSaltSetting, sigtransport::kSignKeySetting}) {
    if (hubconfig::GetString(key).empty()) hublog::Warnf("%s is not set: every AI-manager call will fail", key);
  }
  // Built from the inside out: the socket transport, the signer around it, then the client on top.
  // The signing key is read once here, so a changed setting takes effect only with another Init.
  auto signer = std::make_shared<sigtransport::Signer>(
      std::make_shared<hubhttp::CurlTransport>(hubhttp::LocalServiceOptions(kSocket)),
      hubconfig::GetString(sigtransport::kSignKeySetting), false);
  auto next = std::make_unique<State>();
  next->app_name = std::move(name);
  // Zero stands for no time limit, not for one that has already run out.
  next->client = std::make_unique<hubhttp::Client>(std::move(signer), std::chrono::milliseconds(0));
  // Stored last, so a throw above leaves the earlier state in place. This also destroys the
  // earlier client, so no call may still be using it.
  state = std::move(next);
}

Reply<RequirementCheckResp> RequirementCheck() { return doGet<RequirementCheckResp>("/v1/setting/requirement-check"); }
Reply<SettingResp> GetSetting() { return doGet<SettingResp>("/v1/setting/detail"); }
Reply<GPUsResp> GetGpus() { return doGet<GPUsResp>("/v1/setting/gpus"); }
// The doubled braces matter: the inner pair is one member, which makes the body {"vol":2}. Single
// braces would make it the array ["vol",2].
Status SetDataVol(int64_t vol) { return Done(doPost<AnyData>("/v1/setting/set-data-vol", {{"vol", vol}})); }
Reply<ValidateGPUResp> ValidateGpu(const std::string& gpuId) {
  return doPost<ValidateGPUResp>("/v1/setting/validate-gpu", {{"gpuId", gpuId}});
}
Status SetGpu(const std::string& gpuId) { return Done(doPost<AnyData>("/v1/setting/set-gpu", {{"gpuId", gpuId}})); }

Reply<InstallFaceOptionsResp> GetInstallFaceOptions() {
  return doGet<InstallFaceOptionsResp>("/v1/install/face-options");
}
Status InstallFace(const std::string& modelName) {
  return Done(doPost<AnyData>("/v1/install/face", {{"modelName", modelName}}));
}
Reply<ProcessStatusResp> GetInstallFaceProcess() { return doGet<ProcessStatusResp>("/v1/install/face-process"); }
Result<std::string> GetInstalledFaceModel() { return Text(doGet<std::string>("/v1/install/installed-face-model")); }
// nullptr becomes a JSON null, so the request carries the text null and not an empty body.
Status UninstallFace() { return Done(doPost<AnyData>("/v1/uninstall/face", nullptr)); }
Status CancelFaceInstall() { return Done(doPost<AnyData>("/v1/install/cancel-face-install", nullptr)); }
Reply<InstallImgTxtRecOptionsResp> GetInstallImgTxtRecOptions() {
  return doGet<InstallImgTxtRecOptionsResp>("/v1/install/img-txt-rec-options");
}
Status InstallImgTxtRec(const std::string& modelName) {
  return Done(doPost<AnyData>("/v1/install/img-txt-rec", {{"modelName", modelName}}));
}
Reply<ProcessStatusResp> GetInstallImgTxtRecProcess() {
  return doGet<ProcessStatusResp>("/v1/install/img-txt-rec-process");
}
Result<std::string> GetInstalledImgTxtRecModel() {
  return Text(doGet<std::string>("/v1/install/installed-img-txt-rec-model"));
}
Status UninstallImgTxtRec() { return Done(doPost<AnyData>("/v1/uninstall/img-txt-rec", nullptr)); }
Status CancelImgTxtRecInstall() { return Done(doPost<AnyData>("/v1/install/cancel-img-txt-rec-install", nullptr)); }

// Has its own path and needs only the service's name, so it does not go through SrvCall.
Status SrvRelease(const std::string& srvName) {
  return Done(doPost<AnyData>("/v1/srv/release", {{"srvName", srvName}}));
}
// The JSON value keeps the C++ types, so `resolution` is written as an integer, such as 640, and
// `confidence` as a 32-bit float, such as 0.5.
Reply<FaceDetectionResp> SrvCallFaceDet(const std::string& image, int64_t resolution, float confidence) {
  return SrvCall<FaceDetectionResp>("com.vesk.face_det", "inferFaceDetection",
                                    {{"image", image}, {"confidence", confidence}, {"resolution", resolution}});
}
Reply<Img2VecResp> SrvCallImg2Vec(const std::string& image) {
  return SrvCall<Img2VecResp>("com.vesk.img2vec", "inferImg2Vec", {{"image", image}});
}
Reply<Txt2VecResp> SrvCallTxt2Vec(const std::string& txt) {
  return SrvCall<Txt2VecResp>("com.vesk.txt2vec", "inferTxt2Vec", {{"txt", txt}});
}
Reply<ClusterClusterEmbeddingResp> SrvCallClusterClusterEmbedding(float eps, int64_t minSamples,
                                                                  const std::string& embeddingsFile,
                                                                  const std::string& outFile) {
  return StartCluster("clusterEmbedding", eps, minSamples, embeddingsFile, outFile);
}
Reply<ClusterClusterEmbeddingResp> SrvCallClusterMultipleChildren(float eps, int64_t minSamples,
                                                                  const std::string& embeddingsFile,
                                                                  const std::string& outFile) {
  return StartCluster("multipleChildren", eps, minSamples, embeddingsFile, outFile);
}
// Uses the clustering service too, but its answer comes in the reply itself, with no request id to
// poll.
Reply<ImageCompositionDetectionResp> SrvCallImageCompositionDetection(const std::string& inputFile) {
  return SrvCall<ImageCompositionDetectionResp>("com.vesk.cluster", "imageCompositionDetection",
                                                {{"inputFile", inputFile}});
}
// Takes the RequestId of a clustering start. The record holds only Running, so false does not tell
// whether the work succeeded.
Reply<ClusterRequestStateResp> SrvCallClusterGetRequestState(const std::string& requestId) {
  return SrvCall<ClusterRequestStateResp>("com.vesk.cluster", "get_request_state", {{"requestId", requestId}});
}

}  // namespace aimanager
