#pragma once
// The request signature: the header `authx` ("nonce=%d&timestamp=%d&sign=%s")
// proves that the client knows the frontend salt and API key, and ties that
// proof to the request's path, a nonce, a timestamp and its parameters.
//
//   sign = lower-case hex MD5 of
//          salt "_" path "_" nonce "_" timestamp "_" digest "_" api_key
//
// path is the percent-decoded URL path without the query; digest is the hex
// MD5 of the GET parameter text (below) or, for every other method, of the
// body bytes. The pieces are shared with the client-side signer, which must
// produce the same text.
//
// Everything here is safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "hubweb/context.h"
#include "hubweb/url.h"

namespace hubweb {

// The values of an `authx` header.
struct Authx {
  int64_t Nonce = 0;      // 0 when missing or unreadable
  int64_t Timestamp = 0;  // Unix milliseconds; 0 when missing or unreadable
  std::string Sign;       // "" when missing
};

// Reads an `authx` header as a URL query ("+" and percent escapes decoded, the
// first value of a repeated key). Numbers are read with base detection and a
// trailing ".0..." dropped (hubutils::strconv::ToInt64). Never fails.
Authx ParseAuthx(std::string_view header);

// The header value for the given parts, as clients write it.
std::string FormatAuthx(int64_t nonce, int64_t timestamp, std::string_view sign);

// Whether the GET parameter text leaves out a query key named "sign": the
// check does (the sign may travel in the query too), the client-side signer
// does not.
enum class SignKey { Omit, Keep };

// The GET parameter text: each key once (its first value), sorted by bytes,
// as key "=" value, joined with "&". "" without parameters.
std::string GetParamText(const Values& query, SignKey sign_key);

// The text the sign is the MD5 of (it holds the salt and the key: never log it).
std::string SignText(std::string_view salt, std::string_view path, int64_t nonce, int64_t timestamp,
                     std::string_view param_digest, std::string_view api_key);

// Md5Hex of SignText.
std::string ComputeSign(std::string_view salt, std::string_view path, int64_t nonce, int64_t timestamp,
                        std::string_view param_digest, std::string_view api_key);

// The `authx` value a web client sends for `method` on `target` (path and
// query as sent) with `body`: the sign covers the percent-decoded path (the
// path as sent when it does not decode) and the MD5 of the GET parameter
// text (a query key "sign" included) or, for any other method, of the body.
std::string ClientAuthx(std::string_view salt, std::string_view api_key, std::string_view method,
                        std::string_view target, std::string_view body, int64_t timestamp_ms, int64_t nonce);

// Middleware: checks the request's signature with the settings read by Init
// (GetSignConfig). Passes when the check is off, when ignore-sign is allowed
// and the header `ignore-sign` is exactly "true", or when the sign matches.
// A missing `authx`, a timestamp further than infra.web.limit-timeout-minute
// from now in either direction (by hubtime::SystemNow; no limit when the
// setting is 0 or less), an unreadable body and a wrong sign answer
// signFail; only a wrong sign is logged (warn, "CheckSign fail"), and only a
// wrong sign passes in check mode.
// A non-GET body is read whole (Context::Body) and stays readable for the
// handlers from its start.
void ValidateFrontendSign(Context& ctx);

// Answers status 200 {"code":5000,"msg":"invalid sign","data":null} and
// stops the chain.
void signFail(Context& ctx);

}  // namespace hubweb
