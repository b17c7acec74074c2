// Test runner. The binary doubles as the child program of process tests: a
// child started from a test runs its registered entry instead of the tests.
#include "utils/child_entry.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (auto rc = tsg::utils::run_child_entry_if_requested(argc, argv)) return *rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
