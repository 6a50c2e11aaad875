/*
 * Talks to the share-link service through one process-wide stub and converts its replies to the
 * program's own objects. initClient must run first; until then the calls return an error. A signed
 * operation builds its request, SignedCall adds the signature, and Invoke makes the blocking call
 * under the caller's deadline and stop token. Success there means just that a reply arrived, so
 * the operation then checks the reply's own result. Creating and updating report a refusal as an
 * error, while the others log it and return an empty or plain success value.
 */
#include "core/util/share_link/share_link.h"

#include <grpcpp/client_context.h>

#include <memory>
#include <string_view>

#include "core/common/machine_id.h"
#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubtime/clock.h"
#include "svcstubs/sharelinksrv/client.h"
#include "svcstubs/sharelinksrv/sign.h"

namespace share_link {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;

// The sharing feature's links are all of this type at the service.
constexpr int32_t kLinkType = 2;
constexpr std::string_view kSucc = "succ";

// The stub and the name it signs with live together so that a single pointer assignment puts both
// in place.
struct State {
  std::unique_ptr<SharelinkSrv::Stub> stub;
  std::string appName;
};
// Written once by initClient before any request is served.
std::unique_ptr<State> state;

// The names go into the error text built by Invoke, so changing a spelling changes what logs and
// callers see. Codes not listed come out as "Unknown".
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// A fresh signature for this moment; an error naming the setting when the
// application name is unset.
Result<SignEntity> Signature() {
  // Reads `state` without a null check; SignedCall makes that check before calling.
  if (state->appName.empty()) {
    return Fail(Error(std::string(kAppNameSetting) + " is not set: share-link calls cannot be signed"));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(hubtime::SystemNow().time_since_epoch()).count();
  SignEntity sign;
  // The timestamp must be set before signing: GetSign takes it back from `sign`, so the signed
  // value and the sent value are the same string.
  sign.set_timestamp(std::to_string(seconds));
  sign.set_sign(sharelinksrv::GetSign(state->appName, common::MachineId(), sign.timestamp()));
  return sign;
}

// Pointer to a blocking stub method. Through it Invoke and SignedCall serve each operation, with
// the request and reply types deduced from the method passed.
template <class Req, class Resp>
using Method = grpc::Status (SharelinkSrv::Stub::*)(grpc::ClientContext*, const Req&, Resp*);

// One call bounded by the caller's context; the transport or status error
// when it did not complete.
template <class Req, class Resp>
Status Invoke(Method<Req, Resp> method, const CallContext& ctx, const Req& request, Resp* reply) {
  if (!state) return Fail(Error("the share-link client is not created"));
  grpc::ClientContext call;
  if (ctx.deadline) call.set_deadline(*ctx.deadline);
  // Declared after `call` so that it is destroyed first. Its destructor unregisters the callback
  // and waits for one running on another thread, so TryCancel cannot reach a destroyed context. If
  // a stop was already requested, the callback runs right here in the constructor.
  std::stop_callback cancel(ctx.stop, [&call] { call.TryCancel(); });
  const grpc::Status status = (state->stub.get()->*method)(&call, request, reply);
  // OK covers the transport and gRPC status alone; a refusal by the service still arrives this
  // way, inside the reply.
  if (status.ok()) return {};
  return Fail(Error("rpc error: code = " + std::string(CodeName(status.error_code())) +
                    " desc = " + status.error_message()));
}

// Signs `request` and makes the call; a failure is logged with `errorLine`.
template <class Req, class Resp>
Status SignedCall(Method<Req, Resp> method, const CallContext& ctx, Req& request, Resp* reply,
                  std::string_view errorLine) {
  // The lambda funnels a missing client, a failed signature and a failed call into one Status, so
  // each failure is logged once, below.
  Status done = [&]() -> Status {
    // Invoke tests this too, but Signature reads `state` before Invoke is reached.
    if (!state) return Fail(Error("the share-link client is not created"));
    auto sign = Signature();
    if (!sign) return Fail(sign.error());
    *request.mutable_sign() = std::move(*sign);
    return Invoke(method, ctx, request, reply);
  }();
  if (!done) hublog::Errorf(errorLine, done.error());
  return done;
}

// Used for single and listed links alike, so both fill the same fields.
bo::ShareLink ToShareLink(const Link& link) {
  bo::ShareLink out;
  out.Name = link.name();
  out.ShareId = link.id();
  out.Password = link.passwd();
  out.ValidTo = link.validto();
  out.CreateTime = link.createdtime();
  return out;
}

// Leaves the link id unset: CreateLink sends it that way, and UpdateLink adds the id itself.
LinkReq FromRequest(uint32_t uid, const req::SetShareLinkReq& r) {
  LinkReq out;
  out.set_name(r.Name);
  out.set_maxaccess(r.MaxAccess);
  out.set_validto(r.ValidTo);
  out.set_passwd(r.Password);
  out.set_type(kLinkType);
  out.set_uid(uid);
  return out;
}

// A template because the reply types differ but share these three accessors. `line` needs three
// placeholders, in the order result, error number, message.
template <class Resp>
void LogRefusal(std::string_view line, const Resp& reply) {
  hublog::Errorf(line, reply.result(), reply.errno_(), reply.errmsg());
}

}  // namespace

void initClient() {
  // Built aside and moved in last, so an exception from CreateClient leaves `state` as it was.
  auto next = std::make_unique<State>();
  next->appName = hubconfig::GetString(kAppNameSetting);
  // A warning rather than a failure, since GetDefaultLink is unsigned and works without the name.
  if (next->appName.empty()) hublog::Warnf("%s is not set: every signed share-link call will fail", kAppNameSetting);
  next->stub = sharelinksrv::CreateClient(kSocket);
  state = std::move(next);
  hublog::Infof("sharelink client created:%v", kSocket);
}

Result<std::string> CreateLink(const CallContext& ctx, uint32_t uid, const req::SetShareLinkReq& r) {
  LinkReq request = FromRequest(uid, r);
  LinkResp reply;
  if (auto done = SignedCall(&SharelinkSrv::Stub::CreateLink, ctx, request, &reply, "CreateLink error:%v"); !done) {
    return Fail(done.error());
  }
  if (reply.result() != kSucc) {
    LogRefusal("CreateLink Result:%s errno:%d err:%v", reply);
    return Fail(hubmodel::bizerror::ErrSystemBusy);
  }
  // On a reply without data, protobuf hands out a default message, so the id is simply empty.
  return reply.data().id();
}

Status UpdateLink(const CallContext& ctx, uint32_t uid, const std::string& linkId, const req::SetShareLinkReq& r) {
  LinkReq request = FromRequest(uid, r);
  request.set_id(linkId);
  LinkResp reply;
  if (auto done = SignedCall(&SharelinkSrv::Stub::UpdateLink, ctx, request, &reply, "UpdateLink error:%v"); !done) {
    return done;
  }
  if (reply.result() != kSucc) {
    LogRefusal("UpdateLink Result:%s errno:%d err:%v", reply);
    // Told "done", a user would believe a new password or expiry holds.
    return Fail(hubmodel::bizerror::ErrSystemBusy);
  }
  // Works on a copy so that the password is removed before the reply is written to the log.
  Link shown = reply.data();
  shown.clear_passwd();
  hublog::Infof("UpdateLink resp:%v", shown.ShortDebugString());
  return {};
}

Result<std::optional<bo::ShareLink>> GetLink(const CallContext& ctx, uint32_t uid, const std::string& linkId) {
  LinkReq request;
  request.set_id(linkId);
  request.set_type(kLinkType);
  request.set_uid(uid);
  LinkResp reply;
  if (auto done = SignedCall(&SharelinkSrv::Stub::GetLink, ctx, request, &reply, "GetLink err: %v"); !done) {
    return Fail(done.error());
  }
  if (reply.result() != kSucc) {
    // SignedCall has put the signature into `request`, so it is cleared from a copy before
    // logging.
    LinkReq shown = request;
    shown.clear_sign();
    hublog::Errorf("GetLink in:%v Result:%s errno:%d err:%v", shown.ShortDebugString(), reply.result(),
                   reply.errno_(), reply.errmsg());
    return std::nullopt;
  }
  // Without this test a reply lacking data would become a link with an empty ShareId instead of
  // "no link".
  if (!reply.has_data()) return std::nullopt;
  return ToShareLink(reply.data());
}

Result<LinkList> ListLinkByIds(const CallContext& ctx, uint32_t uid, std::span<const std::string> linkIds) {
  ListReq request;
  request.set_type(kLinkType);
  request.set_uid(uid);
  // The page is as large as the id list, so 250 ids ask for 250 entries and no second page is
  // fetched. An empty list asks for 0 and is still sent.
  request.set_pageszie(static_cast<int32_t>(linkIds.size()));
  for (const auto& id : linkIds) request.add_idlist(id);
  ListLinkResp reply;
  if (auto done = SignedCall(&SharelinkSrv::Stub::ListLink, ctx, request, &reply, "ListLink err: %v"); !done) {
    return Fail(done.error());
  }
  LinkList out;
  if (reply.result() != kSucc) {
    LogRefusal("ListLink Result:%s errno:%d err:%v", reply);
    // Lets the caller tell a refusal from a successful answer that holds no links; Links is empty
    // in both cases.
    out.Refused = true;
    return out;
  }
  for (const auto& link : reply.data().list()) out.Links.push_back(ToShareLink(link));
  return out;
}

Status DeleteLink(const CallContext& ctx, uint32_t uid, std::span<const std::string> linkIds) {
  LinkRemoveReq request;
  request.set_uid(uid);
  for (const auto& id : linkIds) request.add_idlist(id);
  LinkRemoveResp reply;
  if (auto done = SignedCall(&SharelinkSrv::Stub::RemoveLink, ctx, request, &reply, "RemoveLink error:%v"); !done) {
    return done;
  }
  // Logged but not returned: a caller sees success even when the service refused, and gets errors
  // just for signing and transport failures.
  if (reply.result() != kSucc) LogRefusal("RemoveLink Result:%s errno:%d err:%v", reply);
  return {};
}

Result<std::string> GetDefaultLink(const CallContext& ctx) {
  google::protobuf::Empty request;
  DefaultLinkResp reply;
  // Goes straight to Invoke because the empty request has no place for a signature, and therefore
  // logs its own failure.
  if (auto done = Invoke(&SharelinkSrv::Stub::GetDefaultLink, ctx, request, &reply); !done) {
    hublog::Errorf("GetDefaultLink error:%v", done.error());
    return Fail(done.error());
  }
  if (reply.result() != kSucc) {
    LogRefusal("GetDefaultLink Result:%s errno:%d err:%v", reply);
    return std::string();
  }
  return reply.data().defaultlink();
}

}  // namespace share_link
