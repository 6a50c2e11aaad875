/*
 * Implements the typed operations on the services: each builds its parameters, makes one call and
 * decodes the reply into a struct, text or list. Transport failures and replies other than "succ"
 * arrive as errors from the call layer, so the code here deals with success and with the few error
 * numbers that have a meaning of their own. Those become a sentinel error or, for a missing
 * reserved partition, an empty result. Mount and Unmount wrap the system calls and serve the
 * operation that mounts the reserved partition and hands its caller the cleanup.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <variant>

#include "hublog/log.h"
#include "vesk-rpc/internal/packet/vesk_srv_command.h"
#include "veskrpc/api_call.h"
#include "veskrpc/api_errors.h"
#include "veskrpc/filestor_api.h"
#include "veskrpc/imagesrv_api.h"
#include "veskrpc/main_api.h"
#include "veskrpc/mount.h"
#include "veskrpc/resmon_api.h"
#include "veskrpc/sysinfo_api.h"
#include "veskrpc/usersrv_api.h"

namespace veskrpc {

using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using internal::CallMember;
using internal::CallPayload;
using internal::HasCode;
using internal::Sorted;
using Json = nlohmann::json;
using TextMap = std::map<std::string, std::string>;

const hubmodel::Error ErrUserNotExists("user not exsists");
const hubmodel::Error ErrTokenUnknown("unknown token");
const hubmodel::Error ErrorNotSupported("not supported");

namespace {

constexpr int64_t kErrUserNotExists = 0x20001;
constexpr int64_t kErrImageNotSupported = 10001;
constexpr int64_t kErrNoReservedPartition = 100060001;
constexpr int kResizeTimeoutSeconds = 40;

}  // namespace

// System information.

Result<std::string> GetMachineID() {
  // This call and GetVolsList decode the payload; the other JSON operations here decode the member
  // "data".
  auto r = CallPayload<GetMachineIDResp>(SysinfoApi.Id, "getMachineId");
  if (!r) return Fail(r.error());
  return r->MachineID;
}

Result<GetVolsListResp> GetVolsList() { return CallPayload<GetVolsListResp>(SysinfoApi.Id, "getVolsList"); }

Result<std::string> ComVeskSysinfoApi::GetReservedPartition() const {
  auto r = CallMember<TextMap>(Id, "getReservedPartition");
  if (!r) {
    // Having no reserved partition is a normal answer, reported as an empty path and not as an
    // error.
    if (HasCode(r.error(), kErrNoReservedPartition)) return std::string();
    return Fail(r.error());
  }
  // A reply without "path" also gives an empty text, since operator[] inserts a missing key.
  return (*r)["path"];
}

// Mounts the partition read-only at `mountPoint`, which must already exist, or at a new temporary
// directory when it is empty. On success the mount stays until the caller runs the returned
// cleanup.
Result<MountedPartition> ComVeskSysinfoApi::GetReservedPartitionWithMount(const std::string& mountPoint) const {
  auto r = CallMember<TextMap>(Id, "getReservedPartition");
  if (!r) {
    // The cleanup does nothing here, so a caller can run it without checking whether a partition
    // was found.
    if (HasCode(r.error(), kErrNoReservedPartition)) return MountedPartition{"", [] {}};
    return Fail(r.error());
  }
  std::string source = (*r)["path"];
  std::string target = mountPoint;
  bool madeDir = false;
  if (target.empty()) {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/vesk-reserved-partition-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail(hubmodel::Error(std::string("make mount point: ") + std::strerror(errno)));
    target = tmpl;
    madeDir = true;
  }
  if (auto st = Mount(source, target, "squashfs", MS_RDONLY, ""); !st) return Fail(st.error());
  // Captures copies, because it runs after this function has returned.
  auto cleanup = [target, madeDir] {
    if (auto st = Unmount(target, 0); !st) {
      hublog::Errorf("unmount %s failed: %v", target, st.error());
      // A target that is still mounted cannot be removed, so its directory is left in place.
      return;
    }
    // Only a directory made here is removed; a mount point given by the caller stays.
    if (madeDir && rmdir(target.c_str()) != 0) hublog::Errorf("remove %s failed: %v", target, std::strerror(errno));
  };
  return MountedPartition{target, cleanup};
}

// Main service.

Result<TokenQueryResp> TokenQuery(const std::string& token) {
  auto r = callMain("com.vesk.main", "tokenQuery", vrpccommands::TokenQueryCommand{token});
  if (!r) {
    // Wrapping keeps the service's own text while letting callers test for ErrTokenUnknown.
    if (HasCode(r.error(), vrpcpacket::kTokenQueryUnknownUser)) return Fail(hubmodel::Error::Wrapped(r.error().Text(), ErrTokenUnknown));
    return Fail(r.error());
  }
  // The main service's result is a variant; get_if gives null when it holds the result of some
  // other command.
  const auto* q = std::get_if<vrpccommands::TokenQueryResult>(&*r);
  if (!q) return Fail(hubmodel::Error("unmarshal response error, not a token query result"));
  return TokenQueryResp{q->Uid, q->UserName, q->IsAdmin};
}

// Users and groups.

Result<std::string> ComVeskUsersrvApi::GetUserName(uint32_t uid) const {
  auto r = CallMember<TextMap>(Id, "getUserName", Sorted({{"uid", uid}}));
  if (!r) {
    // The sentinel replaces the RPC error, so the error number and text of the reply are not
    // passed on.
    if (HasCode(r.error(), kErrUserNotExists)) return Fail(ErrUserNotExists);
    return Fail(r.error());
  }
  return (*r)["user"];
}

Result<std::vector<User>> ComVeskUsersrvApi::GetUserList() const {
  auto r = CallMember<GetUserListResp>(Id, "getUserList");
  if (!r) return Fail(r.error());
  return std::move(r->List);
}

Result<std::vector<uint32_t>> ComVeskUsersrvApi::GetUserGroupId(uint32_t uid) const {
  auto r = CallMember<GetUserGroupIdsResp>(Id, "getUserGroupId", Sorted({{"uid", uid}}));
  if (!r) return Fail(r.error());
  return std::move(r->GroupIds);
}

Result<std::string> ComVeskUsersrvApi::GetGroupName(uint32_t gid) const {
  auto r = CallMember<GetGroupNameResp>(Id, "getGroupName", Sorted({{"gid", gid}}));
  if (!r) return Fail(r.error());
  return std::move(r->Group);
}

Result<std::vector<UserInfo>> ComVeskUsersrvApi::GetUserInfo(const UserInfoReq& req) const {
  // Built in insertion order and sent without Sorted, so "uidList" stays ahead of "nameList";
  // Sorted would swap them.
  nlohmann::ordered_json params;
  params["uidList"] = req.UidList;
  params["nameList"] = req.NameList;
  auto r = CallMember<UserInfoResp>(Id, "getUserInfo", params);
  if (!r) return Fail(r.error());
  return std::move(r->UserList);
}

// File store.

Result<std::vector<OthersShareDirInfo>> ComVeskFilestorApi::GetOthersShare(int64_t uid) const {
  return CallMember<std::vector<OthersShareDirInfo>>(Id, "getOthersShare", Sorted({{"uid", uid}}));
}

Result<std::vector<RemovableInfo>> ComVeskFilestorApi::GetRemovables(int64_t uid) const {
  return CallMember<std::vector<RemovableInfo>>(Id, "getRemovables", Sorted({{"uid", uid}}));
}

Result<std::vector<FavoriteInfo>> ComVeskFilestorApi::GetMyFavorites(int64_t uid) const {
  return CallMember<std::vector<FavoriteInfo>>(Id, "getMyFavorites", Sorted({{"uid", uid}}));
}

Status ComVeskFilestorApi::VeskAccessStat(uint32_t uid, const std::string& file, int64_t type, int64_t flag,
                                          int64_t accessFlag) const {
  // Only success or failure is reported: the reply's data is not decoded, and a refusal arrives as
  // the call's error.
  auto r = call(Id, "veskAccessStat",
                Sorted({{"uid", uid}, {"file", file}, {"type", type}, {"flag", flag}, {"accessFlag", accessFlag}}));
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<FileInfo>> ComVeskFilestorApi::GetFileList(int32_t uid, const std::string& path,
                                                              const std::string& suffix, int64_t type) const {
  return CallMember<std::vector<FileInfo>>(
      Id, "getFileList", Sorted({{"uid", uid}, {"path", path}, {"suffix", suffix}, {"type", type}}));
}

Result<UserQuotaResp> ComVeskFilestorApi::GetUserQuota(uint32_t uid, const std::string& folder) const {
  return CallMember<UserQuotaResp>(Id, "getUserQuota", Sorted({{"uid", uid}, {"folder", folder}}));
}

Result<DiskUsageResp> ComVeskFilestorApi::GetDiskUsage(const std::string& folder) const {
  return CallMember<DiskUsageResp>(FilestorApi.Id, "getDiskUsage", Sorted({{"folder", folder}}));
}

// Resource monitor.

Result<CpuResp> ComVeskResMonApi::GetCPU() const { return CallMember<CpuResp>(Id, "cpu"); }

// Image service.

Result<GenThumbResp> ImageSrvApi::GenJpegThumb(const std::string& file, const std::string& fileType, int jpgQuality,
                                               const std::vector<ResizeOutput>& outputs) const {
  Json list = Json::array();
  for (const ResizeOutput& o : outputs) {
    Json item;
    // Just one length is sent for each output, and a positive LongerLength wins: 800 and 240 send
    // longerLength 800, while 0 and 240 send shorterLength 240.
    if (o.LongerLength > 0)
      item["longerLength"] = o.LongerLength;
    else
      item["shorterLength"] = o.ShorterLength;
    item["output"] = o.Output;
    item["encoder"] = ".jpg";
    list.push_back(std::move(item));
  }
  // The dot is added here, so `fileType` is passed as "png" and not ".png".
  Json params{{"choice", 1},           {"file", file},        {"fileType", "." + fileType}, {"imageQuality", 1},
              {"jpgQuality", jpgQuality}, {"orientationTag", -1}, {"output", std::move(list)}};
  auto start = std::chrono::steady_clock::now();
  // Resizing gets its own limit of 40 seconds through callTimeout.
  auto r = callTimeout("com.vesk.imagesrv", "image.resize", kResizeTimeoutSeconds, Sorted(params));
  if (!r) {
    if (HasCode(r.error(), kErrImageNotSupported)) return Fail(ErrorNotSupported);
    return Fail(r.error());
  }
  auto resp = decode::parseData<GenThumbResp>((*r)->Data());
  if (!resp) return resp;
  // Taken after decoding, so the logged time covers the call and the parsing; failed calls are not
  // logged here.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  hublog::Debugf("gen jpeg thumb cost: %d(ms)", ms.count());
  return resp;
}

Status ImageSrvApi::Cropping(const CroppingReq& req) const {
  // Starting from an explicit array makes an empty BBoxs go out as [] and not as null.
  nlohmann::ordered_json boxes = nlohmann::ordered_json::array();
  for (const CroppingBBox& b : req.BBoxs) {
    nlohmann::ordered_json box;
    box["bbox"] = b.BBox;
    box["outFile"] = b.OutFile;
    boxes.push_back(std::move(box));
  }
  // Members go out in the order they are set, "file" before "bboxes"; Sorted would reverse the
  // two.
  nlohmann::ordered_json params;
  params["file"] = req.File;
  params["bboxes"] = std::move(boxes);
  auto r = call("com.vesk.imagesrv", "cropping", params);
  if (!r) return Fail(r.error());
  return {};
}

// Mounts.

Status Mount(const std::string& source, const std::string& target, const std::string& fstype, unsigned long flags,
             const std::string& data) {
  // Empty `data` is passed as a null pointer, meaning no file system options. The process needs
  // the privilege to mount.
  if (mount(source.c_str(), target.c_str(), fstype.c_str(), flags, data.empty() ? nullptr : data.c_str()) != 0)
    return Fail(hubmodel::Error(hubfmt::Sprintf("mount %s to %s failed: %s", source, target, std::strerror(errno))));
  return {};
}

Status Unmount(const std::string& target, int flags) {
  // With flags 0 this is a plain unmount, which fails while the target is still in use.
  if (umount2(target.c_str(), flags) != 0)
    return Fail(hubmodel::Error(hubfmt::Sprintf("umount %s failed: %s", target, std::strerror(errno))));
  return {};
}

}  // namespace veskrpc
