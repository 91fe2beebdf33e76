#include "common/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace tunevane {
namespace {

// Puts the process's own limit back whatever the test did to it.
class DescriptorLimit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
  static rlim_t soft() {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }
  static void set_soft(rlim_t value) {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    now.rlim_cur = value;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &now), 0);
  }
  rlimit saved_{};
};

TEST_F(DescriptorLimit, TheSoftLimitRisesTowardTheHardOneAndNeverFalls) {
  const rlim_t hard = saved_.rlim_max;
  const rlim_t target = hard == RLIM_INFINITY ? kDescriptorLimitCeiling : std::min<rlim_t>(hard, kDescriptorLimitCeiling);
  // From a desktop's usual soft limit, from one already at the target, and (where the
  // hard limit allows it) from one above the ceiling, which stays.
  std::vector<rlim_t> starts = {64, 1024, target};
  if (hard == RLIM_INFINITY || hard > kDescriptorLimitCeiling) starts.push_back(kDescriptorLimitCeiling + 1);
  for (rlim_t start : starts) {
    if (start > hard) continue;
    set_soft(start);
    Result<uint64_t> raised = raise_descriptor_limit();
    ASSERT_TRUE(raised.ok()) << raised.error();
    const rlim_t expected = std::max(start, target);
    EXPECT_EQ(*raised, expected) << "from " << start;
    EXPECT_EQ(soft(), expected) << "from " << start;
  }
}

}  // namespace
}  // namespace tunevane
