/*
 * Answers the folder view's requests: files and subfolders of a path, folder covers and write
 * access. Listing handlers read query values with lenient parsing, while the cover posts bind a
 * JSON body strictly through BindBody. Cover lists can be asked for by GET or POST; both fill the
 * same request struct and meet in AnswerCovers. Apart from the access check, which asks
 * service::hasFileWriteAccess, the work is done by FolderViewService, whose errors go to
 * FailWithErr.
 */
#include "core/web/controller/folder_view_controller.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/req/folder_view.h"
#include "core/service/folder_view_service.h"
#include "core/service/path_access.h"
#include "core/web/controller/controller.h"
#include "core/web/controller/query_value.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubweb/binding.h"

namespace controller {
namespace {

using service::FolderViewService;
namespace bizerror = hubmodel::bizerror;

constexpr int64_t kDefaultFileLimit = 100;
// Inclusive: four ids are accepted, five are refused.
constexpr size_t kMaxCoverIds = 4;

// The names of a dirNames query value: a JSON array of texts.
hubmodel::Result<std::vector<std::string>> DecodeDirNames(const std::string& text) {
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value, which
  // the next line must test before anything else uses it.
  const nlohmann::json names = nlohmann::json::parse(text, nullptr, false);
  if (names.is_discarded()) return hubmodel::Fail(hubmodel::Error("dirNames: invalid JSON"));
  if (!names.is_array()) return hubmodel::Fail(hubmodel::Error("dirNames: expected an array"));
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const nlohmann::json& n : names) {
    // One wrong element refuses the whole list: ["a", 1] fails instead of giving just "a". Without
    // this test, get would throw on a value that is not a string.
    if (!n.is_string()) return hubmodel::Fail(hubmodel::Error("dirNames: expected an array of texts"));
    out.push_back(n.get<std::string>());
  }
  return out;
}

// Strict JSON binding of a body; one that does not decode is logged and
// answered HTTP 400 with 400 "bad request".
bool BindBody(hubweb::Context& ctx, hubweb::Binder& b) {
  if (auto st = b.BindJSON(); !st) {
    hublog::Errorf("bind json error: %v", st.error());
    FailBadBody(ctx, bizerror::ErrBadRequest.Code, bizerror::ErrBadRequest.Message);
    return false;
  }
  return true;
}

// Expects r to be filled and checked by the caller. Both cover handlers end here, so the two
// request forms give the same answer for the same path and names.
void AnswerCovers(hubweb::Context& ctx, const req::ListFolderCoverReq& r) {
  auto covers =
      FolderViewService::Instance().ListFolderCover(GetUserId(ctx), GetNasUserInfo(ctx).Uid, r.CurrentPath, r.DirNames);
  if (!covers) {
    FailWithErr(ctx, covers.error());
    return;
  }
  nlohmann::ordered_json data;
  data["list"] = nlohmann::ordered_json(*covers);
  SuccessOrdered(ctx, data);
}

}  // namespace

void FolderViewController::ListFile(hubweb::Context& ctx) {
  int64_t limit = ParseIntOrZero<int64_t>(ctx.Query("limit"));
  // Every negative limit becomes 100, -1 included. The offset below has no such rule and is passed
  // on as parsed, even when negative.
  if (limit <= 0) limit = kDefaultFileLimit;
  auto files = FolderViewService::Instance().GetFileList(
      GetUserId(ctx), ctx.Query("folderPath"), ParseIntOrZero<int>(ctx.Query("orderBy")),
      ParseBoolOrFalse(ctx.Query("desc")), limit, ParseIntOrZero<int64_t>(ctx.Query("offset")));
  if (!files) {
    FailWithErr(ctx, files.error());
    return;
  }
  nlohmann::ordered_json data;
  data["list"] = nlohmann::ordered_json(files->List);
  data["total"] = files->Total;
  SuccessOrdered(ctx, data);
}

void FolderViewController::ListFolder(hubweb::Context& ctx) {
  // No limit or offset is read here, so the client cannot ask for a part of the folders.
  auto folders = FolderViewService::Instance().GetFolderList(
      GetUserId(ctx), GetNasUserInfo(ctx).Uid, ctx.Query("folderPath"), ParseBoolOrFalse(ctx.Query("desc")));
  if (!folders) {
    FailWithErr(ctx, folders.error());
    return;
  }
  nlohmann::ordered_json data;
  data["list"] = nlohmann::ordered_json(folders->List);
  data["total"] = folders->Total;
  SuccessOrdered(ctx, data);
}

void FolderViewController::ListFolderCoverGet(hubweb::Context& ctx) {
  req::ListFolderCoverReq r;
  r.CurrentPath = ctx.Query("currentPath");
  const std::string dirNames = ctx.Query("dirNames");
  // Tested before decoding, so a missing value is refused without the log line that undecodable
  // text gets. An empty array "[]" is not an empty text and goes on to the service.
  if (dirNames.empty()) {
    FailWithErr(ctx, bizerror::ErrBadRequest);
    return;
  }
  auto names = DecodeDirNames(dirNames);
  if (!names) {
    hublog::Errorf("bind json error: %v", names.error());
    // Answered through FailWithErr, so the HTTP status stays 200; the POST form answers a body
    // that does not bind with 400.
    FailWithErr(ctx, bizerror::ErrBadRequest);
    return;
  }
  r.DirNames = std::move(*names);
  AnswerCovers(ctx, r);
}

void FolderViewController::ListFolderCoverPost(hubweb::Context& ctx) {
  req::ListFolderCoverReq r;
  hubweb::Binder b(ctx);
  b.Field("currentPath", r.CurrentPath);
  b.Field("dirNames", r.DirNames);
  if (!BindBody(ctx, b)) return;
  AnswerCovers(ctx, r);
}

void FolderViewController::SetFolderCover(hubweb::Context& ctx) {
  req::FolderCoverSetting r;
  hubweb::Binder b(ctx);
  b.Field("folderPath", r.FolderPath);
  b.Field("ids", r.Ids);
  if (!BindBody(ctx, b)) return;
  // Runs before the service call, so a selection that is too long changes nothing. An empty list
  // passes this test and is left to the service.
  if (r.Ids.size() > kMaxCoverIds) {
    FailWithErr(ctx, bizerror::ErrBadRequest);
    return;
  }
  if (auto st =
          FolderViewService::Instance().SetFolderCover(GetUserId(ctx), GetNasUserInfo(ctx).Uid, r.FolderPath, r.Ids);
      !st) {
    FailWithErr(ctx, st.error());
    return;
  }
  // Sends {} as the data, where Success without an argument would send null.
  Success(ctx, nlohmann::json::object());
}

void FolderViewController::CheckFolderAccess(hubweb::Context& ctx) {
  // Lack of access is a normal result here: the client gets a success envelope with false, not an
  // error.
  const bool writable = service::hasFileWriteAccess(GetNasUserInfo(ctx).Uid, ctx.Query("folderPath"));
  // The inner braces are a key and its value, so the library builds an object such as
  // {"hasWriteAccess": true}, not an array.
  Success(ctx, nlohmann::json{{"hasWriteAccess", writable}});
}

}  // namespace controller
