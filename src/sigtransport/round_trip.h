#pragma once
// The signing transport: every request that passes it leaves with the
// platform's request signature in the header "Authx" (replacing any value
// it had), then goes on through the inner transport. The header is the one
// the service itself checks (hubweb/sign.h), with one difference: a GET's
// parameter text keeps a query key named "sign".
//
// The salt is the frontend salt (infra.web.frontend-salt) or the backend salt
// (infra.web.backend-salt), read when the signer is made. Neither the salt,
// the key nor a sign text is ever logged.
//
// Thread-safe: one signer signs any number of concurrent requests.

#include <memory>
#include <string>
#include <string_view>

#include "hubhttp/http.h"

namespace sigtransport {

// The setting that holds the signing key of the AI-manager and geocoding clients.
inline constexpr std::string_view kSignKeySetting = "app.platform.sign-key";
inline constexpr std::string_view kFrontendSaltSetting = "infra.web.frontend-salt";
inline constexpr std::string_view kBackendSaltSetting = "infra.web.backend-salt";

// Start-up: warns (once per process, by name) about each of the backend
// salt, the signing key and app.dns.fallback-server that is unset. The
// values themselves are never logged.
void WarnUnsetSettings();

class Signer : public hubhttp::RoundTripper {
 public:
  // `api_key_setting` names the setting `api_key` came from: an empty key
  // fails every request with that name, as an empty salt does with its own.
  Signer(std::shared_ptr<hubhttp::RoundTripper> transport, std::string api_key, bool is_frontend,
         std::string_view api_key_setting = kSignKeySetting);

  // Signs `req` (the header is set on the caller's request) and returns what
  // the inner transport returns. An unset salt or key, or a body that cannot
  // be read, fails before anything is sent.
  hubmodel::Result<hubhttp::Response> RoundTrip(hubhttp::Request& req) override;

  const std::shared_ptr<hubhttp::RoundTripper> Transport;
  const std::string ApiKey;
  const bool IsFrontend;

 private:
  std::string salt_;
  std::string salt_setting_;
  std::string api_key_setting_;
};

// The header value "nonce=%d&timestamp=%d&sign=%s" for `req` with a fresh
// six-digit nonce and the current Unix time in milliseconds (hubtime::SystemNow).
// Fails when the parameter digest does, or when the URL cannot be split.
hubmodel::Result<std::string> generateAuth(hubhttp::Request& req, std::string_view api_key, std::string_view salt);

// The parameter digest (lower-case hex MD5): for "GET" of the query's
// sorted pairs (hubweb::GetParamText with SignKey::Keep); for any other
// method of the body bytes ("" without a body). A body is read whole and
// replaced by one holding the same bytes, so it is still sent whole; its
// read error is returned.
hubmodel::Result<std::string> getRequestParamContent(hubhttp::Request& req);

}  // namespace sigtransport
