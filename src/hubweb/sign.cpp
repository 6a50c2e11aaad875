/*
 * Signs requests and checks their signatures with an MD5 over salt, path, nonce, timestamp,
 * parameter digest and API key. ValidateFrontendSign splits the authx header, checks the
 * timestamp, digests the query or the body, computes the expected sign and compares it with the
 * received one. ClientAuthx builds the header value for the sending side. Both go through
 * GetParamText and ComputeSign, so a change to the signed text there moves both ends together,
 * while a client with its own signer would stop matching. The functions keep no state between
 * calls; the check reads its settings from GetSignConfig.
 */
#include "hubweb/sign.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubutils/digest/md5.h"
#include "hubutils/strconv/parse_int.h"
#include "hubweb/envelope.h"
#include "hubweb/init.h"
#include "hubweb/request_logger.h"

namespace hubweb {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(hubtime::SystemNow().time_since_epoch()).count();
}

// Whether the timestamp lies further than the limit from now, in either
// direction: a timestamp far ahead would otherwise never expire. 128-bit so
// that no timestamp or limit can overflow the difference.
bool OutsideLimit(int64_t now_ms, int64_t timestamp_ms, int64_t limit_minutes) {
  __int128 diff = static_cast<__int128>(now_ms) - timestamp_ms;
  if (diff < 0) diff = -diff;
  // With a limit of 5 minutes the bound is 300000 ms: a difference of exactly 300000 is still
  // inside, 300001 is outside.
  return diff > static_cast<__int128>(limit_minutes) * 60000;
}

}  // namespace

// A number that cannot be read does not end the check: it becomes 0, and the sign is then computed
// over 0. As a time, 0 is the epoch, which a time limit of ordinary size rejects.
Authx ParseAuthx(std::string_view header) {
  Values values = ParseQuery(header);
  Authx a;
  if (const std::string* v = FirstValue(values, "nonce")) a.Nonce = hubutils::strconv::ToInt64(*v).value_or(0);
  if (const std::string* v = FirstValue(values, "timestamp")) {
    a.Timestamp = hubutils::strconv::ToInt64(*v).value_or(0);
  }
  if (const std::string* v = FirstValue(values, "sign")) a.Sign = *v;
  return a;
}

std::string FormatAuthx(int64_t nonce, int64_t timestamp, std::string_view sign) {
  std::string out = "nonce=" + std::to_string(nonce) + "&timestamp=" + std::to_string(timestamp) + "&sign=";
  out += sign;
  return out;
}

std::string GetParamText(const Values& query, SignKey sign_key) {
  // Stable sort keeps a repeated key's values in arrival order: its first
  // value comes first.
  std::vector<const std::pair<std::string, std::string>*> pairs;
  // The vector holds pointers into query, so sorting moves no strings; query must stay unchanged
  // until the text is built.
  pairs.reserve(query.size());
  for (const auto& p : query) {
    if (sign_key == SignKey::Omit && p.first == "sign") continue;
    pairs.push_back(&p);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  const std::string* last = nullptr;
  for (const auto* p : pairs) {
    // Equal keys are neighbours after the sort, so comparing with the last written key is enough:
    // b=2, a=1, b=3 gives a=1&b=2.
    if (last && *last == p->first) continue;
    if (last) out += '&';
    out += p->first;
    out += '=';
    out += p->second;
    last = &p->first;
  }
  return out;
}

std::string ClientAuthx(std::string_view salt, std::string_view api_key, std::string_view method,
                        std::string_view target, std::string_view body, int64_t timestamp_ms, int64_t nonce) {
  // Without a '?' mark is npos and substr takes the whole target as the path. A GET of /a%20b?x=1
  // is signed with the path "/a b" and the MD5 of "x=1".
  const size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  std::string decoded = PathUnescape(path).value_or(std::string(path));
  std::string digest = method == "GET" ? hubutils::digest::Md5Hex(GetParamText(ParseQuery(query), SignKey::Keep))
                                       : hubutils::digest::Md5Hex(body);
  return FormatAuthx(nonce, timestamp_ms, ComputeSign(salt, decoded, nonce, timestamp_ms, digest, api_key));
}

std::string SignText(std::string_view salt, std::string_view path, int64_t nonce, int64_t timestamp,
                     std::string_view param_digest, std::string_view api_key) {
  std::string out;
  // The 48 covers what is not counted by size: two 64-bit numbers of at most 20 characters each
  // and five underscores, 45 in all.
  out.reserve(salt.size() + path.size() + param_digest.size() + api_key.size() + 48);
  out += salt;
  out += '_';
  out += path;
  out += '_';
  out += std::to_string(nonce);
  out += '_';
  out += std::to_string(timestamp);
  out += '_';
  out += param_digest;
  out += '_';
  out += api_key;
  return out;
}

std::string ComputeSign(std::string_view salt, std::string_view path, int64_t nonce, int64_t timestamp,
                        std::string_view param_digest, std::string_view api_key) {
  return hubutils::digest::Md5Hex(SignText(salt, path, nonce, timestamp, param_digest, api_key));
}

void signFail(Context& ctx) {
  SendEnvelope(ctx, 5000, "invalid sign", nullptr);
  ctx.Abort();
}

void ValidateFrontendSign(Context& ctx) {
  const SignConfig& config = GetSignConfig();
  if (!config.SignValidateEnabled) return;
  if (config.AllowIgnoreSignValidate && ctx.Header("ignore-sign") == "true") return;

  std::string_view header = ctx.Header("authx");
  if (header.empty()) return signFail(ctx);
  Authx authx = ParseAuthx(header);

  // This comes before the digest, so a request outside the limit is refused without its body being
  // read.
  if (config.LimitTimeoutMinute > 0 && OutsideLimit(NowMillis(), authx.Timestamp, config.LimitTimeoutMinute)) {
    return signFail(ctx);
  }

  std::string digest;
  if (ctx.Method() == "GET") {
    digest = hubutils::digest::Md5Hex(GetParamText(ctx.QueryValues(), SignKey::Omit));
  } else {
    const std::string& body = ctx.Body();
    // BodyError is asked after Body has done the reading; a body that failed to arrive must not be
    // hashed as if it were whole.
    if (ctx.BodyError()) return signFail(ctx);
    digest = hubutils::digest::Md5Hex(body);
  }

  std::string expected =
      ComputeSign(config.FrontendSalt, ctx.Path(), authx.Nonce, authx.Timestamp, digest, config.FrontendApiKey);
  // The comparison takes the same time wherever the strings differ, so its duration does not tell
  // how much of a sign was right.
  if (hubutils::digest::ConstantTimeEquals(authx.Sign, expected)) return;

  // %q: the received sign is client text and may carry line breaks.
  hublog::Warnf("CheckSign fail, url: %s, client: %s, sign: %q", LogTarget(ctx.Target()), ctx.RemoteAddr(), authx.Sign);
  if (config.SignCheckMode) return;
  signFail(ctx);
}

}  // namespace hubweb
