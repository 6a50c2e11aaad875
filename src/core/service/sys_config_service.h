#pragma once
// Service-wide settings: who may use share links (photo.db table
// "sys_config") and how the platform's media service decodes videos (kept
// by the media service itself; nothing is copied here). Gets its store and
// the media service the way user_service.h describes. Safe from any thread
// when its collaborators are.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/req/sys_config.h"
#include "core/model/vo/sys_config.h"
#include "core/storage/entity/sys_config.h"
#include "core/util/mediasrv/mediasrv.h"
#include "hubmodel/error.h"

namespace service {

// The settings table as the service needs it. The real one is dao::sysConfig.
class SysConfigTable {
 public:
  virtual ~SysConfigTable() = default;
  // Every row; returns the database error.
  virtual hubmodel::Result<std::vector<entity::SysConfig>> List() = 0;
  // The stored value of `key`; a missing key fails (hubdb::ErrRecordNotFound()).
  virtual hubmodel::Result<std::string> GetByKey(std::string_view key) = 0;
  // Inserts or replaces the value of `key`; returns the database error.
  virtual hubmodel::Status Set(std::string_view key, std::string_view value) = 0;
};

// The media service's decoding settings. The real one is the mediasrv
// client; its failures (business errors for a failed reply) come back as
// they are.
class DecodeSettings {
 public:
  virtual ~DecodeSettings() = default;
  virtual hubmodel::Result<mediasrv::GpuInfoResp> GetGpuInfo() = 0;
  virtual hubmodel::Result<mediasrv::CpuInfoResp> GetCpuInfo() = 0;
  // `sequence` 0 is left out of the request.
  virtual hubmodel::Status SetGpu(bool enable, int64_t sequence) = 0;
  virtual hubmodel::Status SetCpuInfo(bool allowDecoding) = 0;
};

class SysConfigService {
 public:
  // The process-wide service on photo.db and the media-service client.
  static SysConfigService& Instance();
  // `store` and `media` must outlive the service.
  SysConfigService(SysConfigTable& store, DecodeSettings& media);

  // The settings view. A failing read is logged and returned. The value is
  // that of the last "shareLinkPurview" row (largest id); when there is none
  // or it is empty the view says "all" and "all" is stored through
  // SetConfig (a failing store is logged and the view stays).
  hubmodel::Result<vo::SysConfig> List();

  // Stores the share-link setting under the settings mutex: none changes
  // nothing; "all" and "admin" are stored (the store's error returned); any
  // other text is bizerror::ErrBadRequest and nothing is stored.
  hubmodel::Status SetConfig(const req::SysConfigReq& in);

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

  // Applies the decoding settings in order: a CPU value that is not empty
  // ("allow" or "deny", else ErrBadRequest) is sent first, so it stays
  // applied when the GPU value is then refused; a GPU value that is not
  // empty ("allow" or "deny", else ErrBadRequest) enables or disables GPU
  // `SelectedGpuSequence`, or when that is 0 the one the media service has
  // selected. A sequence without a GPU value changes nothing. The media
  // service's failures are returned.
  hubmodel::Status SetVideoDecodeConfig(const req::VideoDecodeConfigReq& in);

  // The media service's decoding state: the selected GPU, "allow" or "deny"
  // for GPU decoding, and only while GPU decoding is enabled the CPU's
  // "allow" or "deny" (empty otherwise). A failing call is logged and
  // returned.
  hubmodel::Result<vo::VideoDecodeConfig> GetVideoDecodeConfig();

  // The media service's GPUs in its order. A failing call is logged and
  // returned.
  hubmodel::Result<vo::GpuList> ListVideoDecodeGpu();

 private:
  SysConfigTable& store_;
  DecodeSettings& media_;
  std::mutex settingsMutex_;  // SetConfig's check-and-store
};

}  // namespace service
