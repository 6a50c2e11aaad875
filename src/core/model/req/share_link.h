#pragma once
// What a client asks of a share link it creates or changes. A plain value.

#include <cstdint>
#include <string>
#include <vector>

namespace req {

struct SetShareLinkReq {
  int64_t Id = 0;       // the local row; 0 for a new link
  int64_t AlbumId = 0;  // the shared album; 0 to share PhotoIds instead
  std::vector<int64_t> PhotoIds;  // user photo ids
  std::string Name;
  int64_t MaxAccess = 0;
  int64_t ValidTo = 0;  // Unix seconds; 0 never expires
  std::string Password;
};

}  // namespace req
