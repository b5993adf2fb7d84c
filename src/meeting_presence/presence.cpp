/*
 * Reduces meeting observations from several providers to one decision, and converts the results to
 * JSON. MeetingPresence keeps the latest state per provider; snapshot() copies it under the lock,
 * pairs each observation with its provider's freshness window and resolves the observed and
 * actionable sets separately. Both snapshot() and the standalone resolve() end in
 * resolve_windowed(), which sorts, counts and decides. The text tables at the top serve the enum
 * conversions in both directions.
 */
#include "meeting_presence/presence.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"

namespace corvalune::meeting_presence {
namespace {

using nlohmann::ordered_json;

// The array index becomes the enumerator's value, so each table must list its texts in enum order
// starting from zero. Matching is exact and case-sensitive.
template <class E, std::size_t N>
std::optional<E> parse_from(const std::string_view (&texts)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::string_view kProviders[] = {"browser-extension", "linux-native"};
constexpr std::string_view kPlatforms[] = {"google-meet", "zoom", "microsoft-teams", "unknown"};
constexpr std::string_view kPhases[] = {"detected", "prejoin", "joined", "active", "left"};
constexpr std::string_view kDecisions[] = {"none", "prejoin", "joined", "ambiguous", "stale"};
constexpr std::string_view kHealth[] = {"checking", "permission-required", "unavailable", "ready"};

// Borrows the observation, so the container that owns it must outlive the resolving call; sorting
// then moves pointers, not observations.
struct Windowed {
  const PresenceObservation* observation;
  std::uint64_t window_ms;
};

PresenceSummary resolve_windowed(std::vector<Windowed> items, std::uint64_t now) {
  std::sort(items.begin(), items.end(), [](const Windowed& a, const Windowed& b) {
    if (a.observation->observed_at_ms != b.observation->observed_at_ms)
      return a.observation->observed_at_ms > b.observation->observed_at_ms;
    // The session id breaks ties in time, so diagnostics do not depend on the order in which
    // observations arrived.
    return a.observation->session_id < b.observation->session_id;
  });
  PresenceSummary summary;
  // A set, so two sessions reporting the same occurrence count as one joined meeting and do not
  // make the decision ambiguous.
  std::set<std::string> joined;
  for (const auto& [observation, window] : items) {
    // An observation stamped later than now gets age 0; the plain unsigned subtraction would wrap
    // to a huge age and make it stale.
    const std::uint64_t age = now > observation->observed_at_ms ? now - observation->observed_at_ms : 0;
    // An age equal to the window is still fresh: with now 10000 and an observation at 4000 the age
    // is 6000, fresh for a window of 6000 and stale for 5999.
    const bool stale = age > window;
    // An in-meeting phase without an occurrence id cannot be told apart from other meetings, so
    // while fresh it adds to no count and appears only in the diagnostics; once stale it reaches
    // the last branch.
    if (in_meeting(observation->phase) && observation->occurrence_id) {
      if (stale) {
        ++summary.stale_count;
      } else {
        joined.insert(*observation->occurrence_id);
      }
    } else if (!stale && observation->phase == Phase::prejoin) {
      ++summary.prejoin_count;
    } else if (stale && observation->phase != Phase::left) {
      // A stale prejoin lands here too, while a left observation is never counted, whatever its
      // age.
      ++summary.stale_count;
    }
    summary.diagnostics.push_back({observation->provider, observation->platform, observation->app_version,
                                   observation->phase, observation->participant_count, age, !stale});
  }
  summary.fresh_joined_count = joined.size();
  // Fresh joined meetings outrank prejoin, and prejoin outranks stale. One joined occurrence with
  // three prejoins is therefore joined, and the occurrence id is set only in that single-meeting
  // case. With nothing counted the decision keeps its default.
  if (joined.size() >= 2) {
    summary.decision = Decision::ambiguous;
  } else if (joined.size() == 1) {
    summary.decision = Decision::joined;
    summary.joined_occurrence_id = *joined.begin();
  } else if (summary.prejoin_count > 0) {
    summary.decision = Decision::prejoin;
  } else if (summary.stale_count > 0) {
    summary.decision = Decision::stale;
  }
  return summary;
}

}  // namespace

std::string_view provider_text(Provider provider) {
  // The enum value indexes the table unchecked, here and in the four functions below, so a new
  // enumerator needs its text at the same position.
  return kProviders[static_cast<int>(provider)];
}
std::string_view platform_text(Platform platform) {
  return kPlatforms[static_cast<int>(platform)];
}
std::string_view phase_text(Phase phase) {
  return kPhases[static_cast<int>(phase)];
}
std::string_view decision_text(Decision decision) {
  return kDecisions[static_cast<int>(decision)];
}
std::string_view health_text(Health health) {
  return kHealth[static_cast<int>(health)];
}
std::optional<Provider> parse_provider(std::string_view text) {
  return parse_from<Provider>(kProviders, text);
}
// Unlisted text gives no value; it is not mapped to the "unknown" entry, which matches only its
// own spelling.
std::optional<Platform> parse_platform(std::string_view text) {
  return parse_from<Platform>(kPlatforms, text);
}
std::optional<Phase> parse_phase(std::string_view text) {
  return parse_from<Phase>(kPhases, text);
}

// Applies one window to all observations, where snapshot() uses the window of each provider.
PresenceSummary resolve(const std::vector<PresenceObservation>& observations, std::uint64_t now_ms,
                        std::uint64_t window_ms) {
  std::vector<Windowed> items;
  items.reserve(observations.size());
  for (const auto& observation : observations) items.push_back({&observation, window_ms});
  return resolve_windowed(std::move(items), now_ms);
}

void MeetingPresence::set_provider(Provider provider, ProviderPresence presence) {
  // Replaces the provider's whole previous state. The map is updated before the revision is marked
  // changed, which pairs with the reading order in snapshot().
  providers_.with_locked([&](auto& map) { map[provider] = std::move(presence); });
  revision_.changed();
}

void MeetingPresence::remove_provider(Provider provider) {
  providers_.with_locked([&](auto& map) { map.erase(provider); });
  revision_.changed();
}

PresenceSnapshot MeetingPresence::snapshot(std::uint64_t now) const {
  // Read before the map is copied: an update landing in between leaves newer data under an older
  // revision, which a later revision comparison can still notice. The other order could label old
  // data with the new revision.
  const std::uint64_t revision = revision_.current();
  auto copy =
      providers_.with_locked([](auto& map) { return map; });
  std::vector<Windowed> observed;
  std::vector<Windowed> actionable;
  PresenceSnapshot snapshot;
  snapshot.state_revision = revision;
  // The collected pointers refer into copy, so copy must live until both resolve_windowed() calls
  // return.
  for (const auto& [provider, presence] : copy) {
    for (const auto& observation : presence.observed)
      observed.push_back({&observation, presence.freshness_ms});
    for (const auto& observation : presence.actionable)
      actionable.push_back({&observation, presence.freshness_ms});
    snapshot.providers.push_back({provider, presence.validation, presence.observed.size(), presence.health});
  }
  snapshot.observed = resolve_windowed(std::move(observed), now);
  snapshot.actionable = resolve_windowed(std::move(actionable), now);
  return snapshot;
}

ordered_json summary_json(const PresenceSummary& summary) {
  ordered_json diagnostics = ordered_json::array();
  for (const auto& d : summary.diagnostics) {
    ordered_json entry;
    entry["provider"] = provider_text(d.provider);
    entry["platform"] = platform_text(d.platform);
    entry["appVersion"] = d.app_version ? ordered_json(*d.app_version) : ordered_json(nullptr);
    entry["phase"] = phase_text(d.phase);
    entry["participantCount"] =
        d.participant_count ? ordered_json(*d.participant_count) : ordered_json(nullptr);
    // Carries the observation's age in milliseconds, not the window it was compared with.
    entry["freshnessMs"] = d.freshness_ms;
    entry["fresh"] = d.fresh;
    diagnostics.push_back(std::move(entry));
  }
  ordered_json out;
  out["decision"] = decision_text(summary.decision);
  out["freshJoinedCount"] = summary.fresh_joined_count;
  out["prejoinCount"] = summary.prejoin_count;
  out["staleCount"] = summary.stale_count;
  out["diagnostics"] = std::move(diagnostics);
  return out;
}

ordered_json snapshot_json(const PresenceSnapshot& snapshot) {
  ordered_json providers = ordered_json::array();
  for (const auto& status : snapshot.providers) {
    ordered_json entry;
    entry["provider"] = provider_text(status.provider);
    entry["mode"] = status.validation ? "validation" : "actionable";
    entry["observationCount"] = status.observation_count;
    // Health is left out when absent, unlike the app version and participant count in the
    // diagnostics, which are written as null.
    if (status.health) entry["health"] = health_text(*status.health);
    providers.push_back(std::move(entry));
  }
  ordered_json out;
  out[base::kStateRevisionMember] = snapshot.state_revision;
  out["observed"] = summary_json(snapshot.observed);
  out["actionable"] = summary_json(snapshot.actionable);
  out["providers"] = std::move(providers);
  return out;
}

std::uint64_t now_ms() {
  const std::int64_t now = base::clock().unix_millis();
  // A negative clock reading would become a huge unsigned time and make observations look stale,
  // so it is raised to 0.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

}  // namespace corvalune::meeting_presence
