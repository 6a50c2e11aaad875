/*
 * Builds the YAML the simulated AI manager starts with; `extra` goes last and must begin at column
 * zero so that its keys land at the top level.
 */
#include "support/ai_sim.h"

namespace testproc {

std::string AiSim::Config(const std::string& extra) {
  // 2 GB of memory against 4 GB fails, so the overall result is false although the CPU passes.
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

}  // namespace testproc
