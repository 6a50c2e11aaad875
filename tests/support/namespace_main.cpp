// Tests that run the real process or the simulated platform: each test
// program enters a private mount namespace first (support/private_namespace.h).
#include <gtest/gtest.h>

#include "support/private_namespace.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing tests (CTest discovery) needs no namespace.
  if (!testing::GTEST_FLAG(list_tests) && !testproc::EnterPrivateNamespace()) return 1;
  return RUN_ALL_TESTS();
}
