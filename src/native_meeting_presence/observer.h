#pragma once
// Native meeting detection (Zoom and Microsoft Teams desktop apps): the two switches, the last probe's
// result, and the observer thread that runs the probe as a child process every few seconds while a
// switch is on. After every probe the result goes into the shared presence registry and the bridge's
// table of native meetings, and a view of the state is published to the windows.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/state_revision.h"
#include "base/thread.h"
#include "meeting_presence/presence.h"
#include "native_meeting_presence/probe.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::native_meeting_presence {

enum class Accessibility { undetermined, granted, not_granted };

struct NativePresenceState {
  std::optional<std::uint64_t> last_checked_at_ms;
  std::vector<meeting_presence::PresenceObservation> observations;
  // The meetings the last probe that answered saw the user in, with their occurrence identifiers. Probes
  // that failed or ran out of time leave them, so a meeting keeps its identifier across them.
  std::vector<meeting_presence::PresenceObservation> occurrences;
  std::vector<NativeApplicationInfo> applications;
  std::string status = "off";
  std::optional<std::string> last_error;
  Accessibility accessibility = Accessibility::undetermined;
};

struct ObserverHooks {
  // "corvalune://native-meeting-presence" to every window, and the registry's event.
  std::function<void(std::string_view event, std::string payload_json, std::optional<std::string> label)>
      emit;
  // The bridge's native meeting table (and its refresh); empty when there is no bridge.
  std::function<void(const std::vector<meeting_presence::PresenceObservation>&)> set_native_meetings;
  // Whether meeting windows can be read now (a live check).
  std::function<bool()> access_granted;
};

struct ObserverTimings {
  // A probe's time limit. The probe is a second start of the whole application program, which on a cold
  // or busy machine (and always in a sanitizer build) can take longer than that by itself: after a probe
  // that ran out of time the next one gets twice as long, up to `probe_limit_max`, until a probe takes at
  // most half of `probe_limit` again. The longest is the presence window: a probe slower than that could
  // not keep a meeting present anyway.
  std::chrono::milliseconds probe_limit{1'800};
  std::chrono::milliseconds probe_limit_max{10'000};
  std::chrono::milliseconds poll{40};  // how often a running probe is looked at
  std::chrono::milliseconds between_probes{4'000};
};

// The validated app versions: only these can be actionable.
inline constexpr std::string_view kValidatedZoomVersion = "7.1.9.48550";
inline constexpr std::string_view kValidatedTeamsVersion = "26246.1604.5133.838";

// The text of a probe that ran out of time.
inline constexpr std::string_view kProbeTimedOut = "probe timed out";

// A probe that failed: whether it ran out of time (the next probe then gets longer, and the state says
// "timeout") and the text the state shows.
enum class ProbeFailure { failed, timed_out };
using ProbeError = Error<ProbeFailure>;
using ProbeResult = Result<ProbeEnvelope, ProbeError>;

// The program started as the probe, and the environment it inherits ("NAME=value": the application's
// own, so the probe reaches the same display and buses).
struct ProbeProgram {
  std::filesystem::path path;
  std::vector<std::string> inherited;
};

// Runs the probe program with the platform list; the accepted envelope or why it was not accepted.
ProbeResult run_probe(const ProbeProgram& program, bool zoom, bool teams, const ObserverTimings& timings);

// The time limit for the probe after one that took `took` under `limit` (`timed_out`: it ran out of time).
std::chrono::milliseconds next_probe_limit(std::chrono::milliseconds limit, std::chrono::milliseconds took,
                                           bool timed_out, const ObserverTimings& timings);

std::vector<meeting_presence::PresenceObservation> actionable_observations(
    const std::vector<meeting_presence::PresenceObservation>& observations);

class NativeMeetingPresence {
 public:
  NativeMeetingPresence(bool zoom, bool teams, std::shared_ptr<meeting_presence::MeetingPresence> registry,
                        ObserverHooks hooks, ProbeProgram probe_program, ObserverTimings timings = {});
  ~NativeMeetingPresence();
  NativeMeetingPresence(const NativeMeetingPresence&) = delete;
  NativeMeetingPresence& operator=(const NativeMeetingPresence&) = delete;

  // One publish with the initial switches, then the observer thread.
  void start();
  void stop();

  bool zoom_enabled() const { return zoom_.load(); }
  bool teams_enabled() const { return teams_.load(); }

  // Applies new switches to the running detection, publishes and emits.
  void apply_switches(bool zoom, bool teams);
  nlohmann::ordered_json settings_view();
  // Asks for access: on this platform there is no prompt; the state follows the live check.
  void request_access();

 private:
  // Hands the native observations to the registry and the bridge; the settings view of the state handed.
  nlohmann::ordered_json publish();
  // The registry's snapshot to the main window.
  void emit_snapshot();
  nlohmann::ordered_json view_of(const NativePresenceState& state, std::uint64_t revision);
  void emit_view(const nlohmann::ordered_json& view);
  // Both from one settings view.
  void publish_and_emit();
  void observe_loop(std::stop_token stop);
  void update_after_probe(const ProbeResult& outcome, bool zoom, bool teams);
  bool access_granted() const;

  std::atomic<bool> zoom_;
  std::atomic<bool> teams_;
  // The observer sleeps on this between probes and while detection is off; a change of the switches
  // (made under the mutex, so no change is missed) or the stop wakes it.
  std::mutex switch_mutex_;
  std::condition_variable_any switched_;
  std::shared_ptr<meeting_presence::MeetingPresence> registry_;
  ObserverHooks hooks_;
  ProbeProgram probe_program_;
  ObserverTimings timings_;
  base::Guarded<NativePresenceState> state_;
  // Counted after every change of the state or the switches; each settings view carries it.
  base::StateRevision revision_;
  std::mutex publish_mutex_;
  std::unique_ptr<base::NamedThread> thread_;
};

// Settings: the three rows, and the switches they give at start-up.
struct NativeSwitches {
  bool zoom = false;
  bool teams = false;
};
NativeSwitches load_native_switches(store::StoreHandle* store);
// All three rows in one transaction.
Result<void> save_native_switches(store::StoreHandle& store, NativeSwitches switches);

}  // namespace corvalune::native_meeting_presence
