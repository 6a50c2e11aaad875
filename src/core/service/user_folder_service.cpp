#include "core/service/user_folder_service.h"

#include "core/service/photo_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_photo_service.h"

namespace service {

namespace {
hubmodel::Error NotBuilt() { return hubmodel::Error("not built yet"); }
}  // namespace

UserFolderService& UserFolderService::Instance() {
  static UserFolderService service(PhotoService::Instance(), UserPhotoService::Instance(),
                                   TaskPanelService::Instance());
  return service;
}

UserFolderService::UserFolderService(PhotoService& photos, UserPhotoService& userPhotos, TaskPanelService& panel)
    : photos_(photos), userPhotos_(userPhotos), panel_(panel), scanTasks_(common::NewUserTaskMemoryStorager()) {}

UserFolderService::~UserFolderService() = default;

struct FolderChangeSignal::State {};
FolderChangeSignal::FolderChangeSignal() : state_(std::make_shared<State>()) {}
FolderChangeSignal::~FolderChangeSignal() = default;
void FolderChangeSignal::Post() {}
bool FolderChangeSignal::Take() { return false; }
void FolderChangeSignal::Close() {}
FolderChangeSignal& FolderChangeChan() {
  static FolderChangeSignal signal;
  return signal;
}

std::vector<vo::UserFolder> UserFolderService::GetFolderList(int64_t, uint32_t, int, bool) const { return {}; }
vo::UserFoldersView UserFolderService::GetFolderListView(int64_t, uint32_t) const { return {}; }
AddFolderResult UserFolderService::AddUserFolder(uint32_t, int64_t, const std::string&, bool) {
  return {.status = hubmodel::Fail(NotBuilt())};
}
AddFolderResult UserFolderService::SetDeviceBackupFolder(uint32_t, int64_t, const std::string&, const std::string&) {
  return {.status = hubmodel::Fail(NotBuilt())};
}
ChildFolders UserFolderService::checkChildFolder(int64_t, const std::string&) const { return {}; }
hubmodel::Status UserFolderService::RemoveUserFolder(int64_t, int64_t) { return hubmodel::Fail(NotBuilt()); }
std::vector<std::string> UserFolderService::GetAllFolderPath() const { return {}; }

}  // namespace service
