/*
 * Checks, over a table of soft and hard limit pairs, what raisedOpenFileSoftLimit proposes: the
 * hard limit capped at 8192, or nothing when the soft limit already reaches that cap or equals the
 * hard limit, zero included.
 */
#include <gtest/gtest.h>

#include "app/OpenFileLimit.h"

using namespace quorvane;

namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedTowardsTheHardLimitButNeverPast8192) {
  struct Case {
    rlim_t soft, hard;
    std::optional<rlim_t> expected;
  };
  const Case cases[] = {
      {256, 4096, 4096},
      {256, 100000, 8192},
      {256, RLIM_INFINITY, 8192},
      {1024, 8192, 8192},
      {10000, 100000, std::nullopt},  // already above the ceiling: left alone
      {8192, 100000, std::nullopt},
      {4096, 4096, std::nullopt},
      {RLIM_INFINITY, RLIM_INFINITY, std::nullopt},
      {0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raisedOpenFileSoftLimit(c.soft, c.hard), c.expected) << c.soft << ":" << c.hard;
  }
}

}  // namespace
