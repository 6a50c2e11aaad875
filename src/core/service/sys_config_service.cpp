/*
 * Keeps the share-link setting in the settings table and relays video decoding settings between
 * requests, views and the media service. SysConfigService reaches both sides through two
 * interfaces, which the adapters here implement by forwarding to dao::sysConfig and the mediasrv
 * client. List and Get both replace an empty stored value with a default and write it back, but a
 * missing row counts as empty only in List and is an error in Get. Decoding state is asked for on
 * each call and not kept here.
 */
#include "core/service/sys_config_service.h"

#include "core/storage/dao/sys_config.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {
namespace {

constexpr std::string_view kShareLinkPurview = "shareLinkPurview";

// Any other key has an empty default, so Get on such a key with an empty value writes back and
// returns an empty text.
std::string_view DefaultValue(std::string_view key) { return key == kShareLinkPurview ? "all" : ""; }

// "allow" or "deny" as a flag; none for any other text.
std::optional<bool> Allowed(const std::string& value) {
  // The match is exact and case-sensitive: "Allow" gives none, which SetVideoDecodeConfig turns
  // into ErrBadRequest.
  if (value == "allow") return true;
  if (value == "deny") return false;
  return std::nullopt;
}

const char* AllowText(bool allowed) { return allowed ? "allow" : "deny"; }

class DbSysConfigTable : public SysConfigTable {
 public:
  hubmodel::Result<std::vector<entity::SysConfig>> List() override { return dao::sysConfig.List(); }
  hubmodel::Result<std::string> GetByKey(std::string_view key) override { return dao::sysConfig.GetByKey(key); }
  hubmodel::Status Set(std::string_view key, std::string_view value) override { return dao::sysConfig.Set(key, value); }
};

class MediaSrvDecodeSettings : public DecodeSettings {
 public:
  hubmodel::Result<mediasrv::GpuInfoResp> GetGpuInfo() override { return mediasrv::GetGpuInfo(); }
  hubmodel::Result<mediasrv::CpuInfoResp> GetCpuInfo() override { return mediasrv::GetCpuInfo(); }
  hubmodel::Status SetGpu(bool enable, int64_t sequence) override { return mediasrv::SetGpu(enable, sequence); }
  hubmodel::Status SetCpuInfo(bool allowDecoding) override { return mediasrv::SetCpuInfo(allowDecoding); }
};

}  // namespace

SysConfigService& SysConfigService::Instance() {
  // The store and the client are declared before the service, so they are destroyed after it and
  // the references it holds stay valid.
  static DbSysConfigTable store;
  static MediaSrvDecodeSettings media;
  static SysConfigService instance(store, media);
  return instance;
}

SysConfigService::SysConfigService(SysConfigTable& store, DecodeSettings& media) : store_(store), media_(media) {}

hubmodel::Result<vo::SysConfig> SysConfigService::List() {
  auto rows = store_.List();
  if (!rows) {
    hublog::Errorf("get sys config list error, %s", rows.error().Text());
    return hubmodel::Fail(rows.error());
  }
  // Points into `rows`, which must stay unchanged until the value is copied into the view. With
  // ids 7 and 3 in either order, the row with id 7 wins.
  const entity::SysConfig* last = nullptr;
  for (const auto& row : *rows) {
    if (row.Key == kShareLinkPurview && (!last || row.Id > last->Id)) last = &row;
  }
  vo::SysConfig view{last ? last->Value : ""};
  if (view.ShareLinkPurview.empty()) {
    view.ShareLinkPurview = DefaultValue(kShareLinkPurview);
    // SetConfig takes settingsMutex_, which is not recursive, so List must not hold that mutex
    // here.
    if (auto st = SetConfig({view.ShareLinkPurview}); !st) {
      hublog::Errorf("set sys config shareLinkPurview error, %s", st.error().Text());
    }
  }
  return view;
}

hubmodel::Status SysConfigService::SetConfig(const req::SysConfigReq& in) {
  std::lock_guard lock(settingsMutex_);
  if (!in.ShareLinkPurview) return {};
  const std::string& value = *in.ShareLinkPurview;
  // An empty text is refused as well; only an absent value counts as "no change".
  if (value != "all" && value != "admin") return hubmodel::Fail(hubmodel::bizerror::ErrBadRequest);
  return store_.Set(kShareLinkPurview, value);
}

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
  auto [value, err] = Get(kShareLinkPurview);
  if (err) {
    hublog::Errorf("get sys config shareLinkPurview error, %s", err->Text());
    return hubmodel::Fail(*err);
  }
  return value != "admin";
}

hubmodel::Status SysConfigService::SetVideoDecodeConfig(const req::VideoDecodeConfigReq& in) {
  if (in.AllowCpuDecoding && !in.AllowCpuDecoding->empty()) {
    auto allow = Allowed(*in.AllowCpuDecoding);
    if (!allow) return hubmodel::Fail(hubmodel::bizerror::ErrBadRequest);
    // A bad CPU text has ended the request before this point, with nothing sent to the media
    // service.
    if (auto st = media_.SetCpuInfo(*allow); !st) return st;
  }
  if (in.AllowGpuDecoding && !in.AllowGpuDecoding->empty()) {
    auto enable = Allowed(*in.AllowGpuDecoding);
    if (!enable) return hubmodel::Fail(hubmodel::bizerror::ErrBadRequest);
    int64_t sequence = in.SelectedGpuSequence;
    // SetGpu needs to know which GPU is meant, so 0 is replaced by the current selection: with GPU
    // 2 selected, "deny" and 0 become SetGpu(false, 2). If that lookup fails, the GPU setting is
    // not sent.
    if (sequence == 0) {
      auto gpu = media_.GetGpuInfo();
      if (!gpu) return hubmodel::Fail(gpu.error());
      sequence = gpu->SelectedSequence;
    }
    return media_.SetGpu(*enable, sequence);
  }
  return {};
}

hubmodel::Result<vo::VideoDecodeConfig> SysConfigService::GetVideoDecodeConfig() {
  auto gpu = media_.GetGpuInfo();
  if (!gpu) {
    hublog::Errorf("get gpu cpuInfo error, %s", gpu.error().Text());
    return hubmodel::Fail(gpu.error());
  }
  vo::VideoDecodeConfig view;
  view.SelectedGpuSequence = gpu->SelectedSequence;
  view.AllowGpuDecoding = AllowText(gpu->Enable);
  // With GPU decoding off the CPU state is not asked for, so a failure of that call cannot fail
  // the view.
  if (gpu->Enable) {
    auto cpu = media_.GetCpuInfo();
    if (!cpu) {
      hublog::Errorf("get gpu cpuInfo error, %s", cpu.error().Text());
      return hubmodel::Fail(cpu.error());
    }
    view.AllowCpuDecoding = AllowText(cpu->Cpu.AllowDecoding);
  }
  return view;
}

hubmodel::Result<vo::GpuList> SysConfigService::ListVideoDecodeGpu() {
  auto gpu = media_.GetGpuInfo();
  if (!gpu) {
    hublog::Errorf("get gpu info error, %s", gpu.error().Text());
    return hubmodel::Fail(gpu.error());
  }
  vo::GpuList list;
  list.List.reserve(gpu->Gpu.size());
  // The fields are filled by position, so the sequence must stay before the model.
  for (const auto& g : gpu->Gpu) list.List.push_back({g.Sequence, g.Model});
  return list;
}

}  // namespace service
