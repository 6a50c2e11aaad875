#pragma once
// The AI-manager client: the service's only road to the platform's AI
// manager (settings, model packages and the model services), over HTTP on
// its unix socket, every request signed (sigtransport::Signer with the
// backend salt and app.platform.sign-key).
//
// Every call returns its result or an error, and logs nothing:
//   - the transport's error when no answer came (no socket, a broken
//     connection, an answer cut short);
//   - for an HTTP status other than 200, an error whose text is the status's
//     reason phrase ("Internal Server Error"); the body is not read;
//   - a decoding error for a body that is not the JSON envelope
//     {"code", "msg", "data"} of the expected types (a missing field keeps
//     its zero value);
//   - for a non-zero "code", the BizError {code, msg} (Error::Biz()).
// Otherwise the typed calls give their data, std::nullopt when "data" is
// null or absent. There is no time-out: a call waits as long as the AI
// manager takes.
//
// Init runs once at start-up before any call; the calls are then safe from
// any number of threads (at most 50 connections to the socket, 30 idle).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hubmodel/error.h"

namespace aimanager {

inline constexpr const char* kSocket = "/var/run/ai_manager_internal.sock";

struct SettingResp {
  std::optional<int64_t> DataVol;  // none: no data volume chosen yet
  std::string GpuId;
};
struct GPU {
  std::string Id;
  std::string Name;
};
struct GPUsResp {
  std::vector<GPU> List;
};
struct ValidateGPUResp {
  bool Available = false;
};
struct RequirementCheckResp {
  std::string Cpu;
  std::string CpuRequirement;
  bool CpuPassed = false;
  std::string Memory;
  std::string MemoryRequirement;
  bool MemoryPassed = false;
  bool Passed = false;
};
struct ModelOption {
  std::string Name;
  std::string Size;
  bool Available = false;
};
struct InstallFaceOptionsResp {
  std::vector<ModelOption> Models;
};
using InstallImgTxtRecOptionsResp = InstallFaceOptionsResp;
struct ProcessStatusResp {
  std::string Processing;
  float Percentage = 0;
  bool Completed = false;
  int64_t ErrorCode = 0;
  std::string ErrorMsg;
  std::string ModelName;
};
struct EmbeddingEntry {
  std::vector<float> Embedding;  // the face vector
  std::vector<float> Bbox;       // the face box
  int64_t Gender = 0;
  int64_t Age = 0;
};
struct FaceDetectionResp {
  std::vector<EmbeddingEntry> EmbeddingList;
};
struct Img2VecResp {
  std::vector<float> Embedding;
};
using Txt2VecResp = Img2VecResp;
struct ClusterClusterEmbeddingResp {
  std::string RequestId;
};
struct ClusterRequestStateResp {
  bool Running = false;
};
struct ImageCompositionDetectionResp {
  bool Composition = false;
};

template <class T>
using Reply = hubmodel::Result<std::optional<T>>;

// Reads app.name and builds the client; throws hubmodel::Error "app.name is
// missing from the configuration" when it is empty. A missing backend salt
// or signing key is no failure here: it is warned about, naming the key,
// and each call then fails naming it, before anything is sent. Not
// thread-safe; a later Init replaces the client (tests).
void Init();

// ---- settings ----
Reply<RequirementCheckResp> RequirementCheck();
Reply<SettingResp> GetSetting();
Reply<GPUsResp> GetGpus();
hubmodel::Status SetDataVol(int64_t vol);
Reply<ValidateGPUResp> ValidateGpu(const std::string& gpuId);
hubmodel::Status SetGpu(const std::string& gpuId);

// ---- model packages ----
// The install calls only start an installation; its progress comes from the
// matching process call. An installed-model name of "" means none (null
// data gives "" too).
Reply<InstallFaceOptionsResp> GetInstallFaceOptions();
hubmodel::Status InstallFace(const std::string& modelName);
Reply<ProcessStatusResp> GetInstallFaceProcess();
hubmodel::Result<std::string> GetInstalledFaceModel();
hubmodel::Status UninstallFace();
hubmodel::Status CancelFaceInstall();
Reply<InstallImgTxtRecOptionsResp> GetInstallImgTxtRecOptions();
hubmodel::Status InstallImgTxtRec(const std::string& modelName);
Reply<ProcessStatusResp> GetInstallImgTxtRecProcess();
hubmodel::Result<std::string> GetInstalledImgTxtRecModel();
hubmodel::Status UninstallImgTxtRec();
hubmodel::Status CancelImgTxtRecInstall();

// ---- model services ----
hubmodel::Status SrvRelease(const std::string& srvName);
Reply<FaceDetectionResp> SrvCallFaceDet(const std::string& image, int64_t resolution, float confidence);
Reply<Img2VecResp> SrvCallImg2Vec(const std::string& image);
Reply<Txt2VecResp> SrvCallTxt2Vec(const std::string& txt);
// The clustering calls only start the work; poll SrvCallClusterGetRequestState
// until it is not running, then read `outFile`.
Reply<ClusterClusterEmbeddingResp> SrvCallClusterClusterEmbedding(float eps, int64_t minSamples,
                                                                  const std::string& embeddingsFile,
                                                                  const std::string& outFile);
Reply<ClusterClusterEmbeddingResp> SrvCallClusterMultipleChildren(float eps, int64_t minSamples,
                                                                  const std::string& embeddingsFile,
                                                                  const std::string& outFile);
Reply<ImageCompositionDetectionResp> SrvCallImageCompositionDetection(const std::string& inputFile);
Reply<ClusterRequestStateResp> SrvCallClusterGetRequestState(const std::string& requestId);

}  // namespace aimanager
