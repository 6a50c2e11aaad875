#pragma once
// Record of a share link of an album (photo.db table "share_link").
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct ShareLink {
  int64_t Id = 0;
  std::string Name;
  std::string ShareId;  // the link id of the share-link service
  int64_t Owner = 0;    // local user id
  int64_t AlbumId = 0;
  int64_t ValidTo = 0;
  int64_t CreateTime = 0;  // Unix nanoseconds

  static std::string TableName();  // "share_link"
  static const hubdb::Schema<ShareLink>& Schema();
  // Insert hook: a zero CreateTime becomes now in Unix nanoseconds.
  void BeforeCreate();
};

}  // namespace entity
