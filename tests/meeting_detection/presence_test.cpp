// The presence resolution and the snapshot's JSON form.

#include "meeting_presence/presence.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvalune::meeting_presence {
namespace {

PresenceObservation observation(std::string session, Phase phase, std::optional<std::string> occurrence,
                                std::uint64_t at) {
  PresenceObservation o;
  o.session_id = std::move(session);
  o.phase = phase;
  o.occurrence_id = std::move(occurrence);
  o.observed_at_ms = at;
  o.platform = Platform::google_meet;
  return o;
}

TEST(Presence, ResolutionTable) {
  constexpr std::uint64_t now = 100'000;
  constexpr std::uint64_t window = 15'000;
  struct Case {
    const char* name;
    std::vector<PresenceObservation> observations;
    Decision decision;
    std::uint64_t joined, prejoin, stale;
  };
  const std::vector<Case> cases = {
      {"empty", {}, Decision::none, 0, 0, 0},
      {"two tabs of one call",
       {observation("a", Phase::joined, "call", now), observation("b", Phase::active, "call", now - 10)},
       Decision::joined,
       1,
       0,
       0},
      {"two calls beside a prejoin",
       {observation("a", Phase::joined, "x", now), observation("b", Phase::joined, "y", now),
        observation("c", Phase::prejoin, std::nullopt, now)},
       Decision::ambiguous,
       2,
       1,
       0},
      {"exactly at the window is fresh",
       {observation("a", Phase::joined, "x", now - window)},
       Decision::joined,
       1,
       0,
       0},
      {"one millisecond older is stale",
       {observation("a", Phase::joined, "x", now - window - 1)},
       Decision::stale,
       0,
       0,
       1},
      {"the future is fresh",
       {observation("a", Phase::joined, "x", now + 50'000)},
       Decision::joined,
       1,
       0,
       0},
      {"stale left counts nowhere, stale prejoin does",
       {observation("a", Phase::left, std::nullopt, 1), observation("b", Phase::prejoin, std::nullopt, 1)},
       Decision::stale,
       0,
       0,
       1},
      {"joined without occurrence",
       {observation("a", Phase::joined, std::nullopt, now)},
       Decision::none,
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    const auto summary = resolve(c.observations, now, window);
    EXPECT_EQ(summary.decision, c.decision) << c.name;
    EXPECT_EQ(summary.fresh_joined_count, c.joined) << c.name;
    EXPECT_EQ(summary.prejoin_count, c.prejoin) << c.name;
    EXPECT_EQ(summary.stale_count, c.stale) << c.name;
    EXPECT_EQ(summary.diagnostics.size(), c.observations.size()) << c.name;
  }
  const auto future = resolve({observation("a", Phase::joined, "x", now + 50'000)}, now, window);
  EXPECT_EQ(future.diagnostics[0].freshness_ms, 0u);
  EXPECT_EQ(future.joined_occurrence_id, "x");
}

TEST(Presence, SnapshotJsonOfEmptyAndFilledRegistry) {
  MeetingPresence registry;
  EXPECT_EQ(
      snapshot_json(registry.snapshot(5)).dump(),
      R"({"state_revision":0,"observed":{"decision":"none","freshJoinedCount":0,"prejoinCount":0,"staleCount":0,"diagnostics":[]},)"
      R"("actionable":{"decision":"none","freshJoinedCount":0,"prejoinCount":0,"staleCount":0,"diagnostics":[]},)"
      R"("providers":[]})");
  auto joined = observation("a", Phase::joined, "x", 1000);
  registry.set_provider(Provider::linux_native, {{joined, joined}, {}, 10'000, true, Health::ready});
  registry.set_provider(Provider::browser_extension, {{joined}, {joined}, 15'000, false, std::nullopt});
  const auto json = snapshot_json(registry.snapshot(2000));
  EXPECT_EQ(
      json["providers"].dump(),
      R"([{"provider":"browser-extension","mode":"actionable","observationCount":1},)"
      R"({"provider":"linux-native","mode":"validation","observationCount":2,"health":"ready"}])");
  EXPECT_EQ(json["actionable"]["decision"], "joined");
  // Every change of a provider is numbered, so a page can tell the newer of two snapshots.
  EXPECT_EQ(json["state_revision"], 2);
  registry.remove_provider(Provider::browser_extension);
  EXPECT_EQ(registry.snapshot(2000).actionable.decision, Decision::none);
  EXPECT_EQ(registry.snapshot(2000).state_revision, 3u);
}

}  // namespace
}  // namespace corvalune::meeting_presence
