#include "inferclient/aimanager.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "hubconfig/config.h"
#include "hubhttp/curl_transport.h"
#include "hubhttp/http.h"
#include "hublog/log.h"
#include "hubweb/status.h"
#include "inferclient/json_body.h"
#include "sigtransport/round_trip.h"

namespace aimanager {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using nlohmann::json;

// Bodies nest a few levels; anything deeper is not an answer of the service.
constexpr int kMaxDepth = 64;

struct State {
  std::string app_name;
  std::unique_ptr<hubhttp::Client> client;
};
// Written by Init before any call, only read afterwards.
std::unique_ptr<const State> state;

// ---- decoding: each present field must have its type; null or absent
// keeps the zero value ----

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Mistyped(const char* key, const char* want, const json& got) {
  throw DecodeError(std::string("json: cannot decode ") + got.type_name() + " into field \"" + key + "\" of type " +
                    want);
}

const json* FieldOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

void Read(const json& obj, const char* key, std::string& out) {
  if (const json* v = FieldOf(obj, key)) {
    if (!v->is_string()) Mistyped(key, "text", *v);
    out = v->get<std::string>();
  }
}

void Read(const json& obj, const char* key, bool& out) {
  if (const json* v = FieldOf(obj, key)) {
    if (!v->is_boolean()) Mistyped(key, "bool", *v);
    out = v->get<bool>();
  }
}

int64_t Int(const json& v, const char* key) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) return v.get<int64_t>();
  Mistyped(key, "int64", v);
}

void Read(const json& obj, const char* key, int64_t& out) {
  if (const json* v = FieldOf(obj, key)) out = Int(*v, key);
}

void Read(const json& obj, const char* key, std::optional<int64_t>& out) {
  if (const json* v = FieldOf(obj, key)) out = Int(*v, key);
}

float Float(const json& v, const char* key) {
  if (!v.is_number()) Mistyped(key, "float32", v);
  return static_cast<float>(v.get<double>());
}

void Read(const json& obj, const char* key, float& out) {
  if (const json* v = FieldOf(obj, key)) out = Float(*v, key);
}

void Read(const json& obj, const char* key, std::vector<float>& out) {
  if (const json* v = FieldOf(obj, key)) {
    if (!v->is_array()) Mistyped(key, "[]float32", *v);
    out.clear();
    out.reserve(v->size());
    for (const json& x : *v) out.push_back(Float(x, key));
  }
}

void Object(const json& v, const char* what) {
  if (!v.is_object()) Mistyped(what, "object", v);
}

template <class T>
void Read(const json& obj, const char* key, std::vector<T>& out);

void Decode(const json& v, GPU& r) {
  Object(v, "list");
  Read(v, "id", r.Id);
  Read(v, "name", r.Name);
}
void Decode(const json& v, ModelOption& r) {
  Object(v, "models");
  Read(v, "name", r.Name);
  Read(v, "size", r.Size);
  Read(v, "available", r.Available);
}
void Decode(const json& v, EmbeddingEntry& r) {
  Object(v, "embeddingList");
  Read(v, "embedding", r.Embedding);
  Read(v, "bbox", r.Bbox);
  Read(v, "gender", r.Gender);
  Read(v, "age", r.Age);
}

template <class T>
void Read(const json& obj, const char* key, std::vector<T>& out) {
  if (const json* v = FieldOf(obj, key)) {
    if (!v->is_array()) Mistyped(key, "array", *v);
    out.clear();
    for (const json& item : *v) {
      T t;
      Decode(item, t);
      out.push_back(std::move(t));
    }
  }
}

void Decode(const json& v, SettingResp& r) {
  Object(v, "data");
  Read(v, "dataVol", r.DataVol);
  Read(v, "gpuId", r.GpuId);
}
void Decode(const json& v, GPUsResp& r) {
  Object(v, "data");
  Read(v, "list", r.List);
}
void Decode(const json& v, ValidateGPUResp& r) {
  Object(v, "data");
  Read(v, "available", r.Available);
}
void Decode(const json& v, RequirementCheckResp& r) {
  Object(v, "data");
  Read(v, "cpu", r.Cpu);
  Read(v, "cpuRequirement", r.CpuRequirement);
  Read(v, "cpuPassed", r.CpuPassed);
  Read(v, "memory", r.Memory);
  Read(v, "memoryRequirement", r.MemoryRequirement);
  Read(v, "memoryPassed", r.MemoryPassed);
  Read(v, "passed", r.Passed);
}
void Decode(const json& v, InstallFaceOptionsResp& r) {
  Object(v, "data");
  Read(v, "models", r.Models);
}
void Decode(const json& v, ProcessStatusResp& r) {
  Object(v, "data");
  Read(v, "processing", r.Processing);
  Read(v, "percentage", r.Percentage);
  Read(v, "completed", r.Completed);
  Read(v, "errorCode", r.ErrorCode);
  Read(v, "errorMsg", r.ErrorMsg);
  Read(v, "modelName", r.ModelName);
}
void Decode(const json& v, FaceDetectionResp& r) {
  Object(v, "data");
  Read(v, "embeddingList", r.EmbeddingList);
}
void Decode(const json& v, Img2VecResp& r) {
  Object(v, "data");
  Read(v, "embedding", r.Embedding);
}
void Decode(const json& v, ClusterClusterEmbeddingResp& r) {
  Object(v, "data");
  Read(v, "requestId", r.RequestId);
}
void Decode(const json& v, ClusterRequestStateResp& r) {
  Object(v, "data");
  Read(v, "running", r.Running);
}
void Decode(const json& v, ImageCompositionDetectionResp& r) {
  Object(v, "data");
  Read(v, "composition", r.Composition);
}
void Decode(const json& v, std::string& r) {
  if (!v.is_string()) Mistyped("data", "text", v);
  r = v.get<std::string>();
}
// The data of the calls whose result nobody reads: any JSON value.
struct Ignored {};
void Decode(const json&, Ignored&) {}

// The envelope's data; the whole body must be JSON of at most kMaxDepth levels.
template <class T>
Result<std::optional<T>> DecodeEnvelope(std::string_view body) {
  try {
    json env = json::parse(body, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw DecodeError("json: nesting deeper than " + std::to_string(kMaxDepth));
      return true;
    });
    if (env.is_null()) return std::nullopt;
    Object(env, "envelope");
    int64_t code = 0;
    std::string msg;
    Read(env, "code", code);
    Read(env, "msg", msg);
    if (code != 0) return Fail(Error(hubmodel::bizerror::BizError{static_cast<int>(code), msg}));
    const json* data = FieldOf(env, "data");
    if (data == nullptr) return std::nullopt;
    T out{};
    Decode(*data, out);
    return out;
  } catch (const DecodeError& e) {
    return Fail(Error(e.what()));
  } catch (const json::exception& e) {
    return Fail(Error(std::string("json: ") + e.what()));
  }
}

const State* Current() { return state.get(); }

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
  req.headers = {{"content-type", "application/json"}};
  return req;
}

template <class T>
Result<std::optional<T>> doGet(const std::string& path) {
  return doRequest<T>(NewRequest("GET", path));
}

template <class T>
Result<std::optional<T>> doPost(const std::string& path, const json& body) {
  auto text = MarshalBody(body);
  if (!text) return Fail(text.error());
  hubhttp::Request req = NewRequest("POST", path);
  req.body = hubhttp::StringBody(std::move(*text));
  return doRequest<T>(std::move(req));
}

Status Done(const Result<std::optional<Ignored>>& r) {
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> Text(const Result<std::optional<std::string>>& r) {
  if (!r) return Fail(r.error());
  return r->value_or("");
}

template <class T>
Result<std::optional<T>> SrvCall(const char* srv, const char* method, json body) {
  return doPost<T>("/v1/srv/call", json{{"srvName", srv}, {"method", method}, {"body", std::move(body)}});
}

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
  hubhttp::CurlTransportOptions options;
  options.unix_socket = kSocket;
  options.max_idle = 30;
  options.idle_timeout = std::chrono::seconds(300);
  options.max_conns_per_host = 50;
  options.compression = false;
  auto signer = std::make_shared<sigtransport::Signer>(std::make_shared<hubhttp::CurlTransport>(std::move(options)),
                                                       hubconfig::GetString(sigtransport::kSignKeySetting), false);
  auto next = std::make_unique<State>();
  next->app_name = std::move(name);
  next->client = std::make_unique<hubhttp::Client>(std::move(signer), std::chrono::milliseconds(0));
  state = std::move(next);
}

Reply<RequirementCheckResp> RequirementCheck() { return doGet<RequirementCheckResp>("/v1/setting/requirement-check"); }
Reply<SettingResp> GetSetting() { return doGet<SettingResp>("/v1/setting/detail"); }
Reply<GPUsResp> GetGpus() { return doGet<GPUsResp>("/v1/setting/gpus"); }
Status SetDataVol(int64_t vol) { return Done(doPost<Ignored>("/v1/setting/set-data-vol", {{"vol", vol}})); }
Reply<ValidateGPUResp> ValidateGpu(const std::string& gpuId) {
  return doPost<ValidateGPUResp>("/v1/setting/validate-gpu", {{"gpuId", gpuId}});
}
Status SetGpu(const std::string& gpuId) { return Done(doPost<Ignored>("/v1/setting/set-gpu", {{"gpuId", gpuId}})); }

Reply<InstallFaceOptionsResp> GetInstallFaceOptions() {
  return doGet<InstallFaceOptionsResp>("/v1/install/face-options");
}
Status InstallFace(const std::string& modelName) {
  return Done(doPost<Ignored>("/v1/install/face", {{"modelName", modelName}}));
}
Reply<ProcessStatusResp> GetInstallFaceProcess() { return doGet<ProcessStatusResp>("/v1/install/face-process"); }
Result<std::string> GetInstalledFaceModel() { return Text(doGet<std::string>("/v1/install/installed-face-model")); }
Status UninstallFace() { return Done(doPost<Ignored>("/v1/uninstall/face", nullptr)); }
Status CancelFaceInstall() { return Done(doPost<Ignored>("/v1/install/cancel-face-install", nullptr)); }
Reply<InstallImgTxtRecOptionsResp> GetInstallImgTxtRecOptions() {
  return doGet<InstallImgTxtRecOptionsResp>("/v1/install/img-txt-rec-options");
}
Status InstallImgTxtRec(const std::string& modelName) {
  return Done(doPost<Ignored>("/v1/install/img-txt-rec", {{"modelName", modelName}}));
}
Reply<ProcessStatusResp> GetInstallImgTxtRecProcess() {
  return doGet<ProcessStatusResp>("/v1/install/img-txt-rec-process");
}
Result<std::string> GetInstalledImgTxtRecModel() {
  return Text(doGet<std::string>("/v1/install/installed-img-txt-rec-model"));
}
Status UninstallImgTxtRec() { return Done(doPost<Ignored>("/v1/uninstall/img-txt-rec", nullptr)); }
Status CancelImgTxtRecInstall() { return Done(doPost<Ignored>("/v1/install/cancel-img-txt-rec-install", nullptr)); }

Status SrvRelease(const std::string& srvName) {
  return Done(doPost<Ignored>("/v1/srv/release", {{"srvName", srvName}}));
}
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
Reply<ImageCompositionDetectionResp> SrvCallImageCompositionDetection(const std::string& inputFile) {
  return SrvCall<ImageCompositionDetectionResp>("com.vesk.cluster", "imageCompositionDetection",
                                                {{"inputFile", inputFile}});
}
Reply<ClusterRequestStateResp> SrvCallClusterGetRequestState(const std::string& requestId) {
  return SrvCall<ClusterRequestStateResp>("com.vesk.cluster", "get_request_state", {{"requestId", requestId}});
}

}  // namespace aimanager
