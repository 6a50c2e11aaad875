/*
 * Hands the stored salt and key with the request's parts to hubweb::ClientAuthx; no state changes
 * between calls, and the default timestamp is read afresh at each one.
 */
#include "support/request_signer.h"

#include <chrono>

#include "hubtime/clock.h"
#include "hubweb/sign.h"

namespace testproc {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(hubtime::SystemNow().time_since_epoch()).count();
}

std::string RequestSigner::Authx(std::string_view method, std::string_view target, std::string_view body,
                                 int64_t timestamp_ms, int64_t nonce) const {
  return hubweb::ClientAuthx(salt, api_key, method, target, body, timestamp_ms, nonce);
}

}  // namespace testproc
