// Running the probe as a child: its output is read while the child is polled, so a full pipe can never
// hold the child up until the time limit.

#include <system_error>

#include <fmt/format.h>
#include <sys/wait.h>

#include "base/result.h"
#include "native_meeting_presence/observer.h"
#include "platform/run_program.h"

namespace corvalune::native_meeting_presence {
namespace {

constexpr std::size_t kOutputLimit = 131'072;

std::unexpected<ProbeError> failed(std::string text) {
  return fail(ProbeFailure::failed, std::move(text));
}

}  // namespace

ProbeResult run_probe(const ProbeProgram& program, bool zoom, bool teams, const ObserverTimings& timings) {
  std::string platforms;
  if (zoom) platforms = "zoom";
  if (teams) platforms += platforms.empty() ? "microsoft-teams" : ",microsoft-teams";
  platform::ProgramRun run;
  run.program = program.path;
  run.inherited = program.inherited;
  run.arguments = {std::string(kProbeFlag), "--meeting-platforms=" + platforms};
  run.standard_output = platform::ChildOutput::capture;
  run.output_limit = kOutputLimit;
  run.time_limit = timings.probe_limit;
  run.poll_interval = timings.poll;
  auto outcome = platform::run_program(run);
  if (!outcome) return failed("start native meeting helper: " + outcome.error().message());
  switch (outcome->end) {
    case platform::ProgramEnd::wait_failed:
      return failed("wait for native meeting helper: " + base::errno_text(outcome->wait_error));
    case platform::ProgramEnd::timed_out:
      return fail(ProbeFailure::timed_out, std::string(kProbeTimedOut));
    case platform::ProgramEnd::exited:
      break;
  }
  if (!outcome->exited_with(0)) {
    const int status = outcome->status;
    return failed(
        fmt::format("native meeting helper exited with {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  if (outcome->read_error != 0)
    return failed("read native meeting helper: " + base::errno_text(outcome->read_error));
  auto envelope = parse_envelope(outcome->out);
  if (!envelope) return failed("read native meeting helper response: " + envelope.error().text());
  if (envelope->version != kEnvelopeVersion) return failed("native meeting helper version mismatch");
  if (!envelope->accessibility_granted)
    return failed("native meeting helper returned no Accessibility grant");
  if (!*envelope->accessibility_granted &&
      (!envelope->observations.empty() || !envelope->applications.empty()))
    return failed("native meeting helper returned data without Accessibility access");
  return std::move(*envelope);
}

}  // namespace corvalune::native_meeting_presence
