#include "core/service/path_access.h"

#include "hublog/log.h"
#include "veskrpc/filestor_api.h"

namespace service {

namespace {

constexpr int64_t kAccessWrite = 2;
constexpr int64_t kAccessRead = 4;

// Both checks log the same texts, the read check included.
bool AccessStat(uint32_t nasUid, const std::string& fileName, int64_t type) {
  hubmodel::Status st = veskrpc::FilestorApi.VeskAccessStat(nasUid, fileName, type, 0, 0);
  if (!st) {
    hublog::Errorf("hasFileWriteAccess nasUid :%d, fileName:%s ,error:%v", nasUid, fileName, st.error());
    return false;
  }
  hublog::Debugf("hasFileWriteAccess nasUid :%d, fileName:%s ,success", nasUid, fileName);
  return true;
}

}  // namespace

bool hasFileWriteAccess(uint32_t nasUid, const std::string& fileName) {
  return AccessStat(nasUid, fileName, kAccessWrite);
}

bool hasFileReadAccess(uint32_t nasUid, const std::string& fileName) {
  return AccessStat(nasUid, fileName, kAccessRead);
}

}  // namespace service
