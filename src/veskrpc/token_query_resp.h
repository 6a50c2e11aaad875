#pragma once
// The platform user an access token belongs to (or, for a share link, the
// link owner): the answer of the platform's token query.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace veskrpc {

struct TokenQueryResp {
  uint32_t Uid = 0;
  std::string Username;
  uint64_t IsAdmin = 0;  // 1 for an administrator

  friend bool operator==(const TokenQueryResp&, const TokenQueryResp&) = default;
};

inline void to_json(nlohmann::json& j, const TokenQueryResp& r) {
  j = nlohmann::json{{"uid", r.Uid}, {"user_name", r.Username}, {"is_admin", r.IsAdmin}};
}

// Absent keys keep their zero values.
inline void from_json(const nlohmann::json& j, TokenQueryResp& r) {
  r.Uid = j.value("uid", uint32_t{0});
  r.Username = j.value("user_name", std::string());
  r.IsAdmin = j.value("is_admin", uint64_t{0});
}

}  // namespace veskrpc
