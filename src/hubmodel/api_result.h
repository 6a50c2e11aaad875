#pragma once
// The body of every JSON answer of the API, always sent with status 200.

#include <nlohmann/json.hpp>

#include <string>

namespace hubmodel {

struct ApiResult {
  int Code = 0;         // 0 on success, else a business error code
  std::string Msg;      // empty on success, else the error message
  nlohmann::json Data;  // the result; null when there is none
};

inline void to_json(nlohmann::json& j, const ApiResult& r) {
  j = nlohmann::json{{"code", r.Code}, {"msg", r.Msg}, {"data", r.Data}};
}

}  // namespace hubmodel
