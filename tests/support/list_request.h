#pragma once
// The request object of the binding tests and the binding fuzz target: one
// field of every bindable kind, with the rules a list request declares.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hubweb/binding.h"

namespace test_support {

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

// Declares every field of `req` on `b`: limit in [0, 1000], ratio at most
// 1.5, mode required and "datetime" or "createdAt", at most 3 ids, names
// each "a" or "b".
inline void DeclareListReq(hubweb::Binder& b, ListReq& req) {
  b.Field("limit", req.limit).Min(0).Max(1000);
  b.Field("offset", req.offset);
  b.Field("album", req.album);
  b.Field("collect", req.collect);
  b.Field("ratio", req.ratio).Max(1.5);
  b.Field("mode", req.mode).Required().OneOf({"datetime", "createdAt"});
  b.Field("ids", req.ids).MaxLen(3);
  b.Field("names", req.names).OneOf({"a", "b"});
  b.Field("extra", req.extra);
}

}  // namespace test_support
