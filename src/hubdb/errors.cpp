/*
 * Holds one shared not-found error, built on the first call.
 */
#include "hubdb/errors.h"

namespace hubdb {

const hubmodel::Error& ErrRecordNotFound() {
  static const hubmodel::Error err("record not found");
  return err;
}

}  // namespace hubdb
