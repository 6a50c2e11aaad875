/*
 * Pairs the columns of the device table with the record's fields; the integer id is the row's own
 * key, while device_id is a separate text column, so the two must not be swapped.
 */
#include "core/storage/entity/device.h"

namespace entity {

using hubdb::Field;

std::string Device::TableName() { return "device"; }

const hubdb::Schema<Device>& Device::Schema() {
  static const hubdb::Schema<Device> s(
      TableName(), {Field("id", &Device::Id), Field("user_id", &Device::UserId), Field("device_id", &Device::DeviceId),
                    Field("device_name", &Device::DeviceName), Field("device_uniq_name", &Device::DeviceUniqName),
                    Field("created_at", &Device::CreatedAt), Field("updated_at", &Device::UpdatedAt),
                    Field("backup_path", &Device::BackupPath)});
  return s;
}

}  // namespace entity
