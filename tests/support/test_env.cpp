// Every test program knows where the source tree and the build are: the
// schema scripts, the simulators and the service binary are found from these
// (an environment value set by hand wins).
#include <cstdlib>

namespace {

const bool kSet = [] {
  setenv("VESK_SOURCE_DIR", VESK_SOURCE_DIR_PATH, 0);
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  return true;
}();

}  // namespace
