#pragma once
// The one registry of meeting presence: every source (the browser companion's Meet pages, the native
// meeting observer) replaces its own entry, and a resolution turns a list of observations into one
// decision: is there exactly one meeting the user has joined right now. Nothing expires by itself;
// staleness is computed from each observation's time and window when resolving.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/state_revision.h"

namespace corvalune::meeting_presence {

// The browser companion, and the native detector that reads this desktop's meeting apps.
enum class Provider : std::uint8_t { browser_extension = 0, linux_native = 1 };
enum class Platform : std::uint8_t { google_meet = 0, zoom = 1, microsoft_teams = 2, unknown = 3 };
enum class Phase : std::uint8_t { detected = 0, prejoin = 1, joined = 2, active = 3, left = 4 };
enum class Decision : std::uint8_t { none = 0, prejoin = 1, joined = 2, ambiguous = 3, stale = 4 };
enum class Health : std::uint8_t { checking = 0, permission_required = 1, unavailable = 2, ready = 3 };

std::string_view provider_text(Provider provider);
std::string_view platform_text(Platform platform);
std::string_view phase_text(Phase phase);
std::string_view decision_text(Decision decision);
std::string_view health_text(Health health);
std::optional<Provider> parse_provider(std::string_view text);
std::optional<Platform> parse_platform(std::string_view text);
std::optional<Phase> parse_phase(std::string_view text);

// "joined" and "active" both mean the user is inside the meeting.
inline bool in_meeting(Phase phase) {
  return phase == Phase::joined || phase == Phase::active;
}

struct PresenceObservation {
  std::string session_id;
  std::optional<std::string> app_version;
  std::optional<std::string> occurrence_id;  // only an observation with one can count as joined
  std::optional<std::uint32_t> participant_count;
  std::uint64_t observed_at_ms = 0;
  Provider provider = Provider::browser_extension;
  Platform platform = Platform::unknown;
  Phase phase = Phase::detected;
  bool operator==(const PresenceObservation&) const = default;
};

struct ProviderPresence {
  std::vector<PresenceObservation> observed;
  std::vector<PresenceObservation> actionable;  // what may drive reminders and automatic starts
  std::uint64_t freshness_ms = 0;
  bool validation = false;  // reported as mode "validation", else "actionable"
  std::optional<Health> health;
};

struct PresenceDiagnostic {
  Provider provider = Provider::browser_extension;
  Platform platform = Platform::unknown;
  std::optional<std::string> app_version;
  Phase phase = Phase::detected;
  std::optional<std::uint32_t> participant_count;
  std::uint64_t freshness_ms = 0;  // the observation's age
  bool fresh = false;
};

struct PresenceSummary {
  Decision decision = Decision::none;
  std::optional<std::string> joined_occurrence_id;  // set only for "joined"; never serialised
  std::uint64_t fresh_joined_count = 0;
  std::uint64_t prejoin_count = 0;
  std::uint64_t stale_count = 0;
  std::vector<PresenceDiagnostic> diagnostics;
};

struct ProviderStatus {
  Provider provider = Provider::browser_extension;
  bool validation = false;
  std::uint64_t observation_count = 0;
  std::optional<Health> health;
};

struct PresenceSnapshot {
  // The registry's revision the snapshot was read at (every provider change counts one).
  std::uint64_t state_revision = 0;
  PresenceSummary observed;
  PresenceSummary actionable;
  std::vector<ProviderStatus> providers;
};

// Resolution with one window for the whole list.
PresenceSummary resolve(const std::vector<PresenceObservation>& observations, std::uint64_t now_ms,
                        std::uint64_t window_ms);

class MeetingPresence {
 public:
  MeetingPresence() = default;
  MeetingPresence(const MeetingPresence&) = delete;
  MeetingPresence& operator=(const MeetingPresence&) = delete;

  // Replace or remove a source's whole entry; a poisoned lock drops the update. A source that reads what
  // it hands in under a lock of its own calls these under that lock too, so a later reading is never
  // replaced by an earlier one.
  void set_provider(Provider provider, ProviderPresence presence);
  void remove_provider(Provider provider);
  // Copies the registry, then resolves each list with its provider's window. A poisoned lock reads as an
  // empty registry.
  PresenceSnapshot snapshot(std::uint64_t now_ms) const;

 private:
  mutable base::Guarded<std::map<Provider, ProviderPresence>> providers_;
  // Several threads publish snapshots (the native observer, the browser bridge, commands): the page keeps
  // the one of the highest revision, whatever order they reach it in.
  base::StateRevision revision_;
};

// JSON forms, keys in the fixed order.
nlohmann::ordered_json summary_json(const PresenceSummary& summary);
nlohmann::ordered_json snapshot_json(const PresenceSnapshot& snapshot);

// Unix milliseconds now (0 before 1970), from the injectable clock.
std::uint64_t now_ms();

}  // namespace corvalune::meeting_presence
