#include "core/service/user_folder_service.h"

namespace service {

hubmodel::Status UserFolderService::ScanUserFolder(int64_t, int64_t) {
  return hubmodel::Fail(hubmodel::Error("not built yet"));
}
hubmodel::Status UserFolderService::ScanAllUserFolder(int64_t) { return {}; }
void UserFolderService::createFolderScanTask(int64_t, int64_t, const std::string&) {}
void UserFolderService::WalkVisitFolder(std::stop_token, int64_t, int64_t, const std::string&,
                                        const common::UserTaskPtr&) {}
void UserFolderService::StopAllFolderScan() {}

}  // namespace service
