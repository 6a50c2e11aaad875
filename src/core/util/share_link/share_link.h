#pragma once
// The album share links kept by the platform's share-link service, over
// gRPC on "/var/run/sharelinksrv.sock". Every call but GetDefaultLink is
// signed with app.sharelink.app-name and the machine id; uid is the
// platform user id of the link's owner. Nothing is retried, and a call has
// no deadline of its own: the caller's CallContext bounds it.
//
// Every failure is logged with the operation's line and, where the
// operation reports it, returned: a transport or gRPC status error as
// "rpc error: code = <Code> desc = <message>", an unset application name as
// an error naming the setting (nothing is sent). A reply whose Result is
// not "succ" is logged and gives the empty result without error, except
// where an operation says otherwise.
//
// Thread-safe once initClient has run: the one client serves every thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/model/bo/share_link.h"
#include "core/model/req/share_link.h"
#include "hubmodel/error.h"

namespace share_link {

inline constexpr const char* kSocket = "/var/run/sharelinksrv.sock";
inline constexpr const char* kAppNameSetting = "app.sharelink.app-name";

// The caller's bounds on one call.
struct CallContext {
  std::optional<std::chrono::system_clock::time_point> deadline;  // none: the call may take as long as it takes
  std::stop_token stop;  // a stop request cancels the call (status CANCELLED)
};

// Start-up step: makes the process-wide client (connecting only on the first
// call) and logs "sharelink client created:<socket>"; warns when
// app.sharelink.app-name is unset. Throws std::runtime_error when gRPC
// cannot make the client, which ends start-up.
void initClient();

// A new link {Name, MaxAccess, ValidTo, Password of `r`, Type 2}; its id,
// "" when the reply carries no data. A refusal is bizerror::ErrSystemBusy.
hubmodel::Result<std::string> CreateLink(const CallContext& ctx, uint32_t uid, const req::SetShareLinkReq& r);

// Writes Name, MaxAccess, ValidTo and Password of `r` onto link `linkId`.
// A refusal is bizerror::ErrSystemBusy: the link keeps its old values.
hubmodel::Status UpdateLink(const CallContext& ctx, uint32_t uid, const std::string& linkId,
                            const req::SetShareLinkReq& r);

// The link (Name, ShareId, Password, ValidTo, CreateTime set; the rest
// zero); nullopt without error when the service refuses or has no data,
// which callers read as "no such link".
hubmodel::Result<std::optional<bo::ShareLink>> GetLink(const CallContext& ctx, uint32_t uid, const std::string& linkId);

struct LinkList {
  std::vector<bo::ShareLink> Links;  // in the service's order, filled as GetLink fills one
  // The service answered, but not with success: Links is empty and says
  // nothing about which links exist.
  bool Refused = false;
};
// The links of `linkIds` that the service knows (one page as large as the list).
hubmodel::Result<LinkList> ListLinkByIds(const CallContext& ctx, uint32_t uid, std::span<const std::string> linkIds);

// Removes the links; a refusal and ids the service failed to remove are
// not errors. An empty list is still sent.
hubmodel::Status DeleteLink(const CallContext& ctx, uint32_t uid, std::span<const std::string> linkIds);

// The base address that share ids are joined to; "" on a refusal or without
// data. Unsigned: works without app.sharelink.app-name.
hubmodel::Result<std::string> GetDefaultLink(const CallContext& ctx);

}  // namespace share_link
