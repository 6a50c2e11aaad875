#pragma once
// Platform user names served from an expiring cache (entries live 5
// minutes), and the platform's user list.
//
// Thread-safe. Failed lookups are never cached.

#include <cstdint>
#include <string>
#include <vector>

#include "core/manager/lookup_cache.h"
#include "hubmodel/error.h"
#include "veskrpc/types.h"

namespace manager {

class NasUserManager {
 public:
  // The process-wide instance.
  static NasUserManager& Instance();
  // A manager with its own cache.
  NasUserManager();

  // The name of platform user `uid`. A failure of the user service is logged
  // ("get user name error: %s, nas uid: %d") and returned; an unknown uid
  // gives veskrpc::ErrUserNotExists.
  hubmodel::Result<std::string> GetNasUserName(uint32_t uid);
  // Every platform user, the largest uid first; asked each time, not cached.
  hubmodel::Result<std::vector<veskrpc::User>> GetAllUser();

  // Forgets every cached name (tests that change the platform's users).
  void ResetForTest() { cache_.Flush(); }

 private:
  LookupCache<std::string> cache_;
};

}  // namespace manager
