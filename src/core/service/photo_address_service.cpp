#include "core/service/photo_address_service.h"

namespace service {

void AsyncPullAddress(int64_t) {}

}  // namespace service
