/*
 * Builds the envelopes that route handlers send and reads request values with fallbacks. Success,
 * Fail and FailWithErr go through Envelope, while the ordered and written forms call their own
 * hubweb senders. Fail and Bound leave the handler chain running; BindStrict, FailBadBody and
 * FailWithErr abort it. None of them can end the calling handler, which has to return by itself
 * after a failure.
 */
#include "core/web/controller/controller.h"

#include "core/web/request_keys.h"
#include "hublog/log.h"
#include "hubweb/envelope.h"
#include "hubweb/request_logger.h"

namespace controller {
namespace {

void Envelope(hubweb::Context& ctx, int code, std::string_view msg, const nlohmann::json& data) {
  hubweb::SendEnvelope(ctx, code, msg, data);
}

}  // namespace

void Success(hubweb::Context& ctx, const nlohmann::json& data) { Envelope(ctx, 0, "", data); }

void SuccessOrdered(hubweb::Context& ctx, const nlohmann::ordered_json& data) {
  hubweb::SendOrderedEnvelope(ctx, 0, "", data);
}

void Fail(hubweb::Context& ctx, int code, std::string_view msg) { Envelope(ctx, code, msg, nullptr); }

void SuccessWritten(hubweb::Context& ctx, const std::function<void(hubweb::JsonWriter&)>& data) {
  hubweb::SendWrittenEnvelope(ctx, 0, "", data);
}

bool Bound(hubweb::Context& ctx, const hubmodel::Status& bound) {
  if (bound) return true;
  Fail(ctx, 4001, "illegalParameters:" + bound.error().Text());
  return false;
}

bool BindStrict(hubweb::Context& ctx, hubweb::Binder& binder, BindFrom from) {
  hubmodel::Status bound = from == BindFrom::kJSON ? binder.BindJSON() : binder.Bind();
  if (bound) return true;
  FailBadBody(ctx, 4001, "illegalParameters:" + bound.error().Text());
  return false;
}

void FailBadBody(hubweb::Context& ctx, int code, std::string_view msg) {
  ctx.Abort();
  // The status is fixed before the envelope is written, so it stays 400;
  // the content type has to be set before that too.
  ctx.SetHeader("Content-Type", "application/json; charset=utf-8");
  ctx.WriteHeader(400);
  Fail(ctx, code, msg);
}

void FailWithErr(hubweb::Context& ctx, const hubmodel::Error& err) {
  ctx.Abort();
  // A business error returns before the log line, so only other errors are logged, and their text
  // stays out of the answer.
  if (const auto* biz = err.Biz()) {
    Envelope(ctx, biz->Code, biz->Message, nullptr);
    return;
  }
  hublog::Errorf("uri: %s, err: %s", hubweb::LogTarget(ctx.Target()), err.Text());
  Envelope(ctx, 1001, "System busy, please retry later.", nullptr);
}

// A missing id and a stored 0 look the same to the caller.
int64_t GetUserId(const hubweb::Context& ctx) { return web::UserId(ctx).value_or(0); }

veskrpc::TokenQueryResp GetNasUserInfo(const hubweb::Context& ctx) {
  return web::NasUser(ctx).value_or(veskrpc::TokenQueryResp{});
}

std::string GetShareId(const hubweb::Context& ctx) { return web::ShareId(ctx).value_or(std::string()); }

}  // namespace controller
