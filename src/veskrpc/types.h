/*
 * Plain value records for the services' replies and requests, together with the overloads that
 * decode the replies. A reply record starts zeroed, is handed to the kit decoder by the templates
 * in decode.h, and is filled by its Value overload. Every number has a zero initialiser, so a
 * member the reply leaves out still has a defined value. The request records have no overload,
 * since nothing here decodes them.
 */
#pragma once
// Records of the platform services' replies and requests, with the JSON keys
// the services use. Decoding follows decode.h: missing members stay zero.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "veskrpc/decode.h"
#include "veskrpc/token_query_resp.h"

namespace veskrpc {

struct GetMachineIDResp {
  std::string MachineID;
};

struct GetVolsListResp {
  std::vector<int64_t> Vols;
  // Read from its own key, not computed from Vols, so nothing here guarantees that it equals
  // Vols.size().
  int64_t Count = 0;
};

struct OthersShareDirInfo {
  std::string Name;
  int64_t Uid = 0;
  std::string Uname;
  int64_t Mtim = 0;
  int64_t Btim = 0;
  std::string Path;
};

struct RemovableInfo {
  std::string Name;
  std::string Path;
  int64_t Frsize = 0;
  int64_t Fssize = 0;
};

struct FavoriteInfo {
  std::string Name;
  std::string Path;
  int64_t Btim = 0;
  int64_t Mtim = 0;
  int64_t Volume = 0;
  int64_t Dir = 0;
};

struct FileInfo {
  std::string Name;
  int64_t Volume = 0;
  std::string Path;
  std::string Uname;
  int64_t Size = 0;
  int64_t MTim = 0;
  int64_t BTim = 0;
  int64_t Dir = 0;
  int64_t Sym = 0;
};

struct UserQuotaResp {
  int64_t QuotaCurr = 0;
  // Test for -1 before doing arithmetic: with QuotaCurr 500 the difference would be -501, not the
  // room left.
  int64_t QuotaMax = 0;  // -1: no quota
  int64_t DiskFree = 0;
};

struct DiskUsageResp {
  int64_t DiskTotal = 0;
  int64_t DiskUsed = 0;
  int64_t DiskAvailable = 0;
};

struct CPUBusy {
  int64_t All = 0, User = 0, System = 0, Iowait = 0, Other = 0;
};

struct CPULoadAVG {
  double Avg1min = 0, Avg5min = 0, Avg15min = 0;
};

struct CPU {
  std::string Name;
  int64_t Num = 0;
  int64_t Core = 0;
  // Stays 0 when the reply lacks the key, so a caller that sizes a pool from it needs a lower
  // bound of its own.
  int64_t Thread = 0;  // hardware threads
  std::vector<int64_t> Temp;
  CPUBusy Busy;
  CPULoadAVG LoadAVG;
};

struct CpuResp {
  // The type is qualified because the member has the same name and would otherwise change what CPU
  // means inside this struct.
  veskrpc::CPU CPU;
};

struct User {
  uint32_t UId = 0;
  std::string Name;
};

struct GetUserListResp {
  std::vector<User> List;
};

struct GetUserGroupIdsResp {
  std::vector<uint32_t> GroupIds;
};

struct GetGroupNameResp {
  std::string Group;
};

struct UserInfo {
  uint32_t Uid = 0;
  std::string Name;
  int64_t IsAdmin = 0;
  int64_t NoLogin = 0;
};

struct UserInfoResp {
  std::vector<UserInfo> UserList;
};

struct GenThumbResp {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Size = 0;
};

// Requests.
struct UserInfoReq {
  std::vector<uint32_t> UidList;
  std::vector<std::string> NameList;
};

struct CroppingBBox {
  // The length is not fixed by the type, so whoever fills the box must supply the right number of
  // values.
  std::vector<int64_t> BBox;
  std::string OutFile;
};

struct CroppingReq {
  std::string File;
  std::vector<CroppingBBox> BBoxs;
};

// One thumbnail of GenJpegThumb: sized by its longer side when LongerLength
// is above 0, otherwise by its shorter side.
struct ResizeOutput {
  // With 800 here and 300 in ShorterLength, the longer side becomes 800 and the 300 plays no part.
  int64_t LongerLength = 0;
  int64_t ShorterLength = 0;
  std::string Output;  // the output file path
};

// Decoders (found by argument-dependent lookup from the kit decoder).
void Value(const decode::Json& j, GetMachineIDResp& out);
// A new reply record needs its overload declared in this namespace, because decode.h is included
// before these declarations and its templates reach them only through the record's own namespace.
void Value(const decode::Json& j, GetVolsListResp& out);
void Value(const decode::Json& j, OthersShareDirInfo& out);
void Value(const decode::Json& j, RemovableInfo& out);
void Value(const decode::Json& j, FavoriteInfo& out);
void Value(const decode::Json& j, FileInfo& out);
void Value(const decode::Json& j, UserQuotaResp& out);
void Value(const decode::Json& j, DiskUsageResp& out);
void Value(const decode::Json& j, CPUBusy& out);
void Value(const decode::Json& j, CPULoadAVG& out);
void Value(const decode::Json& j, CPU& out);
void Value(const decode::Json& j, CpuResp& out);
void Value(const decode::Json& j, User& out);
void Value(const decode::Json& j, GetUserListResp& out);
void Value(const decode::Json& j, GetUserGroupIdsResp& out);
void Value(const decode::Json& j, GetGroupNameResp& out);
void Value(const decode::Json& j, UserInfo& out);
void Value(const decode::Json& j, UserInfoResp& out);
void Value(const decode::Json& j, GenThumbResp& out);

}  // namespace veskrpc
