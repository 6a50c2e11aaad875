/*
 * Draws a UUID with libuuid and drops the NUL that ends its text.
 */
#include "hubutils/uuid/uuid.h"

#include <uuid/uuid.h>

namespace hubutils::uuid {

std::string NewV4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace hubutils::uuid
