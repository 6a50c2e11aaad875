#pragma once
// The `authx` header a web client sends, for tests that need a request to
// pass (or, signed too long ago, to fail) the signature check. It is made
// from the production pieces (hubweb/sign.h), so it proves the route's
// wiring, not the signature's algorithm: that has its own hand-written
// vectors (tests/kit/hubweb_sign_test.cpp). Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace testproc {

// Unix milliseconds of hubtime::SystemNow (the clock the signature's age
// check reads, frozen where a test froze it).
int64_t NowMs();

struct RequestSigner {
  std::string salt;     // infra.web.frontend-salt of the server under test
  std::string api_key;  // infra.web.frontend-api-key

  // The header value for `method` on `target` (path and query as sent) with
  // `body`, as the web client's signer makes it: the sign covers the
  // percent-decoded path, and the MD5 of the GET parameter text (a query key
  // "sign" included) or, for any other method, of the body.
  std::string Authx(std::string_view method, std::string_view target, std::string_view body = {},
                    int64_t timestamp_ms = NowMs(), int64_t nonce = 123456) const;
};

}  // namespace testproc
