#include "core/service/sys_config_service.h"

#include "core/storage/dao/sys_config.h"
#include "hublog/log.h"

namespace service {
namespace {

std::string_view DefaultValue(std::string_view key) { return key == "shareLinkPurview" ? "all" : ""; }

class DbSysConfigTable : public SysConfigTable {
 public:
  hubmodel::Result<std::string> GetByKey(std::string_view key) override { return dao::sysConfig.GetByKey(key); }
  hubmodel::Status Set(std::string_view key, std::string_view value) override { return dao::sysConfig.Set(key, value); }
};

}  // namespace

SysConfigService& SysConfigService::Instance() {
  static DbSysConfigTable store;
  static SysConfigService instance(store);
  return instance;
}

SysConfigService::SysConfigService(SysConfigTable& store) : store_(store) {}

std::pair<std::string, std::optional<hubmodel::Error>> SysConfigService::Get(std::string_view key) const {
  auto value = store_.GetByKey(key);
  if (!value) {
    hublog::Errorf("get sys config list error, %s", value.error().Text());
    return {"", value.error()};
  }
  if (!value->empty()) return {*value, std::nullopt};
  std::string fallback(DefaultValue(key));
  if (auto st = store_.Set(key, fallback); !st) {
    hublog::Errorf("set sys config shareLinkPurview error, %s", st.error().Text());
    return {fallback, st.error()};
  }
  return {fallback, std::nullopt};
}

hubmodel::Result<bool> SysConfigService::CheckShareLinkPurview(bool ownerIsAdmin) const {
  if (ownerIsAdmin) return true;
  auto [value, err] = Get("shareLinkPurview");
  if (err) {
    hublog::Errorf("get sys config shareLinkPurview error, %s", err->Text());
    return hubmodel::Fail(*err);
  }
  return value != "admin";
}

}  // namespace service
