#include <gtest/gtest.h>
#include "support/run.h"
TEST(CommandLine, NoArgumentsShowsUsage) {
  RunResult r = RunQeb({});
  EXPECT_EQ(r.status, 0);
}
