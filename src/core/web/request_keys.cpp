/*
 * Wraps the untyped request context in typed pairs of functions. A setter and its getter share one
 * key constant and one type, so a change to either must be made on both sides.
 */
#include "core/web/request_keys.h"

#include <string_view>
#include <utility>

namespace web {
namespace {

constexpr std::string_view kUserId = "userId";
constexpr std::string_view kNasUser = "nasUserInfo";
constexpr std::string_view kShareId = "shareId";

template <class T>
std::optional<T> Read(const hubweb::Context& ctx, std::string_view key) {
  // The value is copied out, so the caller's result does not point into the context; a null
  // pointer becomes nullopt.
  const T* value = ctx.GetAs<T>(key);
  return value ? std::optional<T>(*value) : std::nullopt;
}

}  // namespace

void SetUserId(hubweb::Context& ctx, int64_t id) { ctx.Set(std::string(kUserId), id); }
std::optional<int64_t> UserId(const hubweb::Context& ctx) { return Read<int64_t>(ctx, kUserId); }

void SetNasUser(hubweb::Context& ctx, veskrpc::TokenQueryResp user) { ctx.Set(std::string(kNasUser), std::move(user)); }
std::optional<veskrpc::TokenQueryResp> NasUser(const hubweb::Context& ctx) {
  return Read<veskrpc::TokenQueryResp>(ctx, kNasUser);
}

void SetShareId(hubweb::Context& ctx, std::string id) { ctx.Set(std::string(kShareId), std::move(id)); }
std::optional<std::string> ShareId(const hubweb::Context& ctx) { return Read<std::string>(ctx, kShareId); }

}  // namespace web
