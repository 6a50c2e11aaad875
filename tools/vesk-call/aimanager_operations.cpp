// The AI-manager client's operations: every endpoint function.
#include "inferclient/aimanager.h"
#include "operation.h"

namespace vesk_call {
namespace {

using nlohmann::json;
namespace ai = aimanager;

// Every row in the table below shares this list, so a step added here applies to all of them, the
// settings queries included.
constexpr const char* kSteps[] = {"inferclient.Init"};

// The results with the AI manager's own keys.
json ToJson(const ai::SettingResp& r) {
  // DataVol may be absent, and then the key stays with a null value instead of vanishing, so a
  // reader finds the same keys each time.
  return {{"dataVol", r.DataVol ? json(*r.DataVol) : json(nullptr)}, {"gpuId", r.GpuId}};
}
json ToJson(const ai::GPUsResp& r) {
  // Starting from an array matters when List is empty: the result is then [] where a default json
  // would print null.
  json list = json::array();
  for (const auto& g : r.List) list.push_back({{"id", g.Id}, {"name", g.Name}});
  return {{"list", list}};
}
json ToJson(const ai::ValidateGPUResp& r) { return {{"available", r.Available}}; }
json ToJson(const ai::RequirementCheckResp& r) {
  // The verdicts are copied as they came; passed is not worked out here from cpuPassed and
  // memoryPassed.
  return {{"cpu", r.Cpu},       {"cpuRequirement", r.CpuRequirement},       {"cpuPassed", r.CpuPassed},
          {"memory", r.Memory}, {"memoryRequirement", r.MemoryRequirement}, {"memoryPassed", r.MemoryPassed},
          {"passed", r.Passed}};
}
json ToJson(const ai::InstallFaceOptionsResp& r) {
  json list = json::array();
  for (const auto& m : r.Models) list.push_back({{"name", m.Name}, {"size", m.Size}, {"available", m.Available}});
  return {{"models", list}};
}
json ToJson(const ai::ProcessStatusResp& r) {
  // An error reported in ErrorCode and ErrorMsg stays inside a successful outcome. Only a call
  // that itself failed turns into a failure, and that happens in Out.
  return {{"processing", r.Processing}, {"percentage", r.Percentage}, {"completed", r.Completed},
          {"errorCode", r.ErrorCode},   {"errorMsg", r.ErrorMsg},     {"modelName", r.ModelName}};
}
json ToJson(const ai::FaceDetectionResp& r) {
  json list = json::array();
  for (const auto& e : r.EmbeddingList) {
    list.push_back({{"embedding", e.Embedding}, {"bbox", e.Bbox}, {"gender", e.Gender}, {"age", e.Age}});
  }
  return {{"embeddingList", list}};
}
json ToJson(const ai::Img2VecResp& r) { return {{"embedding", r.Embedding}}; }
json ToJson(const ai::ClusterClusterEmbeddingResp& r) { return {{"requestId", r.RequestId}}; }
json ToJson(const ai::ClusterRequestStateResp& r) { return {{"running", r.Running}}; }
json ToJson(const ai::ImageCompositionDetectionResp& r) { return {{"composition", r.Composition}}; }

// An absent result is null.
template <class T>
Outcome Out(const ai::Reply<T>& r) {
  // Three cases: a failed call passes its error on, a success without a value gives null, and a
  // value goes to the ToJson overload for T. Those overloads must stand above this template: the
  // ai types live in another namespace, so argument-dependent lookup would not find one declared
  // later.
  if (!r) return hubmodel::Fail(r.error());
  return *r ? ToJson(**r) : json(nullptr);
}
Outcome Out(const hubmodel::Result<std::string>& r) {
  if (!r) return hubmodel::Fail(r.error());
  // An empty text comes out as "" and not as null, so it differs from an absent result.
  return json(*r);
}
// Success carries no data here, so null just means that the call went through; the same null
// stands for an absent result in the template above.
Outcome Out(const hubmodel::Status& r) {
  if (!r) return hubmodel::Fail(r.error());
  return json(nullptr);
}

// Positions in these lists are the indices the rows below read, and the kind fixes the accessor:
// Int and Float32 use their own, while Text serves both Text and Path. Reordering a list means
// renumbering its lambdas.
constexpr Param kVol[] = {{"vol", Kind::Int}};
constexpr Param kGpuId[] = {{"gpuId", Kind::Text}};
constexpr Param kModelName[] = {{"modelName", Kind::Text}};
constexpr Param kSrvName[] = {{"srvName", Kind::Text}};
constexpr Param kFaceDet[] = {{"image", Kind::Path}, {"resolution", Kind::Int}, {"confidence", Kind::Float32}};
constexpr Param kImage[] = {{"image", Kind::Path}};
constexpr Param kTxt[] = {{"txt", Kind::Text}};
// Both clustering rows use this list, so a change of order or kind must be made in both lambdas.
constexpr Param kCluster[] = {
    {"eps", Kind::Float32}, {"minSamples", Kind::Int}, {"embeddingsFile", Kind::Path}, {"outFile", Kind::Path}};
constexpr Param kInputFile[] = {{"inputFile", Kind::Path}};
constexpr Param kRequestId[] = {{"requestId", Kind::Text}};

// clang-format off
constexpr Operation kOperations[] = {
    // settings
    {"RequirementCheck", kSteps, {}, [](const Args&) { return Out(ai::RequirementCheck()); }},
    {"GetSetting", kSteps, {}, [](const Args&) { return Out(ai::GetSetting()); }},
    {"GetGpus", kSteps, {}, [](const Args&) { return Out(ai::GetGpus()); }},
    {"SetDataVol", kSteps, kVol, [](const Args& a) { return Out(ai::SetDataVol(a.Int(0))); }},
    {"ValidateGpu", kSteps, kGpuId, [](const Args& a) { return Out(ai::ValidateGpu(a.Text(0))); }},
    {"SetGpu", kSteps, kGpuId, [](const Args& a) { return Out(ai::SetGpu(a.Text(0))); }},
    // model packages
    {"GetInstallFaceOptions", kSteps, {}, [](const Args&) { return Out(ai::GetInstallFaceOptions()); }},
    {"InstallFace", kSteps, kModelName, [](const Args& a) { return Out(ai::InstallFace(a.Text(0))); }},
    {"GetInstallFaceProcess", kSteps, {}, [](const Args&) { return Out(ai::GetInstallFaceProcess()); }},
    {"GetInstalledFaceModel", kSteps, {}, [](const Args&) { return Out(ai::GetInstalledFaceModel()); }},
    {"UninstallFace", kSteps, {}, [](const Args&) { return Out(ai::UninstallFace()); }},
    {"CancelFaceInstall", kSteps, {}, [](const Args&) { return Out(ai::CancelFaceInstall()); }},
    {"GetInstallImgTxtRecOptions", kSteps, {}, [](const Args&) { return Out(ai::GetInstallImgTxtRecOptions()); }},
    {"InstallImgTxtRec", kSteps, kModelName, [](const Args& a) { return Out(ai::InstallImgTxtRec(a.Text(0))); }},
    {"GetInstallImgTxtRecProcess", kSteps, {}, [](const Args&) { return Out(ai::GetInstallImgTxtRecProcess()); }},
    {"GetInstalledImgTxtRecModel", kSteps, {}, [](const Args&) { return Out(ai::GetInstalledImgTxtRecModel()); }},
    {"UninstallImgTxtRec", kSteps, {}, [](const Args&) { return Out(ai::UninstallImgTxtRec()); }},
    {"CancelImgTxtRecInstall", kSteps, {}, [](const Args&) { return Out(ai::CancelImgTxtRecInstall()); }},
    // model services
    {"SrvRelease", kSteps, kSrvName, [](const Args& a) { return Out(ai::SrvRelease(a.Text(0))); }},
    {"SrvCallFaceDet", kSteps, kFaceDet,
     [](const Args& a) { return Out(ai::SrvCallFaceDet(a.Text(0), a.Int(1), a.Float32(2))); }},
    {"SrvCallImg2Vec", kSteps, kImage, [](const Args& a) { return Out(ai::SrvCallImg2Vec(a.Text(0))); }},
    {"SrvCallTxt2Vec", kSteps, kTxt, [](const Args& a) { return Out(ai::SrvCallTxt2Vec(a.Text(0))); }},
    {"SrvCallClusterClusterEmbedding", kSteps, kCluster,
     [](const Args& a) {
       // embeddingsFile is at 2 and outFile at 3. Both are read as texts, so swapping them would
       // still compile and hand the call the two files the wrong way round.
       return Out(ai::SrvCallClusterClusterEmbedding(a.Float32(0), a.Int(1), a.Text(2), a.Text(3)));
     }},
    {"SrvCallClusterMultipleChildren", kSteps, kCluster,
     [](const Args& a) {
       return Out(ai::SrvCallClusterMultipleChildren(a.Float32(0), a.Int(1), a.Text(2), a.Text(3)));
     }},
    {"SrvCallImageCompositionDetection", kSteps, kInputFile,
     [](const Args& a) { return Out(ai::SrvCallImageCompositionDetection(a.Text(0))); }},
    {"SrvCallClusterGetRequestState", kSteps, kRequestId,
     [](const Args& a) { return Out(ai::SrvCallClusterGetRequestState(a.Text(0))); }},
};
// clang-format on

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const Operation> AiManagerOperations() { return kOperations; }

}  // namespace vesk_call
