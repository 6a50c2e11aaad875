#pragma once
// The AI base service's start-up part: the default model versions kept on
// the reserved partition, read under the lock that serialises every mount
// and read of that partition.
//
// One process-wide object, AIBaseService::Instance(); safe from any thread.

#include <mutex>

namespace service {

class AIBaseService {
 public:
  static AIBaseService& Instance();

  // Business start-up hook, run once: under the mount lock, releases the
  // partition's mount point (unMountPoint) before returning. Reading the
  // default versions from the partition is not part of this build.
  void InitDefaultAiModelVersionFromPartition();

 private:
  std::mutex mountLock_;  // held by whoever mounts or reads the reserved partition
};

}  // namespace service
