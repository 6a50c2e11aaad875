/*
 * Binds three kinds of upload notice, passes them to PhotoUploadService and shapes its results as
 * ordered JSON. Each handler binds its scalar keys straight into the request struct but takes the
 * file list as raw JSON, which DecodeFiles then checks entry by entry. The list therefore has to
 * be decoded after BindJSON and before the service call. The two folder handlers share
 * BindFolderBody, which answers a failure itself, while UploadNotice runs the same two stages
 * inline with its own error answers.
 */
#include "core/web/controller/upload_controller.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/req/upload.h"
#include "core/service/upload_service.h"
#include "core/web/controller/controller.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubweb/binding.h"

namespace controller {
namespace {

using service::PhotoUploadService;
namespace bizerror = hubmodel::bizerror;

// A text or boolean key of a file entry: absent and null leave the default,
// another type is an error.
template <class T>
hubmodel::Status Take(const nlohmann::json& entry, const char* key, T& target) {
  // T has to be bool or std::string: any other type would be tested as a string and then fail in
  // get. There is no coercion, so "is_collect": "true" gives the error "files: is_collect: wrong
  // type".
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  const bool fits = std::is_same_v<T, bool> ? it->is_boolean() : it->is_string();
  if (!fits) return hubmodel::Fail(hubmodel::Error(std::string("files: ") + key + ": wrong type"));
  target = it->get<T>();
  return {};
}

// The file entries of a bound list: an array of objects (null: none).
hubmodel::Result<std::vector<req::File>> DecodeFiles(const nlohmann::json& list) {
  std::vector<req::File> files;
  // The handlers pass a json that starts out null, so a body without the key also ends here with
  // no files. UploadNotice refuses that empty result; the folder handlers hand it on to the
  // service.
  if (list.is_null()) return files;
  if (!list.is_array()) return hubmodel::Fail(hubmodel::Error("files: expected an array"));
  files.reserve(list.size());
  for (const nlohmann::json& entry : list) {
    if (!entry.is_object()) return hubmodel::Fail(hubmodel::Error("files: expected objects"));
    // A fresh File per entry keeps one entry's values from showing up as the defaults of the next.
    req::File f;
    // All four Take calls run while the list is being built, before the first status is looked at.
    // If several keys are wrong, the error reported is the first in this order, and the
    // half-filled f is dropped.
    for (auto st : {Take(entry, "file_name", f.FileName), Take(entry, "original_name", f.OriginalName),
                    Take(entry, "file_create_time", f.FileCreateTime), Take(entry, "is_collect", f.IsCollect)}) {
      if (!st) return hubmodel::Fail(st.error());
    }
    files.push_back(std::move(f));
  }
  return files;
}

// Strict JSON binding of a folder-view notice, its file list included.
bool BindFolderBody(hubweb::Context& ctx, hubweb::Binder& b, const nlohmann::json& list,
                    std::vector<req::File>& files) {
  // `list` refers to the same json object the handler registered with b, so it holds the body's
  // entries only once BindJSON has run. A binding error and a decoding error both end up in st and
  // share one answer below.
  hubmodel::Status st = b.BindJSON();
  if (st) {
    auto decoded = DecodeFiles(list);
    // files is assigned only after the whole list has decoded, so a bad entry leaves the caller's
    // vector untouched.
    if (decoded) files = std::move(*decoded);
    else st = hubmodel::Fail(decoded.error());
  }
  if (!st) {
    hublog::Errorf("bind json error: %v", st.error());
    FailBadBody(ctx, bizerror::ErrBadRequest.Code, bizerror::ErrBadRequest.Message);
    return false;
  }
  return true;
}

// Starting from array() makes an empty vector come out as [] and not as null.
nlohmann::ordered_json ItemsJSON(const std::vector<vo::UploadItemResult>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const vo::UploadItemResult& item : items) list.push_back(item);
  return list;
}

}  // namespace

void UploadController::UploadNotice(hubweb::Context& ctx) {
  req::UploadNotice r;
  nlohmann::json files;
  hubweb::Binder b(ctx);
  b.Field("files", files);
  b.Field("album_id", r.AlbumId);
  b.Field("album_name", r.AlbumName);
  b.Field("device_id", r.DeviceId);
  b.Field("device_name", r.DeviceName);
  b.Field("upload_dir", r.UploadDir);
  b.Field("folder_manage_mode", r.FolderManageMode);
  b.Field("device_dir", r.DeviceDir);
  b.Field("device_album_names", r.DeviceAlbumNames);
  b.Field("rename_strategy", r.RenameStrategy);
  hubmodel::Status st = b.BindJSON();
  // Decoding is skipped when binding failed, so st keeps the first error for the log line.
  if (st) {
    auto decoded = DecodeFiles(files);
    if (decoded) r.Files = std::move(*decoded);
    else st = hubmodel::Fail(decoded.error());
  }
  if (!st) {
    hublog::Errorf("upload notice bind error: %v", st.error());
    Fail(ctx, 400, "invalid params");
    return;
  }
  // Checked after decoding, so a missing, null or empty "files" gets this answer, while one of the
  // wrong type gets "invalid params" above.
  if (r.Files.empty()) {
    Fail(ctx, 400, "files can not be empty");
    return;
  }
  auto result = PhotoUploadService::Instance().BatchHandle({}, GetUserId(ctx), r);
  if (!result) {
    FailWithErr(ctx, result.error());
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(*result));
}

void UploadController::FolderUploadNotice(hubweb::Context& ctx) {
  req::Upload2FolderReq r;
  nlohmann::json files;
  hubweb::Binder b(ctx);
  b.Field("file_list", files);
  b.Field("folder_path", r.FolderPath);
  b.Field("album_id", r.AlbumId);
  b.Field("album_name", r.AlbumName);
  // Nothing may be written to ctx after a false return, as the failure has been answered already.
  if (!BindFolderBody(ctx, b, files, r.FileList)) return;
  auto result = PhotoUploadService::Instance().Upload2FolderNotice({}, GetUserId(ctx), GetNasUserInfo(ctx).Uid, r);
  if (!result) {
    hublog::Errorf("upload2folder error: %v", result.error());
    FailWithErr(ctx, result.error());
    return;
  }
  nlohmann::ordered_json data;
  data["list"] = ItemsJSON(result->List);
  // The key is present in either case. Both branches are spelled as ordered_json so that the
  // conditional has a single type.
  data["albumRes"] = result->AlbumRes ? nlohmann::ordered_json(*result->AlbumRes) : nlohmann::ordered_json(nullptr);
  SuccessOrdered(ctx, data);
}

void UploadController::DeviceUploadNotice(hubweb::Context& ctx) {
  req::DeviceUpload2FolderReq r;
  nlohmann::json files;
  hubweb::Binder b(ctx);
  b.Field("file_list", files);
  b.Field("folder_path", r.FolderPath);
  b.Field("device_album_names", r.DeviceAlbumNames);
  b.Field("rename_strategy", r.RenameStrategy);
  if (!BindFolderBody(ctx, b, files, r.FileList)) return;
  auto result =
      PhotoUploadService::Instance().DeviceUpload2FolderNotice({}, GetUserId(ctx), GetNasUserInfo(ctx).Uid, r);
  if (!result) {
    hublog::Errorf("upload2folder error: %v", result.error());
    FailWithErr(ctx, result.error());
    return;
  }
  nlohmann::ordered_json data;
  // Here the result is the item vector itself, with no album part, so "albumRes" is left out.
  data["list"] = ItemsJSON(*result);
  SuccessOrdered(ctx, data);
}

}  // namespace controller
