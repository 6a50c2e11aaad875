#pragma once
// The user service "com.vesk.usersrv". Each operation is one bus call (10 s
// time-out), safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"
#include "veskrpc/types.h"

namespace veskrpc {

struct ComVeskUsersrvApi {
  std::string_view Id;

  // The user's name; ErrUserNotExists for a uid the service does not know.
  hubmodel::Result<std::string> GetUserName(uint32_t uid) const;
  hubmodel::Result<std::vector<User>> GetUserList() const;
  hubmodel::Result<std::vector<uint32_t>> GetUserGroupId(uint32_t uid) const;
  hubmodel::Result<std::string> GetGroupName(uint32_t gid) const;
  // The users named by uid or by name in `req`.
  hubmodel::Result<std::vector<UserInfo>> GetUserInfo(const UserInfoReq& req) const;
};

inline constexpr ComVeskUsersrvApi UsersrvApi{"com.vesk.usersrv"};

}  // namespace veskrpc
