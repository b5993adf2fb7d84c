#include "native_meeting_presence/observer.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::native_meeting_presence {
namespace {

using nlohmann::ordered_json;
namespace mp = meeting_presence;

constexpr std::uint64_t kNativeWindowMs = 10'000;
// How long a meeting the last answering probe saw keeps its identifier while probes fail. Longer than the
// presence window: on a busy machine one slow probe cycle and one probe that ran out of time take longer
// than the window, and the meeting has not been seen to end.
constexpr std::uint64_t kOccurrenceMemoryMs = 60'000;
constexpr std::string_view kZoomKey = "native_zoom_detection_enabled";
constexpr std::string_view kTeamsKey = "native_teams_detection_enabled";
constexpr std::string_view kBothKey = "native_meeting_detection_enabled";

bool platform_enabled(mp::Platform platform, bool zoom, bool teams) {
  return (platform == mp::Platform::zoom && zoom) || (platform == mp::Platform::microsoft_teams && teams);
}

template <class T>
void keep_enabled(std::vector<T>& list, bool zoom, bool teams) {
  std::erase_if(list, [&](const T& entry) { return !platform_enabled(entry.platform, zoom, teams); });
}

// Seen within `window` (an observation from a clock that runs ahead counts as seen now).
bool seen_within(const mp::PresenceObservation& observation, std::uint64_t now, std::uint64_t window) {
  return observation.observed_at_ms >= now || now - observation.observed_at_ms <= window;
}

}  // namespace

std::chrono::milliseconds next_probe_limit(std::chrono::milliseconds limit, std::chrono::milliseconds took,
                                           bool timed_out, const ObserverTimings& timings) {
  if (timed_out) return std::min(limit * 2, std::max(timings.probe_limit_max, timings.probe_limit));
  // A longer limit stays until probes are quick again: one near its end would otherwise time out next.
  return took * 2 <= timings.probe_limit ? timings.probe_limit : limit;
}

std::vector<mp::PresenceObservation> actionable_observations(
    const std::vector<mp::PresenceObservation>& observations) {
  std::vector<mp::PresenceObservation> actionable;
  for (const auto& o : observations) {
    if (!o.app_version || o.provider != kNativeProvider) continue;
    if ((o.platform == mp::Platform::zoom && *o.app_version == kValidatedZoomVersion) ||
        (o.platform == mp::Platform::microsoft_teams && *o.app_version == kValidatedTeamsVersion))
      actionable.push_back(o);
  }
  return actionable;
}

NativeMeetingPresence::NativeMeetingPresence(bool zoom, bool teams,
                                             std::shared_ptr<mp::MeetingPresence> registry,
                                             ObserverHooks hooks, ProbeProgram probe_program,
                                             ObserverTimings timings)
    : zoom_(zoom),
      teams_(teams),
      registry_(std::move(registry)),
      hooks_(std::move(hooks)),
      probe_program_(std::move(probe_program)),
      timings_(timings) {
  state_.with_locked([&](NativePresenceState& state) {
    state.status = !(zoom || teams) ? "off" : access_granted() ? "scanning" : "permission-required";
  });
}

NativeMeetingPresence::~NativeMeetingPresence() {
  stop();
}

bool NativeMeetingPresence::access_granted() const {
  return hooks_.access_granted ? hooks_.access_granted() : false;
}

void NativeMeetingPresence::start() {
  publish();
  emit_snapshot();
  try {
    thread_ = std::make_unique<base::NamedThread>("corvalune-native-meeting-observer",
                                                  [this](std::stop_token stop) { observe_loop(stop); });
  } catch (const std::system_error& error) {
    state_.with_locked([&](NativePresenceState& state) {
      state.status = "error";
      state.last_error = std::string("start native meeting observer: ") + error.what();
    });
    revision_.changed();
  }
}

void NativeMeetingPresence::stop() {
  if (thread_) {
    thread_->request_stop();
    thread_->join();
    thread_.reset();
  }
}

void NativeMeetingPresence::observe_loop(std::stop_token stop) {
  ObserverTimings probe_timings = timings_;
  while (!stop.stop_requested()) {
    if (zoom_ || teams_) {
      const auto started = std::chrono::steady_clock::now();
      auto outcome = run_probe(probe_program_, zoom_, teams_, probe_timings);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      probe_timings.probe_limit =
          next_probe_limit(probe_timings.probe_limit, took,
                           !outcome && outcome.error().is(ProbeFailure::timed_out), timings_);
      const bool zoom = zoom_;
      const bool teams = teams_;
      update_after_probe(outcome, zoom, teams);
      publish_and_emit();
      // Until the next probe, unless detection is switched off first.
      const auto deadline = std::chrono::steady_clock::now() + timings_.between_probes;
      std::unique_lock lock(switch_mutex_);
      switched_.wait_until(lock, stop, deadline, [&] { return !(zoom_ || teams_); });
      if (stop.stop_requested()) return;
    }
    // Detection off: asleep until a switch is turned on.
    std::unique_lock lock(switch_mutex_);
    if (!switched_.wait(lock, stop, [&] { return zoom_ || teams_; })) return;
  }
}

void NativeMeetingPresence::update_after_probe(const ProbeResult& outcome, bool zoom, bool teams) {
  const std::uint64_t now = mp::now_ms();
  state_.with_locked([&](NativePresenceState& state) {
    if (!zoom && !teams) {
      state = NativePresenceState{};
      return;
    }
    state.last_checked_at_ms = now;
    if (!outcome) {
      // A probe that failed or ran out of time saw nothing either way: what earlier probes saw stays until
      // it is older than the presence window, so one missed probe does not end a meeting (closing its
      // reminder); nor does it give the meeting a new identity (asking again about a meeting the user
      // dismissed): the occurrences are left as they are.
      std::erase_if(state.observations,
                    [&](const mp::PresenceObservation& o) { return !seen_within(o, now, kNativeWindowMs); });
      if (state.observations.empty()) state.applications.clear();
      state.accessibility = Accessibility::undetermined;
      state.status = outcome.error().is(ProbeFailure::timed_out) ? "timeout" : "error";
      state.last_error = outcome.error().message();
      return;
    }
    if (!outcome->accessibility_granted.value_or(false)) {
      state.observations.clear();
      state.applications.clear();
      state.accessibility = Accessibility::not_granted;
      state.status = "permission-required";
      state.last_error.reset();
      return;
    }
    state.accessibility = Accessibility::granted;
    auto observations = outcome->observations;
    auto applications = outcome->applications;
    keep_enabled(observations, zoom, teams);
    keep_enabled(applications, zoom, teams);
    // One meeting keeps one occurrence identifier across probes, also across probes that missed it. A
    // probe that answers and does not see it in a meeting ends it: the next meeting in that app is a new
    // one.
    for (auto& o : observations) {
      const mp::PresenceObservation* previous = nullptr;
      for (const auto& p : state.occurrences) {
        if (p.provider == o.provider && p.platform == o.platform && p.session_id == o.session_id &&
            seen_within(p, now, kOccurrenceMemoryMs)) {
          previous = &p;
          break;
        }
      }
      if (previous && previous->occurrence_id) {
        o.occurrence_id = previous->occurrence_id;
      } else if (o.occurrence_id) {
        o.occurrence_id = *o.occurrence_id + ":" + std::to_string(now);
      }
    }
    state.occurrences.clear();
    for (const auto& o : observations) {
      if (mp::in_meeting(o.phase) && o.occurrence_id) state.occurrences.push_back(o);
    }
    state.observations = std::move(observations);
    state.applications = std::move(applications);
    state.last_error.reset();
    const auto decision = mp::resolve(state.observations, now, kNativeWindowMs).decision;
    state.status = decision == mp::Decision::joined      ? "meeting-detected"
                   : decision == mp::Decision::ambiguous ? "ambiguous"
                                                         : "no-meeting";
  });
  revision_.changed();
}

ordered_json NativeMeetingPresence::publish() {
  // Read and handed on under one lock: publishes run on the observer and on command threads, and one that
  // read an earlier state must not replace what a later one handed to the registry and the bridge.
  const std::lock_guard publishing(publish_mutex_);
  const bool zoom = zoom_;
  const bool teams = teams_;
  const std::uint64_t revision = revision_.current();
  const auto state = state_.with_locked([](NativePresenceState& current) { return current; });
  ordered_json view = view_of(state, revision);
  if (!zoom && !teams) {
    if (registry_) registry_->remove_provider(kNativeProvider);
    if (hooks_.set_native_meetings) hooks_.set_native_meetings({});
  } else {
    std::vector<mp::PresenceObservation> observed;
    for (const auto& o : state.observations) {
      if (o.provider == kNativeProvider && observed.size() < 32) observed.push_back(o);
    }
    auto actionable = actionable_observations(observed);
    if (actionable.size() > 32) actionable.resize(32);
    const std::string status = view.at("status").get<std::string>();
    std::optional<mp::Health> health = status == "error" || status == "timeout" ? mp::Health::unavailable
                                       : status == "scanning"                   ? mp::Health::checking
                                       : status == "permission-required" ? mp::Health::permission_required
                                                                         : mp::Health::ready;
    // This platform's native detection is actionable for validated app versions, not validation-only.
    if (registry_)
      registry_->set_provider(kNativeProvider, {observed, actionable, kNativeWindowMs, false, health});
    if (hooks_.set_native_meetings) hooks_.set_native_meetings(state.observations);
  }
  return view;
}

void NativeMeetingPresence::emit_snapshot() {
  if (registry_ && hooks_.emit) {
    hooks_.emit("corvalune://meeting-presence",
                base::json::to_compact_string(mp::snapshot_json(registry_->snapshot(mp::now_ms()))), "main");
  }
}

ordered_json NativeMeetingPresence::settings_view() {
  // The number first, then the state it numbers.
  const std::uint64_t revision = revision_.current();
  return view_of(state_.with_locked([](NativePresenceState& state) { return state; }), revision);
}

ordered_json NativeMeetingPresence::view_of(const NativePresenceState& copy, std::uint64_t revision) {
  const bool zoom = zoom_;
  const bool teams = teams_;
  const bool enabled = zoom || teams;
  const std::uint64_t now = mp::now_ms();
  bool granted = false;
  if (copy.last_checked_at_ms && now >= *copy.last_checked_at_ms &&
      now - *copy.last_checked_at_ms <= kNativeWindowMs &&
      copy.accessibility != Accessibility::undetermined) {
    granted = copy.accessibility == Accessibility::granted;
  } else {
    granted = access_granted();
  }
  std::string status = copy.status;
  if (enabled && granted && status == "permission-required") status = "scanning";
  if (enabled && !granted && status != "error" && status != "timeout") status = "permission-required";
  const auto actionable = actionable_observations(copy.observations);
  bool zoom_actionable = false;
  bool teams_actionable = false;
  for (const auto& app : copy.applications) {
    if (app.platform == mp::Platform::zoom && app.app_version == kValidatedZoomVersion)
      zoom_actionable = true;
    if (app.platform == mp::Platform::microsoft_teams && app.app_version == kValidatedTeamsVersion)
      teams_actionable = true;
  }
  ordered_json applications = ordered_json::array();
  for (const auto& app : copy.applications) {
    applications.push_back(
        ordered_json{{"platform", mp::platform_text(app.platform)},
                     {"appVersion", base::json::text_or_null<ordered_json>(app.app_version)},
                     {"meetingSurfaceVisible", app.meeting_surface_visible}});
  }
  ordered_json view;
  view[base::kStateRevisionMember] = revision;
  view["supported"] = true;
  view["provider"] = mp::provider_text(kNativeProvider);
  view["accessibilityRequired"] = true;
  view["accessibilityGranted"] = granted;
  view["enabled"] = enabled;
  view["zoomEnabled"] = zoom;
  view["teamsEnabled"] = teams;
  view["validationOnly"] = false;
  view["zoomActionable"] = zoom_actionable;
  view["teamsActionable"] = teams_actionable;
  view["teamsValidationOnly"] = false;
  view["status"] = status;
  view["presence"] = mp::summary_json(mp::resolve(copy.observations, now, kNativeWindowMs));
  view["actionablePresence"] = mp::summary_json(mp::resolve(actionable, now, kNativeWindowMs));
  view["applications"] = std::move(applications);
  view["lastCheckedAtMs"] =
      copy.last_checked_at_ms ? ordered_json(*copy.last_checked_at_ms) : ordered_json(nullptr);
  view["error"] = base::json::text_or_null<ordered_json>(copy.last_error);
  return view;
}

void NativeMeetingPresence::emit_view(const ordered_json& view) {
  if (hooks_.emit)
    hooks_.emit("corvalune://native-meeting-presence", base::json::to_compact_string(view), std::nullopt);
}

void NativeMeetingPresence::publish_and_emit() {
  const ordered_json view = publish();
  emit_snapshot();
  emit_view(view);
}

void NativeMeetingPresence::apply_switches(bool zoom, bool teams) {
  // The state first, then the switches that wake the observer: a probe the new switches start lands
  // after this "scanning", never under it.
  const bool granted = (zoom || teams) && access_granted();
  state_.with_locked([&](NativePresenceState& state) {
    state.status = !(zoom || teams) ? "off" : granted ? "scanning" : "permission-required";
    state.last_error.reset();
    keep_enabled(state.observations, zoom, teams);
    keep_enabled(state.occurrences, zoom, teams);
    keep_enabled(state.applications, zoom, teams);
    if (!zoom && !teams) {
      state.last_checked_at_ms.reset();
      state.accessibility = Accessibility::undetermined;
    }
  });
  {
    const std::lock_guard lock(switch_mutex_);
    zoom_ = zoom;
    teams_ = teams;
  }
  revision_.changed();
  switched_.notify_all();
  publish_and_emit();
}

void NativeMeetingPresence::request_access() {
  const bool granted = access_granted();
  state_.with_locked([&](NativePresenceState& state) {
    state.status = granted ? "scanning" : "permission-required";
    state.last_error.reset();
  });
  revision_.changed();
  emit_view(settings_view());
}

NativeSwitches load_native_switches(store::StoreHandle* store) {
  if (!store || !store->is_open()) return {};
  const bool older = store::setting_or_none(*store, kBothKey) == "1";
  auto read = [&](std::string_view key) {
    const auto value = store::setting_or_none(*store, key);
    return value ? *value == "1" : older;
  };
  return {read(kZoomKey), read(kTeamsKey)};
}

Result<void> save_native_switches(store::StoreHandle& store, NativeSwitches switches) {
  return store::save_settings(store, {{kZoomKey, switches.zoom ? "1" : "0"},
                                      {kTeamsKey, switches.teams ? "1" : "0"},
                                      {kBothKey, switches.zoom && switches.teams ? "1" : "0"}});
}

}  // namespace corvalune::native_meeting_presence
