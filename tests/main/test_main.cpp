// The entry of every test executable. ctest runs one process per test suite; a process whose tests were
// all skipped (a tool or device this machine lacks) exits with kAllSkipped, which ctest reports as a skip
// instead of a pass. A process a test started as its child (support/test_child.h) plays its part
// instead of running tests.
#include <gtest/gtest.h>

#include "support/test_child.h"

namespace {

constexpr int kAllSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  corvalune::testing::run_child_if_asked();
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) {
    return kAllSkipped;
  }
  return status;
}
