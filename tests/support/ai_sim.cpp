#include "support/ai_sim.h"

#include <sstream>

#include "hubutils/strings/ascii.h"

namespace testproc {

std::string AiSim::Config(const std::string& extra) {
  return std::string("salt: \"") + kSalt + "\"\napi_key: \"" + kApiKey + R"("
gpus:
  - {id: gpu0, name: "Sim GPU 0"}
  - {id: gpu1, name: "Sim GPU 1"}
requirement: {cpu: "8 cores", cpuRequirement: "4 cores", cpuPassed: true, memory: "2 GB", memoryRequirement: "4 GB", memoryPassed: false, passed: false}
face_models:
  - {name: face-s, size: "120MB", available: true}
  - {name: face-xl, size: "900MB", available: false}
img_txt_models:
  - {name: clip-512, size: "600MB", available: true, vector_size: 512}
  - {name: clip-768, size: "1.2GB", available: true, vector_size: 768}
)" + extra;
}

std::vector<nlohmann::json> AiSim::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("request ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(8)));
  }
  return out;
}

std::string LoggedHeader(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.at("headers")) {
    if (hubutils::strings::EqualFold(h.at(0).get<std::string>(), name)) return h.at(1).get<std::string>();
  }
  return "";
}

}  // namespace testproc
