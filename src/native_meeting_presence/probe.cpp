/*
 * Looks once at the running processes and their windows, decides which Zoom or Teams builds show a
 * meeting or a join button, and prints the answer as JSON on standard output. run_probe_mode
 * drives it: read_probe_input collects the raw data, build_envelope groups it by application and
 * scans each window tree through scan_windows and classify, and envelope_text writes the result.
 * parse_envelope is the reading side of the same format, so the two must change together.
 * windows_readable is a separate, lighter check of whether windows can be listed at all. Nothing
 * is kept between calls.
 */
#include "native_meeting_presence/probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/write_all.h"

namespace corvalune::native_meeting_presence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace mp = meeting_presence;

// Upper bound on the elements one application's scan visits, over all its windows together.
constexpr std::size_t kMaxElements = 2048;
// Windows are depth 0; elements at depth 14 are still classified, but their children are not
// queued.
constexpr std::size_t kMaxDepth = 14;
constexpr std::size_t kMaxEntries = 8;

// Entries in these sets must already be in the form normalise_label gives, because in_list
// normalises only the text it looks up. "btn-leave-meeting" is found as "btnleavemeeting"; an
// entry written with a hyphen, space or capital would never match.
const std::set<std::string> kZoomLeaveIds = {"endmeeting", "leavemeeting", "btnendmeeting",
                                             "btnleavemeeting"};
const std::set<std::string> kTeamsLeaveIds = {"hangupbutton", "callingbuttonshangupbutton"};
const std::set<std::string> kLeaveLabels = {
    "leave",        "hangup",   "离开",     "挂断",           "endmeeting",       "выйти",
    "leavemeeting", "离开会议", "结束会议", "положитьтрубку", "покинутьсобрание", "завершитьсобрание"};
const std::set<std::string> kZoomJoin = {"join",        "加入",     "btnjoin",
                                         "joinmeeting", "加入会议", "присоединиться"};
const std::set<std::string> kTeamsJoin = {
    "join", "加入", "joinnow", "立即加入", "prejoinjoinbutton", "присоединитьсясейчас"};
// The titles of the Linux builds' in-meeting windows (normalised); X11 offers no control tree of its own.
const std::set<std::string> kZoomMeetingTitles = {"zoommeeting", "zoomworkplacemeeting"};
constexpr std::string_view kTeamsMeetingTitlePrefixes[] = {"meetingwith", "meetingin", "callwith"};

// The executable names of the Linux builds.
std::optional<mp::Platform> platform_of(const platform::ProcessInfo& process) {
  // The file name of the executable decides, and the process name is used only when there is none:
  // "/opt/zoom/zoom" gives "zoom". The comparison is exact and case-sensitive.
  const std::string base = std::filesystem::path(process.executable).filename().string();
  const std::string& name = base.empty() ? process.name : base;
  if (name == "zoom") return mp::Platform::zoom;
  if (name == "teams" || name == "teams-insiders" || name == "teams-for-linux")
    return mp::Platform::microsoft_teams;
  return std::nullopt;
}

bool is_requested(std::optional<mp::Platform> platform, RequestedPlatforms requested) {
  return platform && ((*platform == mp::Platform::zoom && requested.zoom) ||
                      (*platform == mp::Platform::microsoft_teams && requested.teams));
}

// The processes whose accessibility trees the scan needs.
std::set<std::uint32_t> meeting_app_pids(const std::vector<platform::ProcessInfo>& processes,
                                         RequestedPlatforms requested) {
  std::set<std::uint32_t> pids;
  for (const auto& process : processes) {
    // Id 0 is left out, which is also what a fixture process without a "pid" gets.
    if (process.pid >= 1 && is_requested(platform_of(process), requested)) pids.insert(process.pid);
  }
  return pids;
}

// Gives nothing for text that is blank, longer than 64 bytes after trimming or not UTF-8. An
// observation without a version is never actionable, so a rejected version still lets the meeting
// be shown but not acted on.
std::optional<std::string> clean_version(std::string_view raw) {
  const std::string_view trimmed = base::trim(raw);
  if (trimmed.empty() || trimmed.size() > 64 || !base::is_valid_utf8(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// The Linux builds keep their version in a version.txt beside the executable.
std::optional<std::string> installed_version(const std::string& executable) {
  // Without this check the parent of an empty path would be empty too, and version.txt would be
  // read from the working directory.
  if (executable.empty()) return std::nullopt;
  std::ifstream in(std::filesystem::path(executable).parent_path() / "version.txt");
  if (!in) return std::nullopt;
  std::string first;
  // Only the first line counts; an empty file leaves the string empty, which clean_version turns
  // into no version.
  std::getline(in, first);
  return clean_version(first);
}

bool is_button(const ProbeElement& element) {
  return element.role == "AXButton" || element.role == "AXMenuButton";
}

bool in_list(const std::set<std::string>& list, const std::optional<std::string>& text) {
  return text && list.contains(normalise_label(*text));
}

// Zoom needs the whole normalised title to match; Teams titles carry a changing middle part, so
// only their two ends are compared.
bool meeting_window_title(mp::Platform platform, const std::optional<std::string>& title) {
  if (!title) return false;
  const std::string normal = normalise_label(*title);
  if (platform == mp::Platform::zoom) return kZoomMeetingTitles.contains(normal);
  return std::any_of(std::begin(kTeamsMeetingTitlePrefixes), std::end(kTeamsMeetingTitlePrefixes),
                     [&](std::string_view prefix) {
                       // "Meeting with Ana | Microsoft Teams" normalises to
                       // "meetingwithanamicrosoftteams" and passes both tests; the same title
                       // without the product name at its end does not.
                       return normal.starts_with(prefix) && normal.ends_with("microsoftteams");
                     });
}

// Tests one element for signs of a meeting first and for a join control last. Flags are only ever
// set, never cleared, so the elements of all windows add up in one ScanFlags. A leave identifier
// counts on any role, while the label texts count only on buttons, since the same words can stand
// in ordinary text.
void classify(mp::Platform platform, const ProbeElement& element, std::size_t depth, ScanFlags& flags) {
  const bool zoom = platform == mp::Platform::zoom;
  if (in_list(zoom ? kZoomLeaveIds : kTeamsLeaveIds, element.identifier)) {
    flags.meeting_surface = true;
    return;
  }
  // The bare word "end" counts for Zoom only, which is why it is tested here and not listed in
  // kLeaveLabels, which both platforms share.
  if (is_button(element) &&
      (in_list(kLeaveLabels, element.title) || in_list(kLeaveLabels, element.description) ||
       (zoom && ((element.title && normalise_label(*element.title) == "end") ||
                 (element.description && normalise_label(*element.description) == "end"))))) {
    flags.meeting_surface = true;
    return;
  }
  // The Zoom window identifier is compared as it stands, with its dots, not normalised. Titles are
  // trusted only at depth 0, so a window nested inside a tree cannot match by its title.
  if (element.role == "AXWindow" && ((zoom && element.identifier == "zm.meeting.window.main") ||
                                     (depth == 0 && meeting_window_title(platform, element.title)))) {
    flags.meeting_surface = true;
    return;
  }
  // Once a meeting is found a join control no longer matters, but one seen earlier stays set;
  // build_envelope lets the meeting win.
  if (is_button(element) && !flags.meeting_surface) {
    const auto& join = zoom ? kZoomJoin : kTeamsJoin;
    if (in_list(join, element.identifier) || in_list(join, element.title) ||
        in_list(join, element.description))
      flags.join_control = true;
  }
}

ProbeElement element_from_json(const json& value, std::size_t depth) {
  ProbeElement element;
  // A value that is not an object gives an empty element instead of an error, and the depth limit
  // ends the recursion on deeply nested fixtures.
  if (!value.is_object() || depth > 64) return element;
  element.role = base::json::text_member(value, "role");
  element.identifier = base::json::text_member(value, "identifier");
  element.title = base::json::text_member(value, "title");
  element.description = base::json::text_member(value, "description");
  element.enabled = base::json::bool_member(value, "enabled");
  element.hidden = base::json::bool_member(value, "hidden");
  if (auto children = value.find("children"); children != value.end() && children->is_array()) {
    for (const auto& child : *children) element.children.push_back(element_from_json(child, depth + 1));
  }
  return element;
}

// `accessibility_bus` tells whether the fixture leaves the trees to the real accessibility bus.
Result<ProbeInput> fixture_input(const std::string& path, bool& accessibility_bus) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(uncoded, "read probe fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  const json fixture = TRY(base::json::parse(text.str()));
  ProbeInput input;
  // Off unless the fixture asks for it, so a plain fixture is not mixed with what really runs on
  // the machine.
  accessibility_bus = fixture.value("accessibilityBus", false);
  for (const auto& process : fixture.value("processes", json::array())) {
    platform::ProcessInfo info{process.value("pid", 0u), process.value("executable", ""),
                               process.value("name", "")};
    input.processes.push_back(info);
    if (process.contains("version") && process["version"].is_string())
      input.versions.emplace_back(info.pid, process["version"].get<std::string>());
  }
  // Without "display" the window list stays unset, which build_envelope reports as access not
  // granted. With it the list exists even when it is empty, and that means access was granted but
  // no window is open.
  if (fixture.value("display", false)) {
    input.windows.emplace();
    for (const auto& window : fixture.value("windows", json::array())) {
      input.windows->push_back({window.value("pid", 0u), window.value("title", ""),
                                window.value("classInstance", ""), window.value("className", "")});
      std::vector<ProbeElement> children;
      for (const auto& child : window.value("children", json::array()))
        children.push_back(element_from_json(child, 1));
      // Pushed for every window, also when it has no children, so that index i here belongs to
      // window i.
      input.window_children.push_back(std::move(children));
    }
  }
  return input;
}

// Messages go to standard error because standard output carries the envelope alone.
int probe_failure(std::string_view message) {
  fmt::print(stderr, "[corvalune] native meeting probe: {}\n", message);
  return EXIT_FAILURE;
}

}  // namespace

// Reduces a label to its lower-case letters and numbers, so that spacing, punctuation and case do
// not matter: " Join-Now! " becomes "joinnow". Letters of every script are kept, which the Chinese
// and Russian entries depend on.
std::string normalise_label(std::string_view text) {
  const std::string lower = base::lower_case(base::trim(text));
  std::u32string kept;
  for (char32_t c : base::decode_utf8(lower)) {
    const auto type = u_charType(static_cast<UChar32>(c));
    const bool number = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (u_isalpha(static_cast<UChar32>(c)) || number) kept.push_back(c);
  }
  return base::encode_utf8(kept);
}

// Walks all window trees breadth first, so the limited number of visits goes to the outer levels
// before the deep ones. It does not stop at the first meeting sign.
ScanFlags scan_windows(mp::Platform platform, const std::vector<ProbeElement>& windows) {
  ScanFlags flags;
  // Holds pointers into `windows`, which must stay unchanged until the scan ends.
  std::deque<std::pair<const ProbeElement*, std::size_t>> queue;
  for (const auto& window : windows) queue.emplace_back(&window, 0);
  std::size_t visited = 0;
  while (!queue.empty() && visited < kMaxElements) {
    const auto [element, depth] = queue.front();
    queue.pop_front();
    // Only an explicit enabled = false or hidden = true keeps an element from being classified.
    // Its children are queued all the same and judged by their own values.
    if (element->enabled != false && element->hidden != true) classify(platform, *element, depth, flags);
    ++visited;
    if (depth < kMaxDepth) {
      for (const auto& child : element->children) {
        // Elements already waiting count against the limit too: with 100 visited and 1948 queued
        // the sum is 2048, and no further child is added.
        if (visited + queue.size() >= kMaxElements) break;
        queue.emplace_back(&child, depth + 1);
      }
    }
  }
  return flags;
}

// Turns the raw input into one application entry per running build and an observation for each
// that shows a meeting or a join control. `now_ms` becomes the observation time that the observer
// later measures age from.
ProbeEnvelope build_envelope(const ProbeInput& input, RequestedPlatforms requested, std::uint64_t now_ms) {
  ProbeEnvelope envelope;
  envelope.accessibility_granted = input.windows.has_value();
  // No window list means the windows could not be read; the envelope then says access is not
  // granted and its lists stay empty.
  if (!input.windows) return envelope;
  // One application per running build: its processes share one executable, the lowest id stands for it.
  struct App {
    mp::Platform platform;
    std::uint32_t pid;
    std::string executable;
    std::set<std::uint32_t> pids;
  };
  std::vector<App> apps;
  for (const auto& process : input.processes) {
    const auto platform = platform_of(process);
    if (!is_requested(platform, requested) || process.pid < 1) continue;
    // A process without an executable path is never merged, as two empty paths do not prove the
    // same build; it becomes an application of its own.
    auto same = std::find_if(apps.begin(), apps.end(), [&](const App& app) {
      return app.platform == *platform && !process.executable.empty() && app.executable == process.executable;
    });
    if (same != apps.end()) {
      // Windows may belong to any process of the build, so every id is kept for matching them. The
      // id of the first process met stays the one used in the session name, so the order of the
      // input matters.
      same->pids.insert(process.pid);
      continue;
    }
    apps.push_back({*platform, process.pid, process.executable, {process.pid}});
  }
  for (const auto& app : apps) {
    std::optional<std::string> version;
    // Only a version given for the application's own `pid` is used, not one for its other
    // processes. If there is none, or clean_version rejects it, version.txt is tried.
    for (const auto& [pid, given] : input.versions) {
      if (pid == app.pid) version = clean_version(given);
    }
    if (!version) version = installed_version(app.executable);
    std::vector<ProbeElement> windows;
    for (std::size_t i = 0; i < input.windows->size(); ++i) {
      const auto& window = (*input.windows)[i];
      if (!app.pids.contains(window.pid)) continue;
      ProbeElement element;
      element.role = "AXWindow";
      if (!window.class_instance.empty()) element.identifier = window.class_instance;
      if (!window.title.empty()) element.title = window.title;
      // The live window list comes without children, so `window_children` may be shorter than the
      // window list.
      if (i < input.window_children.size()) element.children = input.window_children[i];
      windows.push_back(std::move(element));
    }
    // Trees from the accessibility bus are added as further roots at depth 0, so the title test
    // applies to them as well. A window known from both sources is scanned twice, which only uses
    // up visits.
    for (const auto& accessible : input.accessible_applications) {
      if (app.pids.contains(accessible.pid))
        windows.insert(windows.end(), accessible.windows.begin(), accessible.windows.end());
    }
    const ScanFlags flags = scan_windows(app.platform, windows);
    envelope.applications.push_back({app.platform, version, flags.meeting_surface});
    if (flags.meeting_surface || flags.join_control) {
      // The session name stays the same from probe to probe while that process id represents the
      // build; the observer matches meetings by it.
      const std::string session = fmt::format("linux:{}:{}", mp::platform_text(app.platform), app.pid);
      mp::PresenceObservation observation;
      observation.provider = kNativeProvider;
      observation.platform = app.platform;
      observation.app_version = version;
      observation.session_id = session;
      // Only a meeting gets an identifier, a join screen does not. The observer adds the time when
      // it first sees the meeting, so at time 5000 the identifier ends in ":5000" and two meetings
      // in one process stay apart.
      if (flags.meeting_surface) observation.occurrence_id = "native:" + session;
      observation.phase = flags.meeting_surface ? mp::Phase::active : mp::Phase::prejoin;
      observation.observed_at_ms = now_ms;
      envelope.observations.push_back(std::move(observation));
    }
  }
  // Each list is cut on its own and keeps its first eight entries.
  if (envelope.applications.size() > kMaxEntries) envelope.applications.resize(kMaxEntries);
  if (envelope.observations.size() > kMaxEntries) envelope.observations.resize(kMaxEntries);
  return envelope;
}

// Writes the envelope under the member names parse_envelope reads; an optional value that is unset
// becomes null rather than being left out.
std::string envelope_text(const ProbeEnvelope& envelope) {
  ordered_json observations = ordered_json::array();
  for (const auto& o : envelope.observations) {
    ordered_json entry;
    entry["provider"] = mp::provider_text(o.provider);
    entry["platform"] = mp::platform_text(o.platform);
    entry["appVersion"] = base::json::text_or_null<ordered_json>(o.app_version);
    entry["sessionId"] = o.session_id;
    entry["occurrenceId"] = base::json::text_or_null<ordered_json>(o.occurrence_id);
    entry["phase"] = mp::phase_text(o.phase);
    entry["participantCount"] =
        o.participant_count ? ordered_json(*o.participant_count) : ordered_json(nullptr);
    entry["observedAtMs"] = o.observed_at_ms;
    observations.push_back(std::move(entry));
  }
  ordered_json applications = ordered_json::array();
  for (const auto& a : envelope.applications) {
    applications.push_back(ordered_json{{"platform", mp::platform_text(a.platform)},
                                        {"appVersion", base::json::text_or_null<ordered_json>(a.app_version)},
                                        {"meetingSurfaceVisible", a.meeting_surface_visible}});
  }
  ordered_json out;
  out["version"] = envelope.version;
  out["accessibilityGranted"] =
      envelope.accessibility_granted ? ordered_json(*envelope.accessibility_granted) : ordered_json(nullptr);
  out["observations"] = std::move(observations);
  out["applications"] = std::move(applications);
  return base::json::to_compact_string(out);
}

// Reads what envelope_text wrote. Unknown members are ignored, but one bad entry fails the whole
// envelope, so the caller never gets part of a result. The version number is only read here, not
// compared with an expected one.
Result<ProbeEnvelope> parse_envelope(std::string_view text) {
  const json value = TRY(base::json::parse(text));
  if (!value.is_object()) return fail(uncoded, "expected an object");
  // A missing member and a null are treated alike: an error when the member is required, otherwise
  // an empty value.
  auto text_of = [](const json& object, const char* name,
                    bool required) -> Result<std::optional<std::string>> {
    auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
      if (required) return fail(uncoded, fmt::format("missing field `{}`", name));
      return std::optional<std::string>();
    }
    if (!found->is_string()) return fail(uncoded, fmt::format("invalid type for `{}`", name));
    return std::optional<std::string>(found->get<std::string>());
  };
  auto unsigned_of = [](const json& object, const char* name, std::uint64_t max,
                        bool required) -> Result<std::optional<std::uint64_t>> {
    auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
      if (required) return fail(uncoded, fmt::format("missing field `{}`", name));
      return std::optional<std::uint64_t>();
    }
    // The type is tested before the value is read, so negative and fractional numbers are refused.
    // With a maximum of 0xff, 255 passes and 256 fails.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > max)
      return fail(uncoded, fmt::format("invalid value for `{}`", name));
    return std::optional<std::uint64_t>(found->get<std::uint64_t>());
  };
  ProbeEnvelope envelope;
  envelope.version = static_cast<std::uint8_t>(*TRY(unsigned_of(value, "version", 0xff, true)));
  // May be absent or null; the observer then treats access as not granted.
  if (auto granted = value.find("accessibilityGranted"); granted != value.end() && !granted->is_null()) {
    if (!granted->is_boolean()) return fail(uncoded, "invalid type for `accessibilityGranted`");
    envelope.accessibility_granted = granted->get<bool>();
  }
  auto observations = value.find("observations");
  if (observations == value.end() || !observations->is_array()) return fail(uncoded, "missing field `observations`");
  for (const auto& entry : *observations) {
    if (!entry.is_object()) return fail(uncoded, "expected an observation object");
    mp::PresenceObservation o;
    // A required text is either present or has already returned an error, so value() cannot throw
    // here.
    const auto provider = mp::parse_provider(TRY(text_of(entry, "provider", true)).value());
    const auto platform = mp::parse_platform(TRY(text_of(entry, "platform", true)).value());
    const auto phase = mp::parse_phase(TRY(text_of(entry, "phase", true)).value());
    if (!provider || !platform || !phase) return fail(uncoded, "unknown variant");
    o.provider = *provider;
    o.platform = *platform;
    o.phase = *phase;
    o.session_id = *TRY(text_of(entry, "sessionId", true));
    o.observed_at_ms = *TRY(unsigned_of(entry, "observedAtMs", UINT64_MAX, true));
    o.app_version = TRY(text_of(entry, "appVersion", false));
    o.occurrence_id = TRY(text_of(entry, "occurrenceId", false));
    if (auto count = TRY(unsigned_of(entry, "participantCount", UINT32_MAX, false)))
      o.participant_count = static_cast<std::uint32_t>(*count);
    envelope.observations.push_back(std::move(o));
  }
  // Unlike the observations, this list may be missing, but if present it must be an array.
  if (auto applications = value.find("applications"); applications != value.end()) {
    if (!applications->is_array()) return fail(uncoded, "invalid type for `applications`");
    for (const auto& entry : *applications) {
      if (!entry.is_object()) return fail(uncoded, "expected an application object");
      const auto platform = mp::parse_platform(TRY(text_of(entry, "platform", true)).value());
      if (!platform) return fail(uncoded, "unknown variant");
      NativeApplicationInfo info{*platform, TRY(text_of(entry, "appVersion", false)), false};
      // Absent means not visible; a null is refused here, unlike in the optional text members.
      if (auto visible = entry.find("meetingSurfaceVisible"); visible != entry.end()) {
        if (!visible->is_boolean()) return fail(uncoded, "invalid type for `meetingSurfaceVisible`");
        info.meeting_surface_visible = visible->get<bool>();
      }
      envelope.applications.push_back(std::move(info));
    }
  }
  return envelope;
}

Result<ProbeInput> read_probe_input(RequestedPlatforms requested, const base::Environment& environment) {
  ProbeInput input;
  bool accessibility_bus = true;
  // A fixture named in the environment replaces both the process list and the window list, and
  // decides itself whether the accessibility bus is still read.
  if (const auto& fixture = environment.find("CORVALUNE_MEETING_PROBE_FIXTURE"); base::is_set(fixture)) {
    input = TRY(fixture_input(*fixture, accessibility_bus));
  } else {
    input.processes = platform::list_processes();
    input.windows = platform::list_top_level_windows(environment.find("DISPLAY"));
  }
  // Like the window list, the trees need a display; the bus itself is optional.
  if (accessibility_bus && input.windows)
    input.accessible_applications =
        platform::read_accessible_applications(environment, meeting_app_pids(input.processes, requested));
  return input;
}

// Answers from the same source as the probe: the fixture if one is set, otherwise the live
// display. A fixture that cannot be read counts as no access.
bool windows_readable(const base::Environment& environment) {
  if (const auto& fixture = environment.find("CORVALUNE_MEETING_PROBE_FIXTURE"); base::is_set(fixture)) {
    bool accessibility_bus = false;
    auto input = fixture_input(*fixture, accessibility_bus);
    return input && input->windows.has_value();
  }
  return base::is_set(environment.find("DISPLAY")) &&
         platform::list_top_level_windows(environment.find("DISPLAY")).has_value();
}

// Returns nothing when the probe flag is absent, so the program goes on with its normal start;
// otherwise the value is the exit code of the finished probe.
std::optional<int> run_probe_mode(const std::vector<std::string>& args,
                                  const base::Environment& environment) {
  if (std::find(args.begin(), args.end(), kProbeFlag) == args.end()) return std::nullopt;
  RequestedPlatforms requested{true, true};
  auto list = std::find_if(args.begin(), args.end(),
                           [](const std::string& a) { return a.starts_with(kPlatformsPrefix); });
  if (list != args.end()) {
    // Without a platform list both are scanned; with one, only those it names, so the selection
    // starts empty.
    requested = {};
    std::string_view rest = std::string_view(*list).substr(kPlatformsPrefix.size());
    // For "zoom,microsoft-teams" the first piece is "zoom", the comma is at 4 and five characters
    // are dropped, leaving "microsoft-teams" as the last piece. Empty pieces, as in "zoom,", are
    // skipped.
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (piece == "zoom") {
        requested.zoom = true;
      } else if (piece == "microsoft-teams") {
        requested.teams = true;
      } else if (!piece.empty()) {
        return probe_failure("unknown native meeting probe platform");
      }
      // Must come before the removal below: npos + 1 wraps to 0, nothing would be removed and the
      // loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!requested.zoom && !requested.teams)
      return probe_failure("native meeting probe requires at least one platform");
  }
  auto input = read_probe_input(requested, environment);
  if (!input) return probe_failure(input.error().text());
  // The time is taken after the input was read, so a slow read does not make the observation look
  // old.
  const auto envelope = build_envelope(*input, requested, mp::now_ms());
  if (auto written = base::write_all(STDOUT_FILENO, envelope_text(envelope)); !written) {
    fmt::print(stderr, "[corvalune] write native meeting probe: {}\n", written.error().text());
    // A code of its own, which tells a result that could not be written from a scan that failed.
    return 2;
  }
  return EXIT_SUCCESS;
}

}  // namespace corvalune::native_meeting_presence
