#pragma once
// The native meeting probe: a short-lived mode of the executable that looks for running Zoom and
// Microsoft Teams desktop apps, reads their windows, decides per app whether a meeting surface (an
// in-meeting window or a leave / hang-up control) or a join control is visible, prints one JSON
// envelope and exits. Reading other programs' windows happens only in this child process.
//
// On Linux the apps are found in /proc by the executable names of their Linux builds. Their top-level X11
// windows (title, WM_CLASS) and, where the desktop's accessibility bus answers, their accessibility trees
// (buttons and their labels) become the window trees the classification walks. Without an X display the
// probe reports that it has no access, with empty lists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"
#include "base/result.h"
#include "meeting_presence/presence.h"
#include "platform/accessibility_tree.h"
#include "platform/meeting_apps.h"

namespace corvalune::native_meeting_presence {

inline constexpr std::string_view kProbeFlag = "--probe-native-meeting-presence";
inline constexpr std::string_view kPlatformsPrefix = "--meeting-platforms=";
// A JSON file standing in for the process table and the window list (tests).
inline constexpr const char* kFixtureVariable = "CORVALUNE_MEETING_PROBE_FIXTURE";
inline constexpr std::uint8_t kEnvelopeVersion = 5;
// The provider this platform's probe reports.
inline constexpr meeting_presence::Provider kNativeProvider = meeting_presence::Provider::linux_native;

// One element of a window tree, with the role names the classification compares ("AXButton", "AXWindow"…).
using ProbeElement = platform::AccessibleElement;

// What the probe reads: processes, and the window list when a display answers.
struct ProbeInput {
  std::vector<platform::ProcessInfo> processes;
  std::optional<std::vector<platform::TopLevelWindow>> windows;
  // Element trees below each window, by the window's index (accessibility children, fixtures).
  std::vector<std::vector<ProbeElement>> window_children;
  // The accessibility trees of the apps' processes; each app's windows join its X11 windows.
  std::vector<platform::AccessibleApplication> accessible_applications;
  // Versions given directly (fixtures), by process id.
  std::vector<std::pair<std::uint32_t, std::string>> versions;
};

struct NativeApplicationInfo {
  meeting_presence::Platform platform = meeting_presence::Platform::unknown;
  std::optional<std::string> app_version;
  bool meeting_surface_visible = false;
  bool operator==(const NativeApplicationInfo&) const = default;
};

struct ProbeEnvelope {
  std::uint8_t version = kEnvelopeVersion;
  std::optional<bool> accessibility_granted;
  std::vector<meeting_presence::PresenceObservation> observations;
  std::vector<NativeApplicationInfo> applications;
};

struct RequestedPlatforms {
  bool zoom = false;
  bool teams = false;
};

// Label normalisation: trimmed, lower-cased, only letters and numbers kept.
std::string normalise_label(std::string_view text);

// The two flags of one app's walk.
struct ScanFlags {
  bool meeting_surface = false;
  bool join_control = false;
};
ScanFlags scan_windows(meeting_presence::Platform platform, const std::vector<ProbeElement>& windows);

// The envelope for an input at `now_ms`.
ProbeEnvelope build_envelope(const ProbeInput& input, RequestedPlatforms requested, std::uint64_t now_ms);

std::string envelope_text(const ProbeEnvelope& envelope);
// The observer's strict reader.
Result<ProbeEnvelope> parse_envelope(std::string_view text);

// Reads the input from the system, or from the fixture file named by kFixtureVariable in `environment`.
// Accessibility trees are read only for the running apps of the requested platforms. A fixture with
// "accessibilityBus": true gives the processes and windows and leaves the trees to the real accessibility
// bus.
Result<ProbeInput> read_probe_input(RequestedPlatforms requested, const base::Environment& environment);

// Runs the probe when the arguments ask for it: the exit code; nothing when they do not.
std::optional<int> run_probe_mode(const std::vector<std::string>& args, const base::Environment& environment);

// Whether this process can read meeting windows now (the fixture's windows, or an X display answers).
bool windows_readable(const base::Environment& environment);

}  // namespace corvalune::native_meeting_presence
