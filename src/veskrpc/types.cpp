/*
 * Fills each reply record from its JSON object, with one overload of Value per record. An overload
 * checks that it was given a record, then copies the named members through Field, which leads back
 * to another overload when a member is itself a record or a list of records. Keys are paired with
 * fields by hand, so the two may differ in case or wording. The overloads share no state and write
 * only to `out`.
 */
#include "veskrpc/types.h"

namespace veskrpc {

using hubutils::jsondecode::Field;
using hubutils::jsondecode::IsRecord;
using decode::Json;

void Value(const Json& j, GetMachineIDResp& out) {
  // When there is no record to read, `out` stays as the caller passed it, so pass a freshly made
  // one; the other overloads open with the same guard.
  if (!IsRecord(j)) return;
  Field(j, "machineId", out.MachineID);
}

void Value(const Json& j, GetVolsListResp& out) {
  if (!IsRecord(j)) return;
  Field(j, "vols", out.Vols);
  Field(j, "count", out.Count);
}

void Value(const Json& j, OthersShareDirInfo& out) {
  if (!IsRecord(j)) return;
  Field(j, "name", out.Name);
  Field(j, "uid", out.Uid);
  Field(j, "uname", out.Uname);
  Field(j, "mtim", out.Mtim);
  Field(j, "btim", out.Btim);
  Field(j, "path", out.Path);
}

void Value(const Json& j, RemovableInfo& out) {
  if (!IsRecord(j)) return;
  Field(j, "name", out.Name);
  Field(j, "path", out.Path);
  Field(j, "frsize", out.Frsize);
  Field(j, "fssize", out.Fssize);
}

void Value(const Json& j, FavoriteInfo& out) {
  if (!IsRecord(j)) return;
  Field(j, "name", out.Name);
  Field(j, "path", out.Path);
  Field(j, "btim", out.Btim);
  Field(j, "mtim", out.Mtim);
  Field(j, "volume", out.Volume);
  Field(j, "dir", out.Dir);
}

void Value(const Json& j, FileInfo& out) {
  if (!IsRecord(j)) return;
  Field(j, "name", out.Name);
  Field(j, "volume", out.Volume);
  Field(j, "path", out.Path);
  Field(j, "uname", out.Uname);
  Field(j, "size", out.Size);
  // The keys "mtim" and "btim" are the same as in FavoriteInfo, although this record spells its
  // fields MTim and BTim.
  Field(j, "mtim", out.MTim);
  Field(j, "btim", out.BTim);
  Field(j, "dir", out.Dir);
  Field(j, "sym", out.Sym);
}

void Value(const Json& j, UserQuotaResp& out) {
  if (!IsRecord(j)) return;
  Field(j, "quotaCurr", out.QuotaCurr);
  Field(j, "quotaMax", out.QuotaMax);
  Field(j, "diskFree", out.DiskFree);
}

void Value(const Json& j, DiskUsageResp& out) {
  if (!IsRecord(j)) return;
  Field(j, "diskTotal", out.DiskTotal);
  Field(j, "diskUsed", out.DiskUsed);
  Field(j, "diskAvailable", out.DiskAvailable);
}

void Value(const Json& j, CPUBusy& out) {
  if (!IsRecord(j)) return;
  Field(j, "all", out.All);
  Field(j, "user", out.User);
  Field(j, "system", out.System);
  Field(j, "iowait", out.Iowait);
  Field(j, "other", out.Other);
}

void Value(const Json& j, CPULoadAVG& out) {
  if (!IsRecord(j)) return;
  Field(j, "avg1min", out.Avg1min);
  Field(j, "avg5min", out.Avg5min);
  Field(j, "avg15min", out.Avg15min);
}

void Value(const Json& j, CPU& out) {
  if (!IsRecord(j)) return;
  Field(j, "name", out.Name);
  Field(j, "num", out.Num);
  Field(j, "core", out.Core);
  Field(j, "thread", out.Thread);
  Field(j, "temp", out.Temp);
  Field(j, "busy", out.Busy);
  Field(j, "loadavg", out.LoadAVG);
}

void Value(const Json& j, CpuResp& out) {
  if (!IsRecord(j)) return;
  // Decoding nests from here: {"cpu":{"thread":8}} runs the CPU overload, which sets Thread to 8
  // and leaves the other members at their defaults.
  Field(j, "cpu", out.CPU);
}

void Value(const Json& j, User& out) {
  if (!IsRecord(j)) return;
  Field(j, "uid", out.UId);
  Field(j, "name", out.Name);
}

void Value(const Json& j, GetUserListResp& out) {
  if (!IsRecord(j)) return;
  // UserInfoResp reads the same key "userList" but with UserInfo elements, so the two replies are
  // not interchangeable.
  Field(j, "userList", out.List);
}

void Value(const Json& j, GetUserGroupIdsResp& out) {
  if (!IsRecord(j)) return;
  // The key is singular, yet its value is a list.
  Field(j, "gid", out.GroupIds);
}

void Value(const Json& j, GetGroupNameResp& out) {
  if (!IsRecord(j)) return;
  Field(j, "group", out.Group);
}

void Value(const Json& j, UserInfo& out) {
  if (!IsRecord(j)) return;
  Field(j, "uid", out.Uid);
  Field(j, "name", out.Name);
  Field(j, "isAdmin", out.IsAdmin);
  Field(j, "noLogin", out.NoLogin);
}

void Value(const Json& j, UserInfoResp& out) {
  if (!IsRecord(j)) return;
  Field(j, "userList", out.UserList);
}

void Value(const Json& j, GenThumbResp& out) {
  if (!IsRecord(j)) return;
  Field(j, "width", out.Width);
  Field(j, "height", out.Height);
  Field(j, "size", out.Size);
}

}  // namespace veskrpc
