/*
 * Turns a constant table of public routes into registrations on a hubweb engine, and holds the
 * helpers that the share engine reuses for its own table. InitRoute starts the inactivity monitor,
 * registers the table, adds the web client and ends with the upload route. RegisterRoutes is the
 * common path: it asks the resolver for a row's handler, puts the checks from ChainHandlers in
 * front and hands both to the route group. Settings are read while registering, so later changes
 * do not reach routes already made.
 */
#include "core/web/route.h"

#include <filesystem>
#include <string>
#include <thread>

#include "core/web/access_token.h"
#include "core/web/controller/app_config_controller.h"
#include "core/web/controller/explore_controller.h"
#include "core/web/controller/file_task_controller.h"
#include "core/web/controller/fix_controller.h"
#include "core/web/controller/folder_controller.h"
#include "core/web/controller/folder_view_controller.h"
#include "core/web/controller/preview_controller.h"
#include "core/web/controller/search_controller.h"
#include "core/web/controller/server_controller.h"
#include "core/web/controller/sys_config_controller.h"
#include "core/web/controller/task_panel_controller.h"
#include "core/web/controller/test_tool_controller.h"
#include "core/web/controller/upload_controller.h"
#include "core/web/controller/user_controller.h"
#include "core/web/controller/video_decode_controller.h"
#include "core/web/forward/forwarders.h"
#include "core/web/inactivity_monitor.h"
#include "core/web/no_route.h"
#include "core/web/share_link_check.h"
#include "hubconfig/config.h"
#include "hubweb/sign.h"

namespace web {
namespace {

// Names for the two flags that may end a row. They are positional, debugOnly before streamBody, so
// a row that wants only streaming has to write false first, as the video stream row does. In this
// table kDebugOnly marks just the search debug row.
constexpr bool kDebugOnly = true;
// Makes RegisterRoutes call StreamBody() on the route, so that Context::ReadBody hands over the
// request body as a stream. In the table only the video decode stream row sets it; "/upload" is
// not a row and makes the same call by hand in InitRoute.
constexpr bool kStreamBody = true;

// clang-format off
constexpr RouteRow kRoutes[] = {
    // /p/api/v1/user/
    {"GET", "/p/api/v1/user/info", Chain::TS, "UserController.GetInfo", controller::UserController::GetInfo},
    // /p/api/v1/photo/
    {"GET", "/p/api/v1/photo/support/list", Chain::TS, "PhotoController.GetFileSupportList", nullptr},
    {"GET", "/p/api/v1/photo/upload/path", Chain::TS, "PhotoController.GetUploadPath", nullptr},
    {"POST", "/p/api/v1/photo/upload/notice", Chain::TS, "UserPhotoController.UploadNotice", controller::UploadController::UploadNotice},
    {"GET", "/p/api/v1/photo/backup/path", Chain::TS, "PhotoController.GetBackupPath", nullptr},
    {"GET", "/p/api/v1/photo/folder/list", Chain::TS, "FolderController.GetFolderList", controller::FolderController::GetFolderList},
    {"POST", "/p/api/v1/photo/folder/add", Chain::TS, "FolderController.AddFolder", controller::FolderController::AddFolder},
    {"POST", "/p/api/v1/photo/folder/remove", Chain::TS, "FolderController.RemoveFolder", controller::FolderController::RemoveFolder},
    {"POST", "/p/api/v1/photo/folder/scan", Chain::TS, "FolderController.ScanUserFolder", controller::FolderController::ScanUserFolder},
    {"POST", "/p/api/v1/photo/folder/scan/all", Chain::TS, "FolderController.ScanAllUserFolder", controller::FolderController::ScanAllUserFolder},
    {"GET", "/p/api/v1/photo/folder/view", Chain::TS, "FolderController.GetFolderListView", controller::FolderController::GetFolderListView},
    {"POST", "/p/api/v1/photo/folder/new", Chain::TS, "FolderController.NewFolder", controller::FolderController::NewFolder},
    {"GET", "/p/api/v1/photo/folder/defaultInit", Chain::TS, "FolderController.DefaultInit", controller::FolderController::DefaultInit},
    {"POST", "/p/api/v1/photo/folder/reconnect", Chain::TS, "FolderController.Reconnect", controller::FolderController::Reconnect},
    // /p/api/v2/photo/
    {"GET", "/p/api/v2/photo/upload/path", Chain::TS, "PhotoController.GetUploadPathV2", nullptr},
    // /p/api/v1/user_photo/
    {"GET", "/p/api/v1/user_photo/stat", Chain::TS, "GalleryController.Stat", nullptr},
    // /p/api/v1/gallery/
    {"GET", "/p/api/v1/gallery/timeline", Chain::TS, "GalleryController.GetTimeLine", nullptr},
    {"GET", "/p/api/v1/gallery/getList", Chain::TS, "GalleryController.GetList", nullptr},
    {"GET", "/p/api/v1/gallery/getIds", Chain::TS, "GalleryController.GetIds", nullptr},
    {"GET", "/p/api/v1/gallery/getOne", Chain::TS, "UserPhotoController.GetDetail", nullptr},
    {"GET", "/p/api/v1/gallery/batchGetByIds", Chain::TS, "UserPhotoController.ListDetailByIds", nullptr},
    {"POST", "/p/api/v1/gallery/batchGetByIds", Chain::TS, "UserPhotoController.ListDetailByIds", nullptr},
    {"GET", "/p/api/v1/gallery/fileHash", Chain::TS, "UserPhotoController.ListFileHashByIds", nullptr},
    {"POST", "/p/api/v1/gallery/fileHash", Chain::TS, "UserPhotoController.ListFileHashByIds", nullptr},
    {"POST", "/p/api/v1/gallery/addTo/album", Chain::TS, "PhotoController.AddPhotoToAlbum", nullptr},
    {"POST", "/p/api/v1/gallery/delete", Chain::TS, "PhotoController.DeleteGalleryPhoto", nullptr},
    // /p/api/v1/preview/
    {"POST", "/p/api/v1/preview/describe", Chain::TS, "UserPhotoController.AddDescription", nullptr},
    {"POST", "/p/api/v1/preview/collect", Chain::TS, "UserPhotoController.Collect", nullptr},
    {"POST", "/p/api/v1/preview/collect/cancel", Chain::TS, "UserPhotoController.CancelCollect", nullptr},
    {"GET", "/p/api/v1/preview/tag/list", Chain::TS, "UserTagController.GetRecentTag", nullptr},
    {"POST", "/p/api/v1/preview/tag/add", Chain::TS, "UserTagController.Create", nullptr},
    {"POST", "/p/api/v1/preview/tag/addForPhoto", Chain::TS, "UserTagController.AddTagsForPhotos", nullptr},
    {"POST", "/p/api/v1/preview/tag/delForPhoto", Chain::TS, "UserTagController.DeleteTagsForPhotos", nullptr},
    {"POST", "/p/api/v1/preview/update/dateTime", Chain::TS, "UserPhotoController.UpdatePhotoDateTime", controller::PreviewController::UpdatePhotoDateTime},
    {"POST", "/p/api/v1/preview/rotate", Chain::TS, "UserPhotoController.Rotate", controller::PreviewController::Rotate},
    {"GET", "/p/api/v1/preview/photo/exif", Chain::TS, "UserPhotoController.GetExifInfo", controller::PreviewController::GetExifInfo},
    {"GET", "/p/api/v1/preview/photo/rotation", Chain::TS, "UserPhotoController.GetRotation", controller::PreviewController::GetRotation},
    {"POST", "/p/api/v1/preview/download", Chain::TS, "DownloadController.GetTempDownloadId", nullptr},
    {"GET", "/p/api/v1/preview/download", Chain::T, "DownloadController.DownloadPhoto", nullptr},
    {"POST", "/p/api/v1/preview/update/geo", Chain::TS, "mapViewController.UpdatePhotoLocation", nullptr},
    // /p/api/v1/album/
    {"GET", "/p/api/v1/album/list", Chain::TS, "UserAlbumController.GetAlbumList", nullptr},
    {"POST", "/p/api/v1/album/create", Chain::TS, "UserAlbumController.Create", nullptr},
    {"GET", "/p/api/v1/album/item", Chain::TS, "UserAlbumController.GetDetail", nullptr},
    {"GET", "/p/api/v1/album/photos", Chain::TS, "UserAlbumController.GetPhotos", nullptr},
    {"GET", "/p/api/v1/album/photo/belong", Chain::TS, "UserAlbumController.ListPhotoBelongAlbum", nullptr},
    {"POST", "/p/api/v1/album/update/name", Chain::TS, "UserAlbumController.UpdateAlbumName", nullptr},
    {"POST", "/p/api/v1/album/update/poster", Chain::TS, "UserAlbumController.SetAlbumPoster", nullptr},
    {"POST", "/p/api/v1/album/delete", Chain::TS, "UserAlbumController.DeleteAlbum", nullptr},
    {"POST", "/p/api/v1/album/photo/remove", Chain::TS, "UserAlbumController.RemovePhoto", nullptr},
    {"GET", "/p/api/v1/album/getIds", Chain::TS, "UserAlbumController.GetIds", nullptr},
    {"GET", "/p/api/v1/album/condition/list", Chain::TS, "UserAlbumController.ListAlbumCondition", nullptr},
    {"POST", "/p/api/v1/album/condition/add", Chain::TS, "UserAlbumController.AddAlbumCondition", nullptr},
    {"POST", "/p/api/v1/album/condition/remove", Chain::TS, "UserAlbumController.RemoveAlbumCondition", nullptr},
    {"POST", "/p/api/v1/album/update/setting", Chain::TS, "UserAlbumController.UpdateAlbumSetting", nullptr},
    {"GET", "/p/api/v1/album/baby/timeline", Chain::TS, "UserAlbumController.GetBabyAlbumTimeline", nullptr},
    {"GET", "/p/api/v1/album/baby/getList", Chain::TS, "UserAlbumController.PreviewBabyAlbum", nullptr},
    {"GET", "/p/api/v1/album/normal/timeline", Chain::TS, "UserAlbumController.GetNormalAlbumTimeline", nullptr},
    {"GET", "/p/api/v1/album/normal/getList", Chain::TS, "UserAlbumController.PreviewNormalAlbum", nullptr},
    {"GET", "/p/api/v1/album/download/all", Chain::T, "DownloadController.DownloadAlbum", nullptr},
    // /p/api/v1/download/
    {"POST", "/p/api/v1/download/infos", Chain::TS, "DownloadController.GetDownloadInfos", nullptr},
    {"GET", "/p/api/v1/download/original/:userPhotoId", Chain::T, "DownloadController.DownloadOriginal", nullptr},
    {"GET", "/p/api/v1/download/live_video/:userPhotoId", Chain::T, "DownloadController.DownloadLiveVideo", nullptr},
    // /p/api/v1/stream/
    {"GET", "/p/api/v1/stream/p/t/:userPhotoId/:size/:version", Chain::T, "StreamController.GetPhoto", nullptr},
    {"GET", "/p/api/v1/stream/v/:userPhotoId", Chain::T, "StreamController.GetVideo", nullptr},
    {"GET", "/p/api/v1/stream/face/:faceId", Chain::T, "StreamController.GetFacePhoto", nullptr},
    {"GET", "/p/api/v1/stream/person_poster/:personId", Chain::T, "StreamController.GetPersonPosterPhoto", nullptr},
    // /p/api/v1/server/
    {"GET", "/p/api/v1/server/pools", Chain::TS, "ServerController.GetPools", controller::ServerController::GetPools},
    {"POST", "/p/api/v1/server/file_list", Chain::TS, "ServerController.GetFileList", controller::ServerController::GetFileList},
    {"POST", "/p/api/v1/server/sys_users", Chain::TS, "ServerController.GetSysUsers", controller::ServerController::GetSysUsers},
    {"GET", "/p/api/v1/server/users_all", Chain::TS, "ServerController.GetAllUser", controller::ServerController::GetAllUser},
    {"GET", "/p/api/v1/server/user_group_all", Chain::TS, "ServerController.GetAllUserGroup", controller::ServerController::GetAllUserGroup},
    {"GET", "/p/api/v1/server/folder_manage", Chain::TS, "ServerController.GetFolderList", controller::ServerController::GetFolderList},
    {"GET", "/p/api/v1/server/sys_info", Chain::TS, "ServerController.GetSysInfo", controller::ServerController::GetSysInfo},
    // /p/api/v2/server/
    {"GET", "/p/api/v2/server/pools", Chain::TS, "ServerController.GetPoolsV2", controller::ServerController::GetPoolsV2},
    // /p/api/v1/search/
    {"GET", "/p/api/v1/search/suggest/filter", Chain::TS, "searchController.SuggestFilters", controller::searchController::SuggestFilters},
    {"GET", "/p/api/v1/search/filterlist", Chain::TS, "searchController.GetSearchFilterList", controller::searchController::GetSearchFilterList},
    {"POST", "/p/api/v1/search/results", Chain::TS, "searchController.GetSearchResultList", controller::searchController::GetSearchResultList},
    {"GET", "/p/api/v1/search/index", Chain::T, "searchController.UpdatePhotoIndex", controller::searchController::UpdatePhotoIndex},
    {"GET", "/p/api/v1/search/index/status", Chain::T, "searchController.GetPhotoIndexStatus", controller::searchController::GetPhotoIndexStatus},
    {"GET", "/p/api/v1/search/debug", Chain::T, "searchController.DebugPhotoIndex", controller::searchController::DebugPhotoIndex, kDebugOnly},
    // /p/api/v1/fixer/
    {"POST", "/p/api/v1/fixer/photoType", Chain::TS, "fixController.FixPhotoType", controller::fixController::FixPhotoType},
    // /p/api/v1/magic-search/
    {"POST", "/p/api/v1/magic-search/ready", Chain::TS, "searchController.ReadyMagicSearch", controller::searchController::ReadyMagicSearch},
    {"POST", "/p/api/v1/magic-search/do", Chain::TS, "searchController.DoMagicSearch", controller::searchController::DoMagicSearch},
    {"GET", "/p/api/v1/magic-search/similar", Chain::TS, "searchController.SearchSimilar", controller::searchController::SearchSimilar},
    {"GET", "/p/api/v1/magic-search/prompt", Chain::TS, "searchController.GetMagicSearchPrompt", controller::searchController::GetMagicSearchPrompt},
    {"GET", "/p/api/v1/magic-search/category-prompt", Chain::TS, "searchController.GetMagicSearchCategoryPrompt", controller::searchController::GetMagicSearchCategoryPrompt},
    // /p/api/v1/explore/
    {"GET", "/p/api/v1/explore/recent_timeline", Chain::TS, "ExploreController.RecentTimeline", controller::ExploreController::RecentTimeline},
    {"GET", "/p/api/v1/explore/recent_photos", Chain::TS, "ExploreController.RecentPhotos", controller::ExploreController::RecentPhotos},
    {"GET", "/p/api/v1/explore/geos", Chain::TS, "ExploreController.Geos", controller::ExploreController::Geos},
    {"GET", "/p/api/v1/explore/tags", Chain::TS, "ExploreController.Tags", controller::ExploreController::Tags},
    {"GET", "/p/api/v1/explore/recommended_photos", Chain::TS, "ExploreController.RecommendedPhotos", controller::ExploreController::RecommendedPhotos},
    // /p/api/v1/album_grant/
    {"POST", "/p/api/v1/album_grant/create", Chain::TS, "UserAlbumGrantController.Create", nullptr},
    {"POST", "/p/api/v1/album_grant/update", Chain::TS, "UserAlbumGrantController.Update", nullptr},
    {"POST", "/p/api/v1/album_grant/cancel", Chain::TS, "UserAlbumGrantController.Cancel", nullptr},
    {"GET", "/p/api/v1/album_grant/list_mine", Chain::TS, "UserAlbumGrantController.ListMine", nullptr},
    {"GET", "/p/api/v1/album_grant/list_to_me", Chain::TS, "UserAlbumGrantController.ListToMe", nullptr},
    // /p/api/v1/backup/
    {"GET", "/p/api/v1/backup/identifier/list", Chain::TS, "UserPhotoController.ListBackupIdentifier", nullptr},
    {"POST", "/p/api/v1/backup/identifier/file_hash", Chain::TS, "UserPhotoController.ListByFileHash", nullptr},
    // /p/api/v1/config/
    {"GET", "/p/api/v1/config/detail", Chain::TS, "UserConfigController.GetDetail", nullptr},
    {"POST", "/p/api/v1/config/update", Chain::TS, "UserConfigController.Update", nullptr},
    // /p/api/v1/app/
    {"GET", "/p/api/v1/app/version", Chain::TS, "AppConfigController.GetVersion", controller::AppConfigController::GetVersion},
    // /p/api/v1/folder_view/
    {"GET", "/p/api/v1/folder_view/getFileList", Chain::TS, "FolderViewController.ListFile", controller::FolderViewController::ListFile},
    {"GET", "/p/api/v1/folder_view/getFolderList", Chain::TS, "FolderViewController.ListFolder", controller::FolderViewController::ListFolder},
    {"POST", "/p/api/v1/folder_view/upload/notice", Chain::TS, "FolderViewController.UploadNotice", controller::UploadController::FolderUploadNotice},
    {"POST", "/p/api/v1/folder_view/upload/device_notice", Chain::TS, "FolderViewController.DeviceUploadNotice", controller::UploadController::DeviceUploadNotice},
    {"GET", "/p/api/v1/folder_view/cover", Chain::TS, "FolderViewController.ListFolderCoverGet", controller::FolderViewController::ListFolderCoverGet},
    {"POST", "/p/api/v1/folder_view/cover", Chain::TS, "FolderViewController.ListFolderCoverPost", controller::FolderViewController::ListFolderCoverPost},
    {"POST", "/p/api/v1/folder_view/cover/setting", Chain::TS, "FolderViewController.SetFolderCover", controller::FolderViewController::SetFolderCover},
    {"GET", "/p/api/v1/folder_view/checkFolderAccess", Chain::TS, "FolderViewController.CheckFolderAccess", controller::FolderViewController::CheckFolderAccess},
    // /p/api/v1/file/
    {"POST", "/p/api/v1/file/copy", Chain::TS, "FileTaskController.CopyFiles", controller::FileTaskController::CopyFiles},
    {"POST", "/p/api/v1/file/move", Chain::TS, "FileTaskController.MoveFiles", controller::FileTaskController::MoveFiles},
    {"POST", "/p/api/v1/file/delete", Chain::TS, "FileTaskController.DeleteFiles", controller::FileTaskController::DeleteFiles},
    {"POST", "/p/api/v1/file/rename", Chain::TS, "FileTaskController.RenameFile", controller::FileTaskController::RenameFile},
    {"POST", "/p/api/v1/file/task/cancel", Chain::TS, "FileTaskController.CancelTask", controller::FileTaskController::CancelTask},
    {"POST", "/p/api/v1/file/task/delete", Chain::TS, "FileTaskController.DeleteTasks", controller::FileTaskController::DeleteTasks},
    {"GET", "/p/api/v1/file/task/list", Chain::TS, "FileTaskController.GetTaskList", controller::FileTaskController::GetTaskList},
    {"POST", "/p/api/v1/file/download", Chain::T, "FileTaskController.GetTempDownloadId", controller::FileTaskController::GetTempDownloadId},
    {"GET", "/p/api/v1/file/download", Chain::T, "FileTaskController.DownloadFiles", controller::FileTaskController::DownloadFiles},
    // /p/api/v1/ai-base/
    {"GET", "/p/api/v1/ai-base/setting", Chain::TS, "AIBaseController.GetSetting", nullptr},
    {"GET", "/p/api/v1/ai-base/check-requirement", Chain::TS, "AIBaseController.RequirementCheck", nullptr},
    {"GET", "/p/api/v1/ai-base/gpus", Chain::TS, "AIBaseController.GetGPUs", nullptr},
    {"POST", "/p/api/v1/ai-base/data-vol", Chain::TAS, "AIBaseController.SetDataVol", nullptr},
    {"POST", "/p/api/v1/ai-base/validate-gpu", Chain::TAS, "AIBaseController.ValidateGPU", nullptr},
    {"POST", "/p/api/v1/ai-base/gpu", Chain::TAS, "AIBaseController.SetGPU", nullptr},
    {"GET", "/p/api/v1/ai-base/initPrepare", Chain::TAS, "AIBaseController.InitPrepare", nullptr},
    {"POST", "/p/api/v1/ai-base/init", Chain::TS, "AIBaseController.Init", nullptr},
    // /p/api/v1/ai-face/
    {"GET", "/p/api/v1/ai-face/status", Chain::TS, "AIFaceController.Status", nullptr},
    {"GET", "/p/api/v1/ai-face/default-run-params", Chain::TS, "AIFaceController.GetDefaultRunParams", nullptr},
    {"GET", "/p/api/v1/ai-face/install-options", Chain::TS, "AIFaceController.InstallOptions", nullptr},
    {"POST", "/p/api/v1/ai-face/install", Chain::TAS, "AIFaceController.Install", nullptr},
    {"POST", "/p/api/v1/ai-face/cancel-install", Chain::TAS, "AIFaceController.CancelInstall", nullptr},
    {"POST", "/p/api/v1/ai-face/uninstall", Chain::TAS, "AIFaceController.Uninstall", nullptr},
    {"POST", "/p/api/v1/ai-face/enabled", Chain::TS, "AIFaceController.Enabled", nullptr},
    {"POST", "/p/api/v1/ai-face/run-params", Chain::TS, "AIFaceController.ModifyRunParams", nullptr},
    {"POST", "/p/api/v1/ai-face/reset-run-params", Chain::TS, "AIFaceController.ResetRunParams", nullptr},
    {"POST", "/p/api/v1/ai-face/run", Chain::TS, "AIFaceController.Run", nullptr},
    // /p/api/v1/ai-smart-rec/
    {"GET", "/p/api/v1/ai-smart-rec/status", Chain::TS, "AISmartRecController.Status", nullptr},
    {"GET", "/p/api/v1/ai-smart-rec/install-options", Chain::TS, "AISmartRecController.InstallOptions", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/install", Chain::TAS, "AISmartRecController.Install", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/cancel-install", Chain::TAS, "AISmartRecController.CancelInstall", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/uninstall", Chain::TAS, "AISmartRecController.Uninstall", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/enabled", Chain::TS, "AISmartRecController.Enabled", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/category-enabled", Chain::TS, "AISmartRecController.CategoryEnabled", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/video-enabled", Chain::TS, "AISmartRecController.VideoEnabled", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/run", Chain::TS, "AISmartRecController.Run", nullptr},
    {"GET", "/p/api/v1/ai-smart-rec/categories", Chain::TS, "AISmartRecController.GetCategories", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/run-params", Chain::TS, "AISmartRecController.ModifyRunParams", nullptr},
    {"GET", "/p/api/v1/ai-smart-rec/default-run-params", Chain::TS, "AISmartRecController.GetDefaultRunParams", nullptr},
    {"POST", "/p/api/v1/ai-smart-rec/reset-run-params", Chain::TS, "AISmartRecController.ResetRunParams", nullptr},
    // /p/api/v1/ai-person/
    {"GET", "/p/api/v1/ai-person/list", Chain::TS, "aiPersonController.GetPeopleList", nullptr},
    {"POST", "/p/api/v1/ai-person/rename", Chain::TS, "aiPersonController.RenamePeople", nullptr},
    {"POST", "/p/api/v1/ai-person/birthday", Chain::TS, "aiPersonController.SetPeopleBirthday", nullptr},
    {"POST", "/p/api/v1/ai-person/setVisibility", Chain::TS, "aiPersonController.SetPeopleVisibility", nullptr},
    {"POST", "/p/api/v1/ai-person/mergePeople", Chain::TS, "aiPersonController.MergePeople", nullptr},
    {"POST", "/p/api/v1/ai-person/posterFromFace", Chain::TS, "aiPersonController.SetPeoplePosterFromFace", nullptr},
    {"POST", "/p/api/v1/ai-person/posterFromPhoto", Chain::TS, "aiPersonController.SetPersonPostFaceFromPhoto", nullptr},
    {"GET", "/p/api/v1/ai-person/detail", Chain::TS, "aiPersonController.GetPeopleDetail", nullptr},
    {"GET", "/p/api/v1/ai-person/photoLibrary/timeLine", Chain::TS, "aiPersonController.GetPersonPhotoTimeLine", nullptr},
    {"POST", "/p/api/v1/ai-person/remove", Chain::TS, "aiPersonController.RemovePeople", nullptr},
    {"POST", "/p/api/v1/ai-person/removePhotosFromPerson", Chain::TS, "aiPersonController.RemovePhotosFromPerson", nullptr},
    {"POST", "/p/api/v1/ai-person/transferPhotosFromPerson", Chain::TS, "aiPersonController.TransferPhotosFromPerson", nullptr},
    {"POST", "/p/api/v1/ai-person/removeFacesFromPerson", Chain::TS, "aiPersonController.RemoveFacesFromPerson", nullptr},
    {"POST", "/p/api/v1/ai-person/separatePhotoFromPerson", Chain::TS, "aiPersonController.SeparatePhotoFromPerson", nullptr},
    {"GET", "/p/api/v1/ai-person/photoLibrary/list", Chain::TS, "aiPersonController.ListPeoplePhotoLibrary", nullptr},
    {"POST", "/p/api/v1/ai-person/create", Chain::TS, "aiPersonController.CreatePeople", nullptr},
    {"GET", "/p/api/v1/ai-person/personInPhoto", Chain::TS, "aiPersonController.ListPersonInPhoto", nullptr},
    {"GET", "/p/api/v1/ai-person/personByName", Chain::TS, "aiPersonController.ListPersonByName", nullptr},
    {"POST", "/p/api/v1/ai-person/addPhotosToPerson", Chain::TS, "aiPersonController.AddPhotosToPerson", nullptr},
    {"POST", "/p/api/v1/ai-person/addFacesToPerson", Chain::TS, "aiPersonController.AddFacesToPerson", nullptr},
    {"GET", "/p/api/v1/ai-person/searchSimilarFaces", Chain::TS, "aiPersonController.SearchSimilarFaces", nullptr},
    {"GET", "/p/api/v1/ai-person/getPhotoIds", Chain::TS, "aiPersonController.GetPhotoIds", nullptr},
    // /p/api/v1/task-panel/
    {"GET", "/p/api/v1/task-panel/list", Chain::TS, "TaskPanelController.List", controller::TaskPanelController::List},
    {"POST", "/p/api/v1/task-panel/clear-done", Chain::TS, "TaskPanelController.ClearDone", controller::TaskPanelController::ClearDone},
    {"POST", "/p/api/v1/task-panel/cancel", Chain::TS, "TaskPanelController.Cancel", controller::TaskPanelController::Cancel},
    {"POST", "/p/api/v1/task-panel/retry", Chain::TS, "TaskPanelController.Retry", controller::TaskPanelController::Retry},
    {"POST", "/p/api/v1/task-panel/delete", Chain::TS, "TaskPanelController.Delete", controller::TaskPanelController::Delete},
    {"GET", "/p/api/v1/task-panel/detail", Chain::TS, "TaskPanelController.Detail", controller::TaskPanelController::Detail},
    {"GET", "/p/api/v1/task-panel/fail", Chain::TS, "TaskPanelController.FailList", controller::TaskPanelController::FailList},
    {"POST", "/p/api/v1/task-panel/retry-one", Chain::TS, "TaskPanelController.RetryFailOne", controller::TaskPanelController::RetryFailOne},
    {"POST", "/p/api/v1/task-panel/skip-one", Chain::TS, "TaskPanelController.SkipFailOne", controller::TaskPanelController::SkipFailOne},
    // /p/api/v1/recycle-bin/
    {"GET", "/p/api/v1/recycle-bin/list", Chain::TS, "recycleBinController.GetList", nullptr},
    {"GET", "/p/api/v1/recycle-bin/getIds", Chain::TS, "recycleBinController.GetIds", nullptr},
    {"GET", "/p/api/v1/recycle-bin/mb-list", Chain::TS, "recycleBinController.GetListFromMobile", nullptr},
    {"GET", "/p/api/v1/recycle-bin/timeline", Chain::TS, "recycleBinController.GetTimeLine", nullptr},
    {"POST", "/p/api/v1/recycle-bin/clean-all", Chain::TS, "recycleBinController.CleanAll", nullptr},
    {"POST", "/p/api/v1/recycle-bin/restore", Chain::TS, "recycleBinController.Restore", nullptr},
    {"POST", "/p/api/v1/recycle-bin/delete", Chain::TS, "recycleBinController.Remove", nullptr},
    {"POST", "/p/api/v1/recycle-bin/add", Chain::TS, "recycleBinController.Add", nullptr},
    {"GET", "/p/api/v1/recycle-bin/testCleanup", Chain::TS, "recycleBinController.CleanupTest", nullptr},
    // /p/api/v1/repeat-photo/
    {"GET", "/p/api/v1/repeat-photo/list", Chain::TS, "RepeatPhotoController.ListGroup", nullptr},
    {"GET", "/p/api/v1/repeat-photo/group", Chain::TS, "RepeatPhotoController.GetGroup", nullptr},
    {"POST", "/p/api/v1/repeat-photo/groups", Chain::TS, "RepeatPhotoController.BatchGetGroups", nullptr},
    {"POST", "/p/api/v1/repeat-photo/check", Chain::TS, "RepeatPhotoController.Check", nullptr},
    {"POST", "/p/api/v1/repeat-photo/merge", Chain::TS, "RepeatPhotoController.Merge", nullptr},
    {"POST", "/p/api/v1/repeat-photo/exclude", Chain::TS, "RepeatPhotoController.Exclude", nullptr},
    {"POST", "/p/api/v1/repeat-photo/keep", Chain::TS, "RepeatPhotoController.Keep", nullptr},
    // /p/api/v1/map/
    {"GET", "/p/api/v1/map/preview", Chain::TS, "mapViewController.Preview", nullptr},
    {"GET", "/p/api/v1/map/previewAllPoint", Chain::TS, "mapViewController.PreviewAllPoint", nullptr},
    {"GET", "/p/api/v1/map/preview/initCenter", Chain::TS, "mapViewController.InitCenter", nullptr},
    {"GET", "/p/api/v1/map/preview/mapBoundary", Chain::TS, "mapViewController.GetMapBoundary", nullptr},
    {"GET", "/p/api/v1/map/timeLine", Chain::TS, "mapViewController.TimeLine", nullptr},
    {"GET", "/p/api/v1/map/photoList", Chain::TS, "mapViewController.PhotoList", nullptr},
    {"GET", "/p/api/v1/map/searchLocation", Chain::TS, "mapViewController.SearchLocation", nullptr},
    {"GET", "/p/api/v1/map/geoCoder", Chain::TS, "mapViewController.Geocoder", nullptr},
    {"GET", "/p/api/v1/map/getIds", Chain::TS, "mapViewController.PhotoIds", nullptr},
    // /p/api/v1/media_category/
    {"GET", "/p/api/v1/media_category/list", Chain::TS, "mediaCategory.ListCategories", nullptr},
    // /p/api/v1/share_link/
    {"POST", "/p/api/v1/share_link/new", Chain::TS, "shareLink.Create", nullptr},
    {"POST", "/p/api/v1/share_link/update", Chain::TS, "shareLink.Update", nullptr},
    {"GET", "/p/api/v1/share_link/list", Chain::TS, "shareLink.List", nullptr},
    {"GET", "/p/api/v1/share_link/detail", Chain::TS, "shareLink.GetById", nullptr},
    {"POST", "/p/api/v1/share_link/delete", Chain::TS, "shareLink.Delete", nullptr},
    {"POST", "/p/api/v1/share_link/cleanupInvalid", Chain::TS, "shareLink.CleanupInvalid", nullptr},
    {"POST", "/p/api/v1/share_link/config", Chain::TS, "shareLink.CleanupInvalid", nullptr},
    // /p/api/v1/sys_config/
    {"GET", "/p/api/v1/sys_config/list", Chain::T, "sysConfig.List", controller::sysConfig::List},
    {"POST", "/p/api/v1/sys_config/setting", Chain::TA, "sysConfig.Setting", controller::sysConfig::Setting},
    {"GET", "/p/api/v1/sys_config/video_decode", Chain::TA, "sysConfig.ListVideoDecodeSetting", controller::sysConfig::ListVideoDecodeSetting},
    {"GET", "/p/api/v1/sys_config/video_decode/list_gpu", Chain::TA, "sysConfig.ListVideoDecodeGPU", controller::sysConfig::ListVideoDecodeGPU},
    {"POST", "/p/api/v1/sys_config/video_decode", Chain::TA, "sysConfig.SetVideoDecodeSetting", controller::sysConfig::SetVideoDecodeSetting},
    // /p/api/v1/video/
    {"GET", "/p/api/v1/video/decode/info", Chain::T, "videoDecode.GetVideoInfo", nullptr},
    {"POST", "/p/api/v1/video/decode/play", Chain::T, "videoDecode.GetPlayLink", nullptr},
    {"POST", "/p/api/v1/video/decode/quality", Chain::T, "videoDecode.ResetQuality", nullptr},
    {"POST", "/p/api/v1/video/decode/record", Chain::T, "videoDecode.KeepalivePlayLink", nullptr},
    {"POST", "/p/api/v1/video/decode/quit", Chain::T, "videoDecode.QuitDecode", nullptr},
    {"GET", "/p/api/v1/video/decode/stream/*path", Chain::T, "videoDecode.ProxyStream", controller::videoDecode::ProxyStream, false, kStreamBody},

    // Reloads the file monitor's watch list: administrators only, on a socket
    // every local process can reach.
    {"GET", "/test_tool/reload_file_monitor", Chain::TA, "TestToolController.ReloadFileMonitor", controller::TestToolController::ReloadFileMonitor},
};
// clang-format on

void RegisterWebClient(hubweb::Engine& engine) {
  // With "app.static" empty this is the folder "static" in the working directory. The share engine
  // does the same with its own key and folder, so the two clients can be placed independently.
  const std::string dir = ClientDir("app.static", "static");
  // The engine itself acts as the group, so the prefix counts from the root: "/p/assets" is served
  // from the assets folder in dir, and likewise for the other folders.
  ServeClientDirs(engine, "/p/", dir);
  // The page lies directly in dir, outside the subfolders served above, so it is reachable only
  // through the two uses below: the root route and the fallback.
  const std::string index = dir + "/index.html";
  // The path is captured by value because the handler lives on in the engine after this function
  // has returned; a reference to the local string would dangle.
  engine.GET("/", [index](hubweb::Context& ctx) {
    // Set before File, which produces the answer. "no-store" asks caches to keep no copy at all,
    // and the other directives ask for revalidation before any reuse. A browser therefore fetches
    // the page again on a new visit and picks up a replaced client instead of a page that names
    // old assets.
    ctx.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate, proxy-revalidate, max-age=0");
    ctx.File(index);
  });
  // Gives client-side addresses such as "/p/some/view" the same page, with a shorter cache header
  // than the root route. Paths under "/p/api/" do not get it: a table row that was not registered
  // is answered with the JSON 501 of NoRouteApi, so an API caller does not receive HTML with a
  // success status.
  SetPageFallback(engine, index, "no-cache, no-store, must-revalidate");
}

}  // namespace

// Lists the checks a route runs before its handler, in running order. Each chain opens with the
// check that identifies the caller, checkAccessToken for logins or checkShareLinkToken for share
// links, and narrower checks follow. The row's own handler is not part of the result;
// RegisterRoutes appends it. The public table uses TS, T, TAS and TA, the share table SS, SP and
// S.
hubweb::HandlerChain ChainHandlers(Chain chain) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when Chain gains a value.
  switch (chain) {
    case Chain::TS:
      // The usual chain of the public table: the access token first, then the frontend signature.
      // "/p/api/v1/user/info" is one such route.
      return hubweb::MakeChain(checkAccessToken, hubweb::ValidateFrontendSign);
    case Chain::T:
      // The token alone, without a signature check. The choice is made per row and not per path:
      // on "/p/api/v1/preview/download" the POST that asks for a download id is TS, while the GET
      // that fetches the download is T.
      return hubweb::MakeChain(checkAccessToken);
    case Chain::TAS:
      // Places adminOnly between the token and the signature, so the administrator check comes
      // after the caller's token has been handled. The install and uninstall rows of ai-face and
      // ai-smart-rec use this chain, while their status rows stay on TS.
      return hubweb::MakeChain(checkAccessToken, adminOnly, hubweb::ValidateFrontendSign);
    case Chain::TA:
      // Administrators, but no signature. Reading and writing can differ within one group:
      // "/p/api/v1/sys_config/list" is T and needs no administrator, while
      // "/p/api/v1/sys_config/setting" is TA.
      return hubweb::MakeChain(checkAccessToken, adminOnly);
    case Chain::SS:
      // The share table's counterpart of TS: the share-link check takes the place of the access
      // token, and the signature check stays. Most share API rows use it.
      return hubweb::MakeChain(checkShareLinkToken, hubweb::ValidateFrontendSign);
    case Chain::SP:
      // Adds a check of the photo id to the share-link check, in place of the signature. Both rows
      // that use it are stream routes with ":userPhotoId" in their path,
      // "/p/api/v1/stream/p/t/..." and "/p/api/v1/stream/v/...".
      return hubweb::MakeChain(checkShareLinkToken, checkUserPhotoIdValid);
    case Chain::S:
      // The share-link check alone. It serves the two GET download rows of the share table,
      // "/p/api/v1/preview/download" and "/p/api/v1/album/download/all", which are T in the public
      // table.
      return hubweb::MakeChain(checkShareLinkToken);
  }
  // Reached only by a value that matches no case above. The result holds no checks, so a new Chain
  // value must get a case of its own before a row uses it.
  return {};
}

hubweb::Handler RowHandler(const RouteRow& row) {
  // A null pointer becomes an empty Handler, the value RegisterRoutes reads as "leave this row
  // out". Filling in the pointer in the table is thus all it takes to switch a route on.
  return row.handler ? hubweb::Handler(row.handler) : hubweb::Handler();
}

// Walks the rows in table order and registers those that are enabled and have a handler. Row paths
// are relative to the group: with the engine as the group "/p/api/v1/album/item" is the whole
// path, while in the share group the same text ends up as "/s/abc/busapi/p/api/v1/album/item" for
// the share id abc. The row's name plays no part here, though a resolver may look at it.
void RegisterRoutes(hubweb::RouteGroup& group, std::span<const RouteRow> rows, HandlerResolver resolve) {
  // Read once for the whole table, so all rows see the same answer. The comparison is exact:
  // "debug" turns debug-only rows on, while "info", "Debug" or an empty setting leaves them off.
  const bool debug = hubconfig::GetString("infra.logger.level") == "debug";
  for (const auto& row : rows) {
    // Tested before the resolver is asked, so no resolver can bring back a debug-only row at
    // another log level. At "info" the row "/p/api/v1/search/debug" does not exist for the public
    // engine, and a request for it gets the same 501 as an unknown API path.
    if (row.debugOnly && !debug) continue;
    // The resolver sees the whole row and its answer alone decides. It may return a handler for a
    // row whose pointer is null, or an empty one for a row that has a function.
    hubweb::Handler handler = resolve(row);
    // An empty handler is a normal case and not an error. "/p/api/v1/album/list", for example, has
    // a null pointer in the table, so with RowHandler it is passed over and the loop goes on with
    // the next row.
    if (!handler) continue;
    // The handler goes last, behind its checks, so a check that aborts the request keeps it from
    // running. A TAS row ends up with four steps: checkAccessToken, adminOnly,
    // ValidateFrontendSign and then the handler. Swapping the two arguments would run the handler
    // before the checks.
    auto config = group.Handle(row.method, row.path, hubweb::MakeChain(ChainHandlers(row.chain), handler));
    // Applies to the route just registered and not to the group, so its neighbours keep their
    // normal body handling.
    if (row.streamBody) config.StreamBody();
  }
}

// Finds the folder of a web client: the configured directory when there is one, else a folder of
// the given name in the working directory. With the key empty, a working directory of "/srv/app"
// and the folder "static", the result is "/srv/app/static".
std::string ClientDir(std::string_view key, std::string_view folder) {
  std::string dir = hubconfig::GetString(key);
  // Taken as written. A relative value stays relative, and whether the directory exists is not
  // checked here. Callers append "/index.html" or "/assets", so the value needs no slash at its
  // end.
  if (!dir.empty()) return dir;
  // The working directory is read now and becomes part of the string, so a later change of
  // directory does not move the client. current_path() throws std::filesystem::filesystem_error
  // when the directory cannot be determined, and that passes on to the caller.
  return std::filesystem::current_path().string() + "/" + std::string(folder);
}

// Serves the client's asset folders under the given URL prefix. The prefix must end in a slash,
// since the folder name is joined straight onto it: "/p/" gives "/p/assets", whereas "/p" would
// give "/passets". In the share engine's group "/s/busstatic/2" the prefix "/p/s/" leads to
// "/s/busstatic/2/p/s/assets".
void ServeClientDirs(hubweb::RouteGroup& group, std::string_view prefix, const std::string& dir) {
  // Only these folders are exposed, for the public client and the share client alike. If a client
  // build gains another top-level folder, it has to be added here; until then, requests for its
  // files match no route from this function.
  for (const char* sub : {"assets", "font", "img", "static"}) {
    // One name is used on both sides, so the URL folder and the disk folder cannot drift apart.
    // The prefix is turned into a std::string first because the join needs an owning string.
    group.StaticDir(std::string(prefix) + sub, dir + "/" + sub);
  }
}

// The table has static storage, so the span stays valid for the life of the process and may be
// kept. The name in a row is a label and not a key: "UserPhotoController.ListDetailByIds" stands
// on both the GET and the POST row of batchGetByIds. Nor does it have to match the function:
// "UserPhotoController.UploadNotice" is served by UploadController::UploadNotice.
std::span<const RouteRow> PublicRoutes() { return kRoutes; }

// Meant to run once, at start-up. A second call would start another monitor thread and register
// the same routes again. The table, the client and the upload route all go onto the one engine
// passed in.
void InitRoute(hubweb::Engine& engine) {
  // Detached because the monitor's loop does not return, so a join would wait forever. The thread
  // takes nothing from this function and works on state with static storage, so it does not depend
  // on the engine. It sleeps a full interval before its first look, and as the stamp starts at 0
  // it cleans nothing until a request has been stamped.
  std::thread(monitorInactivityAndCleanUp).detach();
  // The engine stands in for a group without a prefix, which is why the rows spell out their paths
  // from the root.
  RegisterRoutes(engine, PublicRoutes());
  // Also installs the no-route handlers, which take whatever neither the table nor the other
  // routes match, including API rows that were left out.
  RegisterWebClient(engine);
  // Stands outside the table because its handler is built by a call at start-up, while the rows
  // are constants that hold plain functions. StreamBody() is therefore called here directly
  // instead of through a row's flag; without it the route would not be marked for streaming, and
  // this is the upload path, where bodies can be large.
  engine.POST("/upload", forward::NewUploadForwarder()).StreamBody();
}

}  // namespace web
