/*
 * Maps the share-link record to its table and fills in a missing creation time before an insert.
 */
#include "core/storage/entity/share_link.h"

#include <chrono>

#include "hubtime/clock.h"

namespace entity {

using hubdb::Field;

std::string ShareLink::TableName() { return "share_link"; }

const hubdb::Schema<ShareLink>& ShareLink::Schema() {
  static const hubdb::Schema<ShareLink> s(
      TableName(),
      {Field("id", &ShareLink::Id), Field("name", &ShareLink::Name), Field("share_id", &ShareLink::ShareId),
       Field("owner", &ShareLink::Owner), Field("album_id", &ShareLink::AlbumId),
       Field("valid_to", &ShareLink::ValidTo), Field("create_time", &ShareLink::CreateTime)});
  return s;
}

void ShareLink::BeforeCreate() {
  // Zero stands for unset, so a time the caller chose survives the insert.
  if (CreateTime != 0) return;
  // The cast fixes the unit whatever the clock's tick: one second after the epoch gives
  // 1000000000.
  CreateTime = std::chrono::duration_cast<std::chrono::nanoseconds>(hubtime::SystemNow().time_since_epoch()).count();
}

}  // namespace entity
