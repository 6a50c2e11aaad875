/*
 * Pairs the columns of address_task with the record's fields; the list is built on the first
 * Schema() call, and later calls return the same object by reference.
 */
#include "core/storage/entity/address_task.h"

namespace entity {

using hubdb::Field;

std::string AddressTask::TableName() { return "address_task"; }

const hubdb::Schema<AddressTask>& AddressTask::Schema() {
  static const hubdb::Schema<AddressTask> s(
      TableName(), {Field("id", &AddressTask::Id), Field("photo_id", &AddressTask::PhotoId),
                    Field("latitude", &AddressTask::Latitude), Field("longitude", &AddressTask::Longitude),
                    Field("created_at", &AddressTask::CreatedAt), Field("updated_at", &AddressTask::UpdatedAt)});
  return s;
}

}  // namespace entity
