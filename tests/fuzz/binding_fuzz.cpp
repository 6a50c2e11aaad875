// Request binding from JSON bodies, forms and queries: a bind that succeeds
// leaves every declared rule holding; one that fails says why.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_exchange.h"
#include "hubweb/binding.h"
#include "hubweb/context.h"

namespace {

struct ListReq {
  int64_t limit = -1;
  int32_t offset = 0;
  uint32_t album = 0;
  bool collect = false;
  double ratio = 0;
  std::string mode;
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  nlohmann::json extra;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string input(fuzz::Bytes(data + 1, size - 1));
  fuzz::MemoryExchange ex;
  std::string target = "/bind";
  std::string method = "POST";
  const int how = data[0] % 4;
  switch (how) {
    case 0: ex.headers = {{"Content-Type", "application/json"}}; ex.body = input; break;
    case 1: ex.headers = {{"Content-Type", "application/x-www-form-urlencoded"}}; ex.body = input; break;
    case 2: ex.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}}; ex.body = input; break;
    default: method = "GET"; target += "?" + input; break;
  }
  hubweb::Context ctx(ex, hubweb::RequestLine{method, target, "/bind"});
  hubweb::ContextAccess::SetBody(ctx, ex.body);

  ListReq req;
  hubweb::Binder b(ctx);
  b.Field("limit", req.limit).Min(0).Max(1000);
  b.Field("offset", req.offset);
  b.Field("album", req.album);
  b.Field("collect", req.collect);
  b.Field("ratio", req.ratio).Max(1.5);
  b.Field("mode", req.mode).Required().OneOf({"datetime", "createdAt"});
  b.Field("ids", req.ids).MaxLen(3);
  b.Field("names", req.names).OneOf({"a", "b"});
  b.Field("extra", req.extra);
  hubmodel::Status st = how == 0 ? b.BindJSON() : how == 3 ? b.BindQuery() : b.BindForm();
  if (!st) {
    FUZZ_CHECK(!st.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(req.mode == "datetime" || req.mode == "createdAt");
  FUZZ_CHECK(req.limit == -1 || (req.limit >= 0 && req.limit <= 1000));
  FUZZ_CHECK(!(req.ratio > 1.5));
  FUZZ_CHECK(req.ids.size() <= 3);
  for (const auto& n : req.names) FUZZ_CHECK(n == "a" || n == "b");
  // The same input binds the same way again.
  ListReq again;
  hubweb::Binder b2(ctx);
  b2.Field("limit", again.limit).Min(0).Max(1000);
  b2.Field("mode", again.mode).Required().OneOf({"datetime", "createdAt"});
  b2.Field("ids", again.ids).MaxLen(3);
  hubmodel::Status st2 = how == 0 ? b2.BindJSON() : how == 3 ? b2.BindQuery() : b2.BindForm();
  FUZZ_CHECK(st2 && again.limit == req.limit && again.mode == req.mode && again.ids == req.ids);
  return 0;
}
