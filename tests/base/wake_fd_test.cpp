#include "base/wake_fd.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <stop_token>

#include "support/descriptors.h"

namespace corvalune {
namespace {

// A thread that starts while the process has no descriptor left gets no wake descriptor and looks at its
// stop on its own; the next one made once descriptors are back wakes at the stop.
TEST(WakeFd, OutOfDescriptorsItIsNoneAndLaterItWakesAtTheStop) {
  std::stop_source stop;
  {
    testing::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    EXPECT_EQ(base::WakeFd::make(stop.get_token()), nullptr);
  }
  const auto wake = base::WakeFd::make(stop.get_token());
  ASSERT_NE(wake, nullptr);
  pollfd readable{wake->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 0);
  stop.request_stop();
  EXPECT_EQ(::poll(&readable, 1, 5000), 1);
}

}  // namespace
}  // namespace corvalune
