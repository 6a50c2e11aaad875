/*
 * Keeps a single function-local static error and returns it by reference.
 */
#include "core/common/errors.h"

namespace common {

const hubmodel::Error& ErrNotSupportedYet() {
  static const hubmodel::Error value(hubmodel::bizerror::ErrNotSupportedYet);
  return value;
}

}  // namespace common
