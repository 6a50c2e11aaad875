/*
 * Signs outgoing requests before handing them to the wrapped transport. For each request a digest
 * of its parameters is combined with the unescaped path, a nonce, the time, the salt and the API
 * key, and the result travels in the Authx header. Any failure on the way returns an error and
 * nothing is sent.
 */
#include "sigtransport/round_trip.h"

#include <chrono>
#include <mutex>
#include <random>

#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubutils/digest/md5.h"
#include "hubweb/sign.h"
#include "hubweb/url.h"

namespace sigtransport {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;

// Six digits, both bounds included. Each thread has its own generator, so no lock is needed.
int64_t Nonce() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(100000, 999999)(gen);
}

Error NotSet(std::string_view setting) { return Error(std::string(setting) + " is not set: request not signed"); }

}  // namespace

void WarnUnsetSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::string_view key : {kBackendSaltSetting, kSignKeySetting}) {
      if (hubconfig::GetString(key).empty()) hublog::Warnf("%s is not set: signed web-service calls fail", key);
    }
    if (hubconfig::GetString("app.dns.fallback-server").empty()) {
      hublog::Warnf("app.dns.fallback-server is not set: only the servers of /etc/resolv.conf resolve web-service hosts");
    }
  });
}

Signer::Signer(std::shared_ptr<hubhttp::RoundTripper> transport, std::string api_key, bool is_frontend,
               std::string_view api_key_setting)
    : Transport(std::move(transport)),
      ApiKey(std::move(api_key)),
      IsFrontend(is_frontend),
      salt_setting_(is_frontend ? kFrontendSaltSetting : kBackendSaltSetting),
      api_key_setting_(api_key_setting) {
  // Read once: a salt changed in the configuration later does not reach an existing Signer.
  salt_ = hubconfig::GetString(salt_setting_);
}

Result<hubhttp::Response> Signer::RoundTrip(hubhttp::Request& req) {
  // Checked per request, so a Signer can be built while settings are unset and fails only when
  // used.
  if (salt_.empty()) return Fail(NotSet(salt_setting_));
  if (ApiKey.empty()) return Fail(NotSet(api_key_setting_));
  auto auth = generateAuth(req, ApiKey, salt_);
  if (!auth) return Fail(auth.error());
  hubhttp::SetHeader(req.headers, "Authx", std::move(*auth));
  return Transport->RoundTrip(req);
}

Result<std::string> generateAuth(hubhttp::Request& req, std::string_view api_key, std::string_view salt) {
  auto digest = getRequestParamContent(req);
  if (!digest) return Fail(digest.error());
  auto url = hubhttp::SplitUrl(req.url);
  if (!url) return Fail(url.error());
  // The signature covers the decoded path, "/a b" for "/a%20b", while the request keeps its URL as
  // it was.
  auto path = hubweb::PathUnescape(url->path);
  if (!path) return Fail(Error("parse " + req.url + ": invalid URL escape in the path"));
  const int64_t nonce = Nonce();
  const int64_t timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(hubtime::SystemNow().time_since_epoch()).count();
  // The header must carry the same nonce and timestamp that went into the signature.
  return hubweb::FormatAuthx(nonce, timestamp, hubweb::ComputeSign(salt, *path, nonce, timestamp, *digest, api_key));
}

// A GET is digested by its query and any body is ignored; other methods are digested by their body
// and the query is left out. A missing body counts as an empty one.
Result<std::string> getRequestParamContent(hubhttp::Request& req) {
  if (req.method == "GET") {
    auto url = hubhttp::SplitUrl(req.url);
    if (!url) return Fail(url.error());
    return hubutils::digest::Md5Hex(hubweb::GetParamText(hubweb::ParseQuery(url->query), hubweb::SignKey::Keep));
  }
  if (!req.body) return hubutils::digest::Md5Hex("");
  auto bytes = req.body->ReadAll();
  if (!bytes) return Fail(bytes.error());
  std::string digest = hubutils::digest::Md5Hex(*bytes);
  // ReadAll has consumed the body, so a new one with the same bytes takes its place for the
  // transport to send.
  req.body = hubhttp::StringBody(std::move(*bytes));
  return digest;
}

}  // namespace sigtransport
