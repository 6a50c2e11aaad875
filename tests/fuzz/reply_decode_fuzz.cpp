// Strict decoding of the services' JSON replies into typed records: a decode
// that succeeds holds exactly the reply's values; members of another type or
// out of range fail the whole decode.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "hubutils/jsondecode/decode.h"
#include "veskrpc/decode.h"
#include "veskrpc/types.h"

namespace {

using hubutils::jsondecode::Member;
using nlohmann::json;

// Decodes the text twice, through parseData and through nlohmann, and compares the two member by
// member. Text that is no JSON object must be refused.
void UserList(const std::string& text) {
  auto got = veskrpc::decode::parseData<veskrpc::UserInfoResp>(text);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    FUZZ_CHECK(!got);
    return;
  }
  if (!got) {
    FUZZ_CHECK(got.error().Text().starts_with("decode reply data: "));
    return;
  }
  const json& list = Member(Member(j, "data"), "userList");
  // A null list stands for no users, so it has to give an empty record list rather than an error.
  if (list.is_null()) {
    FUZZ_CHECK(got->UserList.empty());
    return;
  }
  FUZZ_CHECK(list.is_array() && list.size() == got->UserList.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const veskrpc::UserInfo& u = got->UserList[i];
    const json& uid = Member(list[i], "uid");
    // Both sides are compared as 64-bit numbers, so a uid cut to fewer bits on the way would show:
    // 4294967297 kept as 1 fails here. A null uid must read as 0.
    FUZZ_CHECK(uid.is_null() ? u.Uid == 0 : uid.is_number_integer() && uid.get<int64_t>() == int64_t{u.Uid});
    const json& name = Member(list[i], "name");
    FUZZ_CHECK(name.is_null() ? u.Name.empty() : name.is_string() && name.get<std::string>() == u.Name);
    const json& admin = Member(list[i], "isAdmin");
    FUZZ_CHECK(admin.is_null() ? u.IsAdmin == 0 : admin.is_number_integer() && admin.get<int64_t>() == u.IsAdmin);
  }
}

void GroupIds(const std::string& text) {
  auto got = veskrpc::decode::parsePayload<veskrpc::GetUserGroupIdsResp>(text);
  json j = json::parse(text, nullptr, false);
  // Empty text is a valid payload without groups. This test has to precede the is_discarded one,
  // since nlohmann also discards empty text and the check there demands a failure.
  if (text.empty()) {
    FUZZ_CHECK(got && got->GroupIds.empty());
    return;
  }
  if (j.is_discarded()) {
    FUZZ_CHECK(!got);
    return;
  }
  if (!got) return;
  const json& ids = Member(j, "gid");
  FUZZ_CHECK(ids.is_null() ? got->GroupIds.empty() : ids.is_array() && ids.size() == got->GroupIds.size());
  for (size_t i = 0; !ids.is_null() && i < ids.size(); ++i) {
    // A null element keeps its place as 0, so [5, null] gives {5, 0} and the sizes above still
    // agree.
    FUZZ_CHECK(ids[i].is_null() ? got->GroupIds[i] == 0 : ids[i].get<int64_t>() == int64_t{got->GroupIds[i]});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string text(fuzz::Bytes(data + 1, size - 1));
  // The first byte picks the decoder, odd for UserList and even for GroupIds, and is not part of
  // the text. A single even byte therefore reaches the empty payload case.
  if (data[0] % 2) {
    UserList(text);
  } else {
    GroupIds(text);
  }
  return 0;
}
