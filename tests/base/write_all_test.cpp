// Writing a whole buffer: partial and interrupted writes continue, a write that moves nothing ends.

#include "base/write_all.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "support/failure_text.h"

namespace corvalune {
namespace {

// A writer that answers from a script: each entry is what one call returns (-1 sets `error`).
struct ScriptedWriter {
  struct Step {
    ssize_t result;
    int error = 0;
  };
  std::vector<Step> steps;
  std::string received{};
  std::size_t calls = 0;

  ssize_t operator()(std::string_view rest) {
    if (calls >= steps.size()) return static_cast<ssize_t>(rest.size());
    const Step step = steps[calls++];
    if (step.result < 0) {
      errno = step.error;
      return -1;
    }
    received.append(rest.substr(0, static_cast<std::size_t>(step.result)));
    return step.result;
  }
};

TEST(WriteAll, ScriptedWrites) {
  struct Case {
    const char* name;
    std::vector<ScriptedWriter::Step> steps;
    Result<void> expected;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"partial writes continue", {{3}, {2}, {5}}, ok(), "0123456789"},
      {"an interrupted write is repeated", {{4}, {-1, EINTR}, {6}}, ok(), "0123456789"},
      {"a write that moves nothing ends the loop", {{4}, {0}}, fail(uncoded, "failed to write whole buffer"), "0123"},
      {"a failed write gives the system's text", {{-1, ENOSPC}}, fail(uncoded, "No space left on device"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer{c.steps};
    EXPECT_EQ(base::write_all("0123456789", std::ref(writer)), c.expected);
    EXPECT_EQ(writer.received, c.received);
  }
}

TEST(WriteAll, NothingToWriteCallsNoWriter) {
  std::size_t calls = 0;
  EXPECT_TRUE(base::write_all("", [&](std::string_view) -> ssize_t {
    ++calls;
    return 0;
  }));
  EXPECT_EQ(calls, 0u);
}

TEST(WriteAll, ToASocketWhosePeerHasGone) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  base::UniqueFd ours(ends[0]);
  {
    base::UniqueFd peer(ends[1]);
    ASSERT_TRUE(base::write_all(ours.get(), "hello", base::WriteMode::send));
    char got[5];
    ASSERT_EQ(::read(peer.get(), got, sizeof got), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
  }
  // A send, unlike a plain write, reports the gone peer instead of raising SIGPIPE.
  EXPECT_EQ(testing::failure_text(base::write_all(ours.get(), "again", base::WriteMode::send)),
            "Broken pipe");
}

}  // namespace
}  // namespace corvalune
