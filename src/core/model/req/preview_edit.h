#pragma once
// Request bodies of the photo edit routes under "/p/api/v1/preview/".

#include <cstdint>
#include <string>
#include <vector>

namespace req {

// POST "rotate": {id, angle}.
struct RotateReq {
  int64_t id = 0;
  int64_t angle = 0;
};

// POST "update/dateTime": {ids, date_time}.
struct UpdateDateTimeReq {
  std::vector<int64_t> ids;
  std::string date_time;
};

}  // namespace req
