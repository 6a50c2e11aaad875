#pragma once
// An album share link as the sharing feature works with it: the local row's
// figures joined with what the share-link service keeps (password, times).
// A plain value.

#include <cstdint>
#include <string>

namespace bo {

struct ShareLink {
  int64_t Id = 0;  // the local row's id
  std::string Name;
  std::string ShareId;  // the link id of the share-link service
  int64_t Owner = 0;    // local user id
  int64_t AlbumId = 0;
  std::string Password;
  int64_t ValidTo = 0;     // Unix seconds; 0 never expires
  int64_t CreateTime = 0;  // as the share-link service reports it
};

}  // namespace bo
