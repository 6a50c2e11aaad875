// The share-link client's operations. Lists of link ids are one text of
// comma-separated ids ("" for none).
#include "core/util/share_link/share_link.h"
#include "operation.h"

namespace vesk_call {
namespace {

using nlohmann::json;
namespace sl = share_link;

// Signed calls mix in the machine id, which start-up reads from the bus.
constexpr const char* kSteps[] = {"veskrpc.defaultInit", "common.setMachineId", "share_link.initClient"};

constexpr Param kCreate[] = {{"uid", Kind::Int},
                             {"name", Kind::Text},
                             {"maxAccess", Kind::Int},
                             {"validTo", Kind::Int},
                             {"password", Kind::Text}};
constexpr Param kUpdate[] = {{"uid", Kind::Int},      {"linkId", Kind::Text}, {"name", Kind::Text},
                             {"maxAccess", Kind::Int}, {"validTo", Kind::Int}, {"password", Kind::Text}};
constexpr Param kGet[] = {{"uid", Kind::Int}, {"linkId", Kind::Text}};
constexpr Param kIds[] = {{"uid", Kind::Int}, {"linkIds", Kind::Text}};

uint32_t Uid(const Args& a) { return static_cast<uint32_t>(a.Int(0)); }

req::SetShareLinkReq Request(const Args& a, size_t first) {
  req::SetShareLinkReq r;
  r.Name = a.Text(first);
  r.MaxAccess = a.Int(first + 1);
  r.ValidTo = a.Int(first + 2);
  r.Password = a.Text(first + 3);
  return r;
}

std::vector<std::string> Ids(const std::string& text) {
  std::vector<std::string> ids;
  for (size_t start = 0; !text.empty() && start <= text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    ids.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

json ToJson(const bo::ShareLink& l) {
  return {{"shareId", l.ShareId}, {"name", l.Name}, {"password", l.Password}, {"validTo", l.ValidTo},
          {"createTime", l.CreateTime}};
}

Outcome Text(const hubmodel::Result<std::string>& r) {
  if (!r) return hubmodel::Fail(r.error());
  return json(*r);
}

Outcome Done(const hubmodel::Status& r) {
  if (!r) return hubmodel::Fail(r.error());
  return json(nullptr);
}

Outcome GetLink(const Args& a) {
  auto r = sl::GetLink({}, Uid(a), a.Text(1));
  if (!r) return hubmodel::Fail(r.error());
  return *r ? ToJson(**r) : json(nullptr);
}

Outcome ListLinkByIds(const Args& a) {
  auto r = sl::ListLinkByIds({}, Uid(a), Ids(a.Text(1)));
  if (!r) return hubmodel::Fail(r.error());
  json links = json::array();
  for (const auto& l : r->Links) links.push_back(ToJson(l));
  return json{{"links", links}, {"refused", r->Refused}};
}

constexpr Operation kOperations[] = {
    {"CreateLink", kSteps, kCreate, [](const Args& a) { return Text(sl::CreateLink({}, Uid(a), Request(a, 1))); }},
    {"UpdateLink", kSteps, kUpdate,
     [](const Args& a) { return Done(sl::UpdateLink({}, Uid(a), a.Text(1), Request(a, 2))); }},
    {"GetLink", kSteps, kGet, GetLink},
    {"ListLinkByIds", kSteps, kIds, ListLinkByIds},
    {"DeleteLink", kSteps, kIds, [](const Args& a) { return Done(sl::DeleteLink({}, Uid(a), Ids(a.Text(1)))); }},
    {"GetDefaultLink", kSteps, {}, [](const Args&) { return Text(sl::GetDefaultLink({})); }},
};

}  // namespace

std::span<const Operation> ShareLinkOperations() { return kOperations; }

}  // namespace vesk_call
