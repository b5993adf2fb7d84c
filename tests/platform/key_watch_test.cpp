// The key watch's start failures carry their kind, which dictation turns into its own sentences.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/x11_input.h"

namespace corvalune::platform::x11 {
namespace {

TEST(KeyWatch, WithoutADisplayTheStartFailsAsDisplayUnavailable) {
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
  auto watch = KeyWatch::start("test-key-watch", {}, std::chrono::seconds(5));
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);

  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().code, KeyWatchFailure::display_unavailable);
  EXPECT_EQ(watch.error().message(), "no X display");
}

}  // namespace
}  // namespace corvalune::platform::x11
