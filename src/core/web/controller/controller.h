#pragma once
// How route handlers answer and read the request context. Every answer is
// the envelope {"code", "msg", "data"} with status 200 and
// "application/json; charset=utf-8".
//
// Each function uses only the given request's context.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "hubmodel/error.h"
#include "hubweb/binding.h"
#include "hubweb/context.h"
#include "hubweb/json_writer.h"
#include "veskrpc/token_query_resp.h"

namespace controller {

// {"code": 0, "msg": "", "data": data}.
void Success(hubweb::Context& ctx, const nlohmann::json& data = nullptr);
// The same, keeping the keys of `data` in the order written.
void SuccessOrdered(hubweb::Context& ctx, const nlohmann::ordered_json& data);
// The same with `data` writing the value of data.
void SuccessWritten(hubweb::Context& ctx, const std::function<void(hubweb::JsonWriter&)>& data);

// {"code": code, "msg": msg, "data": null}; the handler chain goes on.
void Fail(hubweb::Context& ctx, int code, std::string_view msg);

// The answer to parameters that cannot be bound: when `bound` holds an error,
// answers 4001 "illegalParameters:" + its text and returns false; otherwise
// returns true and answers nothing.
//   if (!controller::Bound(ctx, binder.BindQuery())) return;
bool Bound(hubweb::Context& ctx, const hubmodel::Status& bound);

// Where a strictly bound request takes its fields from: by the request
// (GET the query, a JSON content type the body, else the form fields and the
// query), or the body as JSON whatever its content type.
enum class BindFrom { kRequest, kJSON };

// Strict binding, for the routes that treat a body that does not bind as the
// client's fault: when `binder` fails, answers HTTP status 400 with 4001
// "illegalParameters:" + the binding error's text, stops the handler chain
// and returns false.
//   if (!controller::BindStrict(ctx, binder)) return;
bool BindStrict(hubweb::Context& ctx, hubweb::Binder& binder, BindFrom from = BindFrom::kRequest);

// The answer of a strictly bound request whose body does not decode, for
// handlers with a failure message of their own: HTTP status 400 with
// {"code": code, "msg": msg, "data": null}; stops the handler chain.
void FailBadBody(hubweb::Context& ctx, int code, std::string_view msg);

// A business error (the error itself, not one it wraps) answers its code and
// message; any other error is logged as "uri: %s, err: %s" and answers 1001
// "System busy, please retry later.". Stops the handler chain.
void FailWithErr(hubweb::Context& ctx, const hubmodel::Error& err);

// Handlers' readers of the request values of core/web/request_keys.h, with
// the values a handler gets when the middleware stored none.
// The local user id; 0 when absent.
int64_t GetUserId(const hubweb::Context& ctx);
// The platform user; an empty one (uid 0, not an administrator) when absent.
veskrpc::TokenQueryResp GetNasUserInfo(const hubweb::Context& ctx);
// The share id; empty when absent.
std::string GetShareId(const hubweb::Context& ctx);

}  // namespace controller
