// The share-link client's operations. Each takes everything its function
// does: CreateLink and UpdateLink the client's whole link request.
#include "core/util/share_link/share_link.h"
#include "operation.h"

namespace vesk_call {
namespace {

using nlohmann::json;
namespace sl = share_link;

// Signed calls mix in the machine id, which start-up reads from the bus.
constexpr const char* kSteps[] = {"veskrpc.defaultInit", "common.setMachineId", "share_link.initClient"};

// A client's request for a link (req::SetShareLinkReq) with its JSON keys.
constexpr Param kRequestFields[] = {{"id", Kind::Int},        {"albumId", Kind::Int}, {"photoIds", Kind::IntList},
                                    {"name", Kind::Text},     {"maxAccess", Kind::Int}, {"validTo", Kind::Int},
                                    {"password", Kind::Text}};
constexpr Shape kRequest{kRequestFields};
constexpr Param kCreate[] = {{"uid", Kind::Int}, {"request", Kind::Record, &kRequest}};
// Handlers read arguments by position in these tables, so linkId in the middle moves the request
// to index 2, where CreateLink has it at 1.
constexpr Param kUpdate[] = {{"uid", Kind::Int}, {"linkId", Kind::Text}, {"request", Kind::Record, &kRequest}};
constexpr Param kGet[] = {{"uid", Kind::Int}, {"linkId", Kind::Text}};
constexpr Param kIds[] = {{"uid", Kind::Int}, {"linkIds", Kind::TextList}};

// Relies on uid being parameter 0 of each operation that calls it. The cast wraps modulo 2^32 and
// does not fail: -1 becomes 4294967295.
uint32_t Uid(const Args& a) { return static_cast<uint32_t>(a.Int(0)); }

// Builds the client's request from the record at parameter `i`. The keys must stay in step with
// kRequestFields: reading a missing key of a const json is undefined behaviour, not an error, and
// get throws on a value of the wrong type.
req::SetShareLinkReq Request(const Args& a, size_t i) {
  const json& in = a.Record(i);
  req::SetShareLinkReq r;
  r.Id = in["id"].get<int64_t>();
  r.AlbumId = in["albumId"].get<int64_t>();
  r.PhotoIds = in["photoIds"].get<std::vector<int64_t>>();
  r.Name = in["name"].get<std::string>();
  r.MaxAccess = in["maxAccess"].get<int64_t>();
  r.ValidTo = in["validTo"].get<int64_t>();
  r.Password = in["password"].get<std::string>();
  return r;
}

json ToJson(const bo::ShareLink& l) {
  return {{"shareId", l.ShareId}, {"name", l.Name}, {"password", l.Password}, {"validTo", l.ValidTo},
          {"createTime", l.CreateTime}};
}

Outcome Text(const hubmodel::Result<std::string>& r) {
  if (!r) return hubmodel::Fail(r.error());
  // Parentheses keep this a JSON string; braces could make it a one-element array.
  return json(*r);
}

// Success carries no value, so it becomes a null result, which OutcomeLine prints as
// {"result":null}.
Outcome Done(const hubmodel::Status& r) {
  if (!r) return hubmodel::Fail(r.error());
  return json(nullptr);
}

Outcome GetLink(const Args& a) {
  auto r = sl::GetLink({}, Uid(a), a.Text(1));
  if (!r) return hubmodel::Fail(r.error());
  // Two levels: `r` tells whether the call succeeded, `*r` whether it gave a link. A successful
  // call without a link answers null, not an error.
  return *r ? ToJson(**r) : json(nullptr);
}

Outcome ListLinkByIds(const Args& a) {
  auto r = sl::ListLinkByIds({}, Uid(a), a.TextList(1));
  if (!r) return hubmodel::Fail(r.error());
  // Starts as an array because a default json is null: with no links the answer then holds [] and
  // not null.
  json links = json::array();
  for (const auto& l : r->Links) links.push_back(ToJson(l));
  return json{{"links", links}, {"refused", r->Refused}};
}

// The indices and types each handler reads must match the parameter table in its row;
// GetDefaultLink has no parameters and so never calls Uid.
constexpr Operation kOperations[] = {
    {"CreateLink", kSteps, kCreate, [](const Args& a) { return Text(sl::CreateLink({}, Uid(a), Request(a, 1))); }},
    {"UpdateLink", kSteps, kUpdate,
     [](const Args& a) { return Done(sl::UpdateLink({}, Uid(a), a.Text(1), Request(a, 2))); }},
    {"GetLink", kSteps, kGet, GetLink},
    {"ListLinkByIds", kSteps, kIds, ListLinkByIds},
    {"DeleteLink", kSteps, kIds, [](const Args& a) { return Done(sl::DeleteLink({}, Uid(a), a.TextList(1))); }},
    {"GetDefaultLink", kSteps, {}, [](const Args&) { return Text(sl::GetDefaultLink({})); }},
};

}  // namespace

std::span<const Operation> ShareLinkOperations() { return kOperations; }

}  // namespace vesk_call
