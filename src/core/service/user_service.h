#pragma once
// The local user registry: every platform user gets one local user row on
// first sight; the local id is what every per-user row of the library
// refers to.
//
// Thread-safe. Database failures of the lookups raise (throw the
// hubmodel::Error), as the data-access layer does.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/model/vo/user.h"
#include "core/storage/entity/user.h"
#include "hubmodel/error.h"
#include "veskrpc/token_query_resp.h"

namespace service {

class UserService {
 public:
  struct TokenUser {
    int64_t UserId = 0;                               // 0 when the token names no user
    std::optional<veskrpc::TokenQueryResp> NasUser;  // none when UserId is 0
  };

  // The local user of a login token, registered when the platform user has
  // none yet. A failing token query is returned unchanged; an answer without
  // a uid gives UserId 0 and no error.
  hubmodel::Result<TokenUser> RegisterIfAbsentByNasToken(const std::string& token) const;

  // The local user of platform uid `uid`, created when missing. Concurrent
  // first calls for one uid create exactly one row.
  hubmodel::Result<entity::User> registerIfAbsent(uint32_t uid) const;

  // Id and platform name of local user `id`; bizerror::ErrNotFound when there
  // is no such row. A failing name lookup is logged and leaves the name empty.
  hubmodel::Result<vo::User> GetInfo(int64_t id) const;

  // Local user id → platform user name for the users among `ids`; users whose
  // name cannot be found are left out.
  std::map<int64_t, std::string> getNasUserNames(std::span<const int64_t> ids) const;
};

inline constexpr UserService userService{};

}  // namespace service
