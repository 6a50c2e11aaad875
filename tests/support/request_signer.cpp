#include "support/request_signer.h"

#include <chrono>

#include "hubtime/clock.h"
#include "hubutils/digest/md5.h"
#include "hubweb/sign.h"
#include "hubweb/url.h"

namespace testproc {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(hubtime::SystemNow().time_since_epoch()).count();
}

std::string RequestSigner::Authx(std::string_view method, std::string_view target, std::string_view body,
                                 int64_t timestamp_ms, int64_t nonce) const {
  const size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  std::string decoded = hubweb::PathUnescape(path).value_or(std::string(path));
  std::string digest =
      method == "GET" ? hubutils::digest::Md5Hex(hubweb::GetParamText(hubweb::ParseQuery(query), hubweb::SignKey::Keep))
                      : hubutils::digest::Md5Hex(body);
  return hubweb::FormatAuthx(nonce, timestamp_ms,
                             hubweb::ComputeSign(salt, decoded, nonce, timestamp_ms, digest, api_key));
}

}  // namespace testproc
