/*
 * Maps the library-folder requests onto UserFolderService: handlers bind the input, refuse what
 * they can judge themselves, add the caller's ids from the request context and wrap the result in
 * an envelope. Binding differs by handler: GetFolderList ignores failures, Reconnect answers them
 * with its own message, and the others that take a body use BindStrict. Service errors mostly
 * reach the client as they are, but RemoveFolder replaces them, and ScanAllUserFolder and
 * DefaultInit answer success regardless.
 */
#include "core/web/controller/folder_controller.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/common/path_check.h"
#include "core/service/user_folder_service.h"
#include "core/web/controller/controller.h"
#include "core/web/controller/query_value.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubweb/binding.h"

namespace controller {
namespace {

using service::UserFolderService;
namespace bizerror = hubmodel::bizerror;

// The body of remove and scan; answers the failure itself.
bool BindFolderId(hubweb::Context& ctx, int64_t& folderId) {
  hubweb::Binder b(ctx);
  b.Field("folder_id", folderId);
  if (!BindStrict(ctx, b)) return false;
  // Both callers start folderId at 0, so an id the body does not set is refused just like an
  // explicit 0.
  if (folderId == 0) {
    FailWithErr(ctx, bizerror::ErrIllegalParameters);
    return false;
  }
  return true;
}

}  // namespace

void FolderController::GetFolderList(hubweb::Context& ctx) {
  // Bound as texts and parsed afterwards, so a malformed number or boolean falls back to 0 or
  // false by itself and does not disturb the other value.
  std::string orderBy, desc;
  hubweb::Binder b(ctx);
  b.Field("orderBy", orderBy);
  b.Field("desc", desc);
  // Values that do not bind count as absent.
  (void)b.Bind();
  auto views = UserFolderService::Instance().GetFolderList(GetUserId(ctx), GetNasUserInfo(ctx).Uid,
                                                          ParseIntOrZero<int>(orderBy), ParseBoolOrFalse(desc));
  nlohmann::ordered_json data;
  data["list"] = nlohmann::ordered_json(views);
  SuccessOrdered(ctx, data);
}

void FolderController::AddFolder(hubweb::Context& ctx) {
  std::string folderPath, deviceId;
  bool isDefault = false;
  hubweb::Binder b(ctx);
  b.Field("folder_path", folderPath);
  b.Field("is_default", isDefault);
  b.Field("device_id", deviceId);
  if (!BindStrict(ctx, b)) return;
  if (folderPath.empty()) {
    FailWithErr(ctx, bizerror::ErrIllegalParameters);
    return;
  }
  // This check comes before both service calls below, so a refused path never reaches the service,
  // with or without a device id.
  if (!common::IsValidDir(folderPath)) {
    hublog::Errorf("invalid folder path:%s", folderPath);
    FailWithErr(ctx, bizerror::ErrIllegalParameters);
    return;
  }
  const int64_t userId = GetUserId(ctx);
  const uint32_t uid = GetNasUserInfo(ctx).Uid;
  auto& folders = UserFolderService::Instance();
  // The device id alone picks the operation. isDefault counts only for a folder without a device;
  // SetDeviceBackupFolder does not receive it.
  service::AddFolderResult added = deviceId.empty() ? folders.AddUserFolder(uid, userId, folderPath, isDefault)
                                                    : folders.SetDeviceBackupFolder(uid, userId, folderPath, deviceId);
  if (!added.status) {
    hublog::Errorf("add folder userId:%d,addFolderReq.DeviceId:%s folderPath:%s err:%v", userId, deviceId,
                   folderPath, added.status.error());
    FailWithErr(ctx, added.status.error());
    return;
  }
  nlohmann::ordered_json data;
  data["folderId"] = added.folderId;
  // The optional list has three cases: no value gives false and null, an empty list gives false
  // and an empty list, and two merged folders give true and both entries.
  data["mergedFolder"] = added.mergedFolders.has_value() && !added.mergedFolders->empty();
  data["mergedFolderList"] = added.mergedFolders ? nlohmann::ordered_json(*added.mergedFolders) : nullptr;
  SuccessOrdered(ctx, data);
}

void FolderController::RemoveFolder(hubweb::Context& ctx) {
  int64_t folderId = 0;
  if (!BindFolderId(ctx, folderId)) return;
  if (auto st = UserFolderService::Instance().RemoveUserFolder(GetUserId(ctx), folderId); !st) {
    // Whatever the service reports is replaced by this one error, so its own code and text do not
    // reach the client.
    FailWithErr(ctx, bizerror::ErrSomethingWrong);
    return;
  }
  Success(ctx);
}

void FolderController::ScanUserFolder(hubweb::Context& ctx) {
  int64_t folderId = 0;
  if (!BindFolderId(ctx, folderId)) return;
  if (auto st = UserFolderService::Instance().ScanUserFolder(GetUserId(ctx), folderId); !st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx);
}

void FolderController::ScanAllUserFolder(hubweb::Context& ctx) {
  (void)UserFolderService::Instance().ScanAllUserFolder(GetUserId(ctx));
  // The status of the call above is discarded, so this success tells the client that the request
  // was taken, not that any scan worked.
  Success(ctx);
}

void FolderController::GetFolderListView(hubweb::Context& ctx) {
  auto view = UserFolderService::Instance().GetFolderListView(GetUserId(ctx), GetNasUserInfo(ctx).Uid);
  SuccessOrdered(ctx, nlohmann::ordered_json(view));
}

void FolderController::NewFolder(hubweb::Context& ctx) {
  std::string path, folderName;
  hubweb::Binder b(ctx);
  b.Field("path", path);
  b.Field("folderName", folderName);
  if (!BindStrict(ctx, b)) return;
  // Only the platform Uid goes along; this call does not take the local user id that the other
  // folder operations use.
  if (auto st = UserFolderService::Instance().NewFolder(GetNasUserInfo(ctx).Uid, path, folderName); !st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx, "创建成功");
}

void FolderController::DefaultInit(hubweb::Context& ctx) {
  auto path = UserFolderService::Instance().DefaultInitBackupPath(GetNasUserInfo(ctx).Uid);
  nlohmann::ordered_json data;
  data["defaultBackupPath"] = path.value_or("");
  SuccessOrdered(ctx, data);
}

void FolderController::Reconnect(hubweb::Context& ctx) {
  std::string oldDir, newDir;
  bool force = false;
  hubweb::Binder b(ctx);
  b.Field("oldDir", oldDir);
  b.Field("newDir", newDir);
  b.Field("force", force);
  // Calls the binder directly because BindStrict would fix the HTTP status at 400 and send the
  // binding error's text.
  if (!b.BindJSON()) {
    FailWithErr(ctx, bizerror::BadRequest("params error"));
    return;
  }
  const int64_t userId = GetUserId(ctx);
  const uint32_t uid = GetNasUserInfo(ctx).Uid;
  auto& folders = UserFolderService::Instance();
  // These checks come first in both modes; force does not skip them, it only chooses the call that
  // follows.
  hubmodel::Status st = folders.CheckReconnectDirParams(userId, uid, oldDir, newDir);
  if (st) {
    // Reusing st lets the single test below answer a failure of the checks and of either operation
    // alike.
    st = force ? folders.RenameDir(userId, uid, oldDir, newDir) : folders.ReconnectFolder(userId, uid, oldDir, newDir);
  }
  if (!st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx);
}

}  // namespace controller
