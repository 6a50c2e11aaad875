#pragma once
// Service-wide settings (photo.db table "sys_config") as the features ask for
// them. Gets its store the way user_service.h describes. Safe from any
// thread when its store is.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hubmodel/error.h"

namespace service {

// The settings table as the service needs it. The real one is dao::sysConfig.
class SysConfigTable {
 public:
  virtual ~SysConfigTable() = default;
  // The stored value of `key`; a missing key fails (hubdb::ErrRecordNotFound()).
  virtual hubmodel::Result<std::string> GetByKey(std::string_view key) = 0;
  // Inserts or replaces the value of `key`; returns the database error.
  virtual hubmodel::Status Set(std::string_view key, std::string_view value) = 0;
};

class SysConfigService {
 public:
  // The process-wide service on photo.db.
  static SysConfigService& Instance();
  // `store` must outlive the service.
  explicit SysConfigService(SysConfigTable& store);

  // The value of setting `key`. A failing read, a missing row included, is
  // logged and returned. An empty stored value is replaced by the key's
  // default ("shareLinkPurview": "all"), which is written back; a failing
  // write is logged and returned together with the default.
  std::pair<std::string, std::optional<hubmodel::Error>> Get(std::string_view key) const;

  // Whether share links may be used by a link owner who is (or is not) an
  // administrator: administrators always, without reading anything; others
  // unless "shareLinkPurview" is "admin". A failing Get is logged and
  // returned (not allowed) — also while the setting has no row yet.
  hubmodel::Result<bool> CheckShareLinkPurview(bool ownerIsAdmin) const;

 private:
  SysConfigTable& store_;
};

}  // namespace service
