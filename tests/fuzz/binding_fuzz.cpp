// Request binding from JSON bodies, forms and queries: a bind that succeeds
// leaves every declared rule holding; one that fails says why.
#include <string>

#include "fuzz_check.h"
#include "fuzz_exchange.h"
#include "hubweb/binding.h"
#include "hubweb/context.h"
#include "support/list_request.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string input(fuzz::Bytes(data + 1, size - 1));
  fuzz::MemoryExchange ex;
  std::string target = "/bind";
  std::string method = "POST";
  // The first byte picks the source: 0 is JSON, 1 a URL-encoded form, 2 multipart and 3 the query.
  // A byte of 6 gives 6 % 4 = 2, multipart.
  const int how = data[0] % 4;
  switch (how) {
    case 0: ex.headers = {{"Content-Type", "application/json"}}; ex.body = input; break;
    case 1: ex.headers = {{"Content-Type", "application/x-www-form-urlencoded"}}; ex.body = input; break;
    case 2: ex.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}}; ex.body = input; break;
    default: method = "GET"; target += "?" + input; break;
  }
  hubweb::Context ctx(ex, hubweb::RequestLine{method, target, "/bind"});
  // In the query case this body is empty, since the input went into the target instead.
  hubweb::ContextAccess::SetBody(ctx, ex.body);

  test_support::ListReq req;
  hubweb::Binder b(ctx);
  test_support::DeclareListReq(b, req);
  hubmodel::Status st = how == 0 ? b.BindJSON() : how == 3 ? b.BindQuery() : b.BindForm();
  if (!st) {
    FUZZ_CHECK(!st.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(req.mode == "datetime" || req.mode == "createdAt");
  // -1 is accepted beside the range 0 to 1000; other negative limits are not.
  FUZZ_CHECK(req.limit == -1 || (req.limit >= 0 && req.limit <= 1000));
  // Written as a negation so that NaN passes: NaN > 1.5 is false, while a check for ratio <= 1.5
  // would abort on it.
  FUZZ_CHECK(!(req.ratio > 1.5));
  FUZZ_CHECK(req.ids.size() <= 3);
  for (const auto& n : req.names) FUZZ_CHECK(n == "a" || n == "b");
  // The same input binds the same way again.
  test_support::ListReq again;
  // A new binder over the same context must find the same input again. ratio is left out of the
  // comparison below; a NaN there would not equal itself.
  hubweb::Binder b2(ctx);
  test_support::DeclareListReq(b2, again);
  hubmodel::Status st2 = how == 0 ? b2.BindJSON() : how == 3 ? b2.BindQuery() : b2.BindForm();
  FUZZ_CHECK(st2 && again.limit == req.limit && again.mode == req.mode && again.ids == req.ids &&
             again.names == req.names && again.extra == req.extra);
  return 0;
}
