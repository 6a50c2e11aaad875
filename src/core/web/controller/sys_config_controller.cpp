/*
 * Reads and changes the system settings. For a write, a Bind helper fills the request, BodyBound
 * answers and stops on a bad body, then SysConfigService applies it and Answer reports the status.
 * Reads go from the service to AnswerView, except List, which logs a text of its own. Optional
 * text keys stay optional up to the service, so a key left out can be told from one sent as empty
 * text.
 */
#include "core/web/controller/sys_config_controller.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/model/req/sys_config.h"
#include "core/service/sys_config_service.h"
#include "core/web/controller/controller.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubweb/binding.h"

namespace controller {
namespace {

using service::SysConfigService;

// An optional text key bound as a JSON value: absent or null is none, a
// text is the value, anything else does not bind.
hubmodel::Result<std::optional<std::string>> OptionalText(const nlohmann::json& v, const char* name) {
  // An empty text is not none: "" comes back as a present, empty value.
  if (v.is_null()) return std::nullopt;
  // For the value 5 under shareLinkPurview this reads "shareLinkPurview: expected a string, got
  // number". BodyBound logs that text, while the client gets only the general bad-request error.
  if (!v.is_string()) return hubmodel::Fail(hubmodel::Error(std::string(name) + ": expected a string, got " + v.type_name()));
  return v.get<std::string>();
}

// Answers a body that does not bind; true when it did.
bool BodyBound(hubweb::Context& ctx, const hubmodel::Status& st) {
  // After false the answer has already been written, so the caller must return without writing
  // another.
  if (st) return true;
  hublog::Errorf("bind json err %s", st.error().Text());
  FailWithErr(ctx, hubmodel::bizerror::ErrBadRequest);
  return false;
}

void Answer(hubweb::Context& ctx, const hubmodel::Status& st) {
  if (!st) {
    hublog::Errorf("setting sys config err %s", st.error().Text());
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx);
}

// View can be any type that SuccessOrdered accepts, which lets both video decode reads share one
// error path.
template <class View>
void AnswerView(hubweb::Context& ctx, const hubmodel::Result<View>& view) {
  if (!view) {
    hublog::Errorf("setting sys config err %s", view.error().Text());
    FailWithErr(ctx, view.error());
    return;
  }
  SuccessOrdered(ctx, *view);
}

hubmodel::Status BindSysConfigReq(hubweb::Context& ctx, req::SysConfigReq& in) {
  // A default json value is null, which is how an absent key comes out of OptionalText as none.
  nlohmann::json purview;
  hubweb::Binder b(ctx);
  b.Field("shareLinkPurview", purview);
  if (auto st = b.BindJSON(); !st) return st;
  auto text = OptionalText(purview, "shareLinkPurview");
  if (!text) return hubmodel::Fail(text.error());
  in.ShareLinkPurview = std::move(*text);
  return {};
}

hubmodel::Status BindVideoDecodeConfigReq(hubweb::Context& ctx, req::VideoDecodeConfigReq& in) {
  nlohmann::json cpu, gpu;
  hubweb::Binder b(ctx);
  // Bound straight into the request, unlike the two texts, so in may be partly filled when a later
  // check fails. Use it only after a good status.
  b.Field("selectedGpuSequence", in.SelectedGpuSequence);
  b.Field("allowCpuDecoding", cpu);
  b.Field("allowGpuDecoding", gpu);
  if (auto st = b.BindJSON(); !st) return st;
  auto cpuText = OptionalText(cpu, "allowCpuDecoding");
  if (!cpuText) return hubmodel::Fail(cpuText.error());
  auto gpuText = OptionalText(gpu, "allowGpuDecoding");
  if (!gpuText) return hubmodel::Fail(gpuText.error());
  // Both texts are checked before either is stored, so a wrong type in one leaves both unset.
  in.AllowCpuDecoding = std::move(*cpuText);
  in.AllowGpuDecoding = std::move(*gpuText);
  return {};
}

}  // namespace

void sysConfig::List(hubweb::Context& ctx) {
  auto view = SysConfigService::Instance().List();
  if (!view) {
    hublog::Errorf("list sys config err %s", view.error().Text());
    FailWithErr(ctx, view.error());
    return;
  }
  SuccessOrdered(ctx, *view);
}

void sysConfig::Setting(hubweb::Context& ctx) {
  req::SysConfigReq in;
  // The bind runs as BodyBound's argument, so in is filled by the time the test lets the handler
  // go on.
  if (!BodyBound(ctx, BindSysConfigReq(ctx, in))) return;
  Answer(ctx, SysConfigService::Instance().SetConfig(in));
}

void sysConfig::ListVideoDecodeSetting(hubweb::Context& ctx) {
  AnswerView(ctx, SysConfigService::Instance().GetVideoDecodeConfig());
}

void sysConfig::ListVideoDecodeGPU(hubweb::Context& ctx) {
  AnswerView(ctx, SysConfigService::Instance().ListVideoDecodeGpu());
}

void sysConfig::SetVideoDecodeSetting(hubweb::Context& ctx) {
  req::VideoDecodeConfigReq in;
  // Keys may be sent singly: a body with only "allowCpuDecoding": "x" reaches the service with
  // that text and none for allowGpuDecoding.
  if (!BodyBound(ctx, BindVideoDecodeConfigReq(ctx, in))) return;
  Answer(ctx, SysConfigService::Instance().SetVideoDecodeConfig(in));
}

}  // namespace controller
