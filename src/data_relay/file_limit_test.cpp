/*
 * Sets a known soft limit, raises it and compares the returned figures with what getrlimit then
 * reports.
 */
#include "data_relay/file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace relay::data_relay {
namespace {

TEST(OpenFileLimit, TheSoftLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Ensures that the 64 used below really lies under the hard limit.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 128)
    GTEST_SKIP() << "hard limit too low to lower the soft one";

  // A low soft limit (as a login shell's 1024), then one already at the top.
  struct Case {
    rlim_t soft;
  } cases[] = {{64}, {saved.rlim_max}};
  for (const auto& c : cases) {
    if (c.soft == RLIM_INFINITY) continue;
    // Keeps the saved hard limit, because an unprivileged process could not raise it again once
    // lowered.
    rlimit low = saved;
    low.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    FileLimit l = RaiseOpenFileLimit();
    EXPECT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.before, c.soft);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, l.soft);
    EXPECT_EQ(l.soft, l.hard);
    if (saved.rlim_max != RLIM_INFINITY) {
      EXPECT_EQ(l.hard, saved.rlim_max);
    }
  }
  // The limit is process-wide, so later tests would inherit it.
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace relay::data_relay
