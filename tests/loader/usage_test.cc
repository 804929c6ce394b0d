/*
 * Starts hoist with no PROGRAM and checks how it refuses.
 */
#include <gtest/gtest.h>

#include "hoist_test/paths.h"
#include "process.h"

namespace hoist_test {
namespace {

TEST(Usage, NoOperandPrintsUsageAndExitsTwo) {
  const RunResult r = run({kHoist});
  EXPECT_EQ(r.status, 2) << describe(r);
  // The complaint goes to standard error, whereas --help answers on standard output.
  EXPECT_EQ(r.err, "hoist: Usage: PROGRAM ARGS...\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace hoist_test
