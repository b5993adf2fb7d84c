#include "base/result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace corvalune {
namespace {

template <class Why>
concept IgnorableWith = requires(const Result<int>& result, Why why) {
  base::ignore_failure(result, why);
};

// The reason is a literal at the call site, so it can never be assembled from meeting content.
static_assert(IgnorableWith<const char (&)[6]>);
static_assert(!IgnorableWith<std::string>);
static_assert(!IgnorableWith<const char*>);
static_assert(!IgnorableWith<const char (&)[1]>);  // an empty reason says nothing

TEST(IgnoreFailure, DropsAFailureWithoutWritingAnything) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  base::ignore_failure(Result<void>(fail("meeting with Ana about the merger")), "nothing depends on it");
  base::ignore_failure(Result<std::unique_ptr<int>>(fail("title")), "nothing depends on it");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

Result<int> half(int value) {
  if (value % 2 != 0) return fail("odd");
  return value / 2;
}

Result<int> quarter(int value) {
  const int once = TRY(half(value));
  return TRY(half(once));
}

TEST(Result, PassesValuesAndErrorsThroughTry) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(5).error(), "odd");
}

}  // namespace
}  // namespace corvalune
