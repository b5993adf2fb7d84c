// Running a program to completion: output read while it runs, the limit enforced by a kill, the
// environment it is given, and a start that fails.

#include "platform/run_program.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace corvalune::platform {
namespace {

using namespace std::chrono_literals;

ProgramRun shell(std::string script) {
  ProgramRun run;
  run.program = "/bin/sh";
  run.arguments = {"-c", std::move(script)};
  run.standard_output = ChildOutput::capture;
  run.standard_error = ChildOutput::capture;
  run.time_limit = 60s;
  return run;
}

// More than a pipe holds on both streams, standard error first: a wait that did not read both all the
// while would hold the child until the limit.
TEST(RunProgram, OutputBeyondAPipeIsReadWhileTheChildRuns) {
  const std::string script = "head -c 100000 /dev/zero >&2; head -c 300000 /dev/zero; exit 3";
  struct Case {
    std::size_t limit;
    std::size_t out;
    std::size_t err;
  };
  for (const Case& c : {Case{1 << 20, 300000, 100000}, Case{1000, 1000, 1000}}) {
    ProgramRun run = shell(script);
    run.output_limit = c.limit;
    auto outcome = run_program(run);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->end, ProgramEnd::exited);
    EXPECT_TRUE(outcome->exited_with(3));
    EXPECT_EQ(outcome->out.size(), c.out);
    EXPECT_EQ(outcome->err.size(), c.err);
    EXPECT_EQ(outcome->read_error, 0);
  }
}

TEST(RunProgram, AProgramThatOverrunsIsKilledAndReaped) {
  ProgramRun run;
  run.program = "/bin/sleep";
  run.arguments = {"600"};
  run.time_limit = 100ms;
  auto outcome = run_program(run);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->end, ProgramEnd::timed_out);
  EXPECT_FALSE(outcome->exited_with(0));
  EXPECT_EQ(outcome->kill_error, 0);
  EXPECT_EQ(outcome->reap_error, 0);
}

// A program the child leaves behind keeps the pipe open: the run ends with the child all the same.
TEST(RunProgram, APipeHeldOpenAfterTheChildEndsDoesNotHoldTheRun) {
  ProgramRun run = shell("sleep 3600 & echo $!");
  run.time_limit = std::chrono::hours(1);
  auto outcome = run_program(run);
  ASSERT_TRUE(outcome) << outcome.error().message();
  const int left_behind = std::atoi(outcome->out.c_str());
  ASSERT_GT(left_behind, 0);
  ::kill(left_behind, SIGKILL);
  EXPECT_TRUE(outcome->exited_with(0));
}

TEST(RunProgram, SetVariablesReplaceInheritedOnes) {
  ::setenv("CORVALUNE_RUN_PROGRAM_TEST", "inherited", 1);
  ProgramRun run = shell("printf '%s|%s' \"$CORVALUNE_RUN_PROGRAM_TEST\" \"$CORVALUNE_RUN_PROGRAM_OTHER\"");
  run.environment = {{"CORVALUNE_RUN_PROGRAM_TEST", "set"}, {"CORVALUNE_RUN_PROGRAM_OTHER", "added"}};
  auto outcome = run_program(run);
  ::unsetenv("CORVALUNE_RUN_PROGRAM_TEST");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->out, "set|added");
}

TEST(RunProgram, AMissingProgramFailsToStart) {
  ProgramRun run;
  run.program = "/nonexistent/corvalune-run-program-test";
  auto outcome = run_program(run);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().value(), ENOENT);
}

}  // namespace
}  // namespace corvalune::platform
