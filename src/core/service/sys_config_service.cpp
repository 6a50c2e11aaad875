#include "core/service/sys_config_service.h"

#include "core/storage/dao/sys_config.h"
#include "hublog/log.h"

namespace service {
namespace {

std::string_view DefaultValue(std::string_view key) { return key == "shareLinkPurview" ? "all" : ""; }

}  // namespace

std::pair<std::string, std::optional<hubmodel::Error>> SysConfigService::Get(std::string_view key) const {
  auto value = dao::sysConfig.GetByKey(key);
  if (!value) {
    hublog::Errorf("get sys config list error, %s", value.error().Text());
    return {"", value.error()};
  }
  if (!value->empty()) return {*value, std::nullopt};
  std::string fallback(DefaultValue(key));
  if (auto st = dao::sysConfig.Set(key, fallback); !st) {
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
