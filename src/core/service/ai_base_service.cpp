/*
 * Releases the partition's mount point at start-up, on one process-wide object whose mutex is held
 * throughout.
 */
#include "core/service/ai_base_service.h"

#include "core/service/service_init.h"

namespace service {

AIBaseService& AIBaseService::Instance() {
  static AIBaseService service;
  return service;
}

void AIBaseService::InitDefaultAiModelVersionFromPartition() {
  std::lock_guard lock(mountLock_);
  unMountPoint();
}

}  // namespace service
