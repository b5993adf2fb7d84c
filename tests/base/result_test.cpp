#include "base/result.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ignore_failure.h"
#include "base/ignored_failure_places.h"
#include "base/sentence.h"
#include "base/with_context.h"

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

template <class A, class B>
concept Comparable = requires(const A& a, const B& b) { a == b; };
enum class QueueFailure { none, full };

static_assert(Comparable<Result<int>, Result<int>>);
static_assert(Comparable<Result<int>, int>);
static_assert(Comparable<Result<int, Error<QueueFailure>>, Result<int, Error<QueueFailure>>>);
// Failures of two families never compare equal, in either order.
static_assert(!Comparable<Result<int, Error<QueueFailure>>, Result<int>>);
static_assert(!Comparable<Result<int>, Result<int, Error<QueueFailure>>>);
static_assert(!Comparable<Result<void>, Result<void, Error<QueueFailure>>>);

TEST(IgnoreFailure, LogsOnlyTheReasonAndOnlyOncePerPlace) {
  base::detail::forget_ignored_failure_places();
  const auto drop = [](Result<void> result) { base::ignore_failure(result, "nothing depends on it"); };
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  drop(ok());
  const std::string after_success = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  drop(fail(uncoded, "meeting with Ana about the merger"));
  drop(fail(uncoded, "meeting with Ana about the merger"));
  base::ignore_failure(Result<std::unique_ptr<int>>(fail(uncoded, "title")), "a second place");
  const std::string after_failures = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(after_success, "");
  // One line per place: the repeated failure in `drop` is logged once, the second place once more.
  EXPECT_EQ(std::count(after_failures.begin(), after_failures.end(), '\n'), 2) << after_failures;
  EXPECT_NE(after_failures.find("tests/base/result_test.cpp:"), std::string::npos) << after_failures;
  EXPECT_NE(after_failures.find(": nothing depends on it\n"), std::string::npos) << after_failures;
  EXPECT_NE(after_failures.find(": a second place\n"), std::string::npos) << after_failures;
  // The error's own text may carry meeting content and never reaches the log.
  EXPECT_EQ(after_failures.find("Ana"), std::string::npos) << after_failures;
  EXPECT_EQ(after_failures.find("title"), std::string::npos) << after_failures;
}

TEST(IgnoreFailure, TakesTypedErrors) {
  enum class Kind { gone };
  base::detail::forget_ignored_failure_places();
  ::testing::internal::CaptureStderr();
  base::ignore_failure(Result<int, Kind>(std::unexpected(Kind::gone)), "a typed failure");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(": a typed failure\n"), std::string::npos);
}

TEST(Context, PutsWhatWeWereDoingBeforeWhy) {
  EXPECT_EQ(base::context_text("read a custom template", "disk I/O error"), "read a custom template: disk I/O error");
  EXPECT_EQ(base::with_context(Result<int>(fail(uncoded, "locked")), "save the note").error().text(),
            "save the note: locked");
  EXPECT_EQ(base::with_context(Result<int>(7), "save the note").value(), 7);
  EXPECT_EQ(base::with_context(ok(), "save the note"), ok());
  const Result<void> failed = base::fail_context("open the store", "no space");
  EXPECT_EQ(failed.error().text(), "open the store: no space");
  // Nested contexts read outermost first.
  EXPECT_EQ(
      (base::with_context(base::with_context(Result<int>(fail(uncoded, "busy")), "write row"), "save meeting").error())
          .text(),
      "save meeting: write row: busy");
}

struct Refused {
  int code = 0;
};

Result<int, Refused> refuse_odd(int value) {
  if (value % 2 != 0) return fail(Refused{value});
  return value;
}

TEST(Result, CarriesATypedError) {
  EXPECT_EQ(refuse_odd(4).value(), 4);
  EXPECT_EQ(refuse_odd(3).error().code, 3);
}

Result<int> half(int value) {
  if (value % 2 != 0) return fail(uncoded, "odd");
  return value / 2;
}

Result<int> quarter(int value) {
  const int once = TRY(half(value));
  return TRY(half(once));
}

TEST(Result, PassesValuesAndErrorsThroughTry) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().text(), "odd");
  EXPECT_EQ(quarter(5).error().text(), "odd");
}

enum class DiskFailure { other, full };

Result<int, Error<DiskFailure>> through_a_typed_family(Result<int> made) {
  return TRY(made);
}

// The contexts a caller adds change the text a log reads, never the sentence and code a page acts on, also
// through a typed family and back and through the helpers that word a failure.
TEST(Failure, CarriesItsSentenceAndCodeUnderTheContextsAdded) {
  const base::Sentence full = base::sentence("Disk {0} is full.", "A");
  const Result<int> made = fail(full, "disk_full");
  const auto wrapped = base::with_context(base::with_context(made, "write row"), "save meeting");
  const Result<int> typed_and_back = base::as_text(through_a_typed_family(wrapped));
  const Result<void> worded = base::fail_context("save meeting", base::with_context(made, "write row").error());
  for (const Failure& failure : {wrapped.error(), typed_and_back.error(), worded.error()}) {
    EXPECT_EQ(failure.text(), "save meeting: write row: Disk A is full.");
    EXPECT_EQ(failure.code(), "disk_full");
    EXPECT_EQ(failure.sentence(), full);
    EXPECT_EQ(failure.context(), (std::vector<std::string>{"write row", "save meeting"}));
    // With a context the sentence no longer reads as the whole text, so none stands for it.
    EXPECT_EQ(failure.whole_sentence(), (base::Sentence{failure.text(), {}}));
  }
  EXPECT_EQ(made.error().whole_sentence(), full);
  EXPECT_EQ(through_a_typed_family(made).error().code, DiskFailure::other);

  // A failure worded as text has no code and reads as a sentence without values.
  const Result<int> plain = fail(uncoded, "no space");
  EXPECT_EQ(plain.error().code(), "");
  EXPECT_FALSE(plain.error().sentence().has_values());
  EXPECT_EQ(base::with_context(plain, "save").error().text(), "save: no space");
  EXPECT_EQ("save: " + plain.error().text(), "save: no space");
}

}  // namespace
}  // namespace corvalune
