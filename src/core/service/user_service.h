#pragma once
// The local user registry: every platform user gets one local user row on
// first sight; the local id is what every per-user row of the library
// refers to.
//
// How a service gets its collaborators (copy this shape): the constructor
// takes everything the service reaches outside its own code (stores, caches,
// platform calls, the clock) as small interfaces declared next to it, by
// reference, and keeps no other state. `Instance()` is the process-wide
// object wired to the real ones (photo.db, the bus, hubtime); handlers and
// middleware use it, unit tests build the service on fakes instead.
//
// Thread-safe when its collaborators are. Database failures of the lookups
// raise (throw the hubmodel::Error), as the data-access layer does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/vo/user.h"
#include "core/storage/entity/user.h"
#include "hubmodel/error.h"
#include "veskrpc/token_query_resp.h"

namespace service {

// The local user rows as the registry needs them. The real one reads
// through manager::UserManager's cache and writes with dao::UserDao.
class LocalUsers {
 public:
  virtual ~LocalUsers() = default;
  // The user of platform uid `uid`, possibly from a cache; none when there
  // is no row (never cached). Raises on a database error.
  virtual std::optional<entity::User> FindByNasUid(uint32_t uid) = 0;
  // The row with this local id, Id and NasUid filled; none when missing.
  // Raises on a database error.
  virtual std::optional<entity::User> FindById(int64_t id) = 0;
  // The rows among `ids`; none for an empty list. Raises on a database error.
  virtual std::vector<entity::User> ListByIds(std::span<const int64_t> ids) = 0;
  // Inserts `user` in a transaction of its own and sets user.Id; returns the
  // database error (the transaction rolled back; a failing rollback raises).
  virtual hubmodel::Status Create(entity::User& user) = 0;
};

// What the registry asks of the platform. The real one calls the bus.
class PlatformUsers {
 public:
  virtual ~PlatformUsers() = default;
  // The platform user a login token belongs to; uid 0 when it names none
  // (an unknown or expired token). A failure is the platform's (the bus,
  // the service, a garbled reply); its text never holds the token.
  virtual hubmodel::Result<veskrpc::TokenQueryResp> QueryToken(const std::string& token) = 0;
  // The name of platform user `uid`, possibly from a cache; a failure is
  // returned (veskrpc::ErrUserNotExists for an unknown uid).
  virtual hubmodel::Result<std::string> UserName(uint32_t uid) = 0;
};

// The wall clock of the creation stamps.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class UserService {
 public:
  // The process-wide registry on photo.db, the bus and hubtime::SystemNow.
  static UserService& Instance();
  // `users` and `platform` must outlive the service.
  UserService(LocalUsers& users, PlatformUsers& platform, WallClock now);

  struct TokenUser {
    int64_t UserId = 0;                              // 0 when the token names no user
    std::optional<veskrpc::TokenQueryResp> NasUser;  // none when UserId is 0
  };

  // The local user of a login token, registered when the platform user has
  // none yet. A failing token query is logged (error level, "token query
  // error: %s", without the token) and returned unchanged; an answer without
  // a uid (a token the platform does not know) gives UserId 0, no error and
  // no log line. A failing registration is logged ("register nas user
  // info:%s error: %s") and returned.
  hubmodel::Result<TokenUser> RegisterIfAbsentByNasToken(const std::string& token) const;

  // The local user of platform uid `uid`, created (stamped with the clock's
  // now in Unix milliseconds) when missing. Concurrent first calls for one
  // uid create exactly one row; calls for other uids do not wait for them.
  hubmodel::Result<entity::User> registerIfAbsent(uint32_t uid) const;

  // Id and platform name of local user `id`; bizerror::ErrNotFound when there
  // is no such row. A failing name lookup is logged and leaves the name empty.
  hubmodel::Result<vo::User> GetInfo(int64_t id) const;

  // Local user id → platform user name for the users among `ids`; users whose
  // name cannot be found are left out.
  std::map<int64_t, std::string> getNasUserNames(std::span<const int64_t> ids) const;

 private:
  LocalUsers& users_;
  PlatformUsers& platform_;
  WallClock now_;
};

}  // namespace service
