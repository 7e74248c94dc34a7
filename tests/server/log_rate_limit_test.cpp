#include "server/log_rate_limit.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using std::chrono::milliseconds;

TEST(LogRateLimitTest, PassesASecondsWorthThenRefillsWithTime) {
  LogRateLimit limit(10);
  const auto start = LogRateLimit::Clock::time_point{} + std::chrono::hours(1);
  int passed = 0;
  for (int i = 0; i < 50; ++i) passed += limit.Take(start);
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(limit.TakeDropped(), 40);
  EXPECT_EQ(limit.TakeDropped(), 0) << "counted once";

  // A tenth of a second brings one line back; a long quiet never more than
  // a second's worth.
  EXPECT_FALSE(limit.Take(start + milliseconds(50)));
  EXPECT_TRUE(limit.Take(start + milliseconds(100)));
  EXPECT_FALSE(limit.Take(start + milliseconds(100)));
  passed = 0;
  for (int i = 0; i < 50; ++i) passed += limit.Take(start + std::chrono::hours(1));
  EXPECT_EQ(passed, 10);
  // A clock read late by another thread takes nothing back.
  EXPECT_FALSE(limit.Take(start));
}

TEST(LogRateLimitTest, ZeroSetsNoBound) {
  LogRateLimit limit(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limit.Take(LogRateLimit::Clock::time_point{}));
  EXPECT_EQ(limit.TakeDropped(), 0);
}

}  // namespace
}  // namespace tarnwick
