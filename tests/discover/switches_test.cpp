// The run switches and the branch predicates.

#include "discover/run/switches.h"

#include <utility>

#include <gtest/gtest.h>

#include "discover/run/run_context.h"

namespace corvalune::discover {
namespace {

base::Variable value_of(const char* text) {
  return text ? base::Variable(text) : std::nullopt;
}

TEST(RunSwitches, MapReduceGrammar) {
  struct Case {
    const char* value;
    std::uint8_t mode;
  };
  const Case cases[] = {{nullptr, 1},     {"", 1},    {"   ", 1},      {"0", 0},     {" OFF ", 0},
                        {"\tFalse\n", 0}, {"all", 2}, {"All", 2},      {" all ", 2}, {"2", 1},
                        {"yes", 1},       {"al", 1},  {"disabled", 1}, {"\xff", 1}};
  for (const auto& c : cases) {
    base::Environment environment;
    environment.set("CORVALUNE_DISCOVER_MAP_REDUCE", value_of(c.value));
    EXPECT_EQ(map_reduce_mode(environment), c.mode) << (c.value ? c.value : "(unset)");
  }
}

TEST(RunSwitches, OnOffSwitchesKnowNoAll) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const auto& c :
       {Case{"all", true}, Case{"0", false}, Case{"00", true}, Case{"off", false}, Case{nullptr, true}}) {
    base::Environment environment;
    environment.set("CORVALUNE_DISCOVER_BRIEFING_COMPACTION", value_of(c.value));
    EXPECT_EQ(briefing_compaction_enabled(environment), c.on) << (c.value ? c.value : "(unset)");
    environment.set("CORVALUNE_DISCOVER_BRIEFING_APPEND", value_of(c.value));
    EXPECT_EQ(briefing_append_enabled(environment), c.on) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(title_or_untitled(), "Untitled");
}

// Each variable reaches its own switch and no other: with one variable off, only its switch is off.
TEST(RunSwitches, EachVariableSetsItsOwnSwitch) {
  using Field = bool Switches::*;
  const std::pair<const char*, Field> wiring[] = {
      {"CORVALUNE_DISCOVER_SPEAKER_BINDING", &Switches::speaker_binding},
      {"CORVALUNE_DISCOVER_RELATION_QUOTE_SUPPORT", &Switches::relation_quote_support},
      {"CORVALUNE_DISCOVER_PER_RECORDING_VALUES", &Switches::per_recording_values},
      {"CORVALUNE_DISCOVER_TIMEFRAME_PASS", &Switches::timeframe_pass},
      {"CORVALUNE_DISCOVER_TIMEFRAME", &Switches::timeframe},
      {"CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING", &Switches::span_subject_binding},
      {"CORVALUNE_DISCOVER_SUBJECT_FIXATION", &Switches::subject_fixation},
      {"CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING", &Switches::unspoken_title_binding},
  };
  const Switches defaults = read_switches(base::Environment{});
  EXPECT_EQ(defaults.retrieval_arm, RetrievalArm::none);
  for (const auto& [variable, field] : wiring) {
    base::Environment environment;
    environment.set(variable, "false");
    const Switches read = read_switches(environment);
    for (const auto& [other_variable, other] : wiring) {
      EXPECT_EQ(defaults.*other, true);
      EXPECT_EQ(read.*other, other != field);
    }
  }
  base::Environment arm;
  arm.set("CORVALUNE_DISCOVER_ARM", "rrf");
  EXPECT_EQ(read_switches(arm).retrieval_arm, RetrievalArm::rrf);
  arm.set("CORVALUNE_DISCOVER_ARM", "RRF");  // neither trimmed nor case-folded
  EXPECT_EQ(read_switches(arm).retrieval_arm, RetrievalArm::none);
}

TEST(RunSwitches, BranchPredicates) {
  RunContext run;
  run.branches = {
      {"status one", {}, false, false}, {"status all", {}, false, true}, {"from recording", {}, true, true}};
  // Branch 5 has no act (a stored act that is not an exact word is not read into the run).
  run.branch_claim_acts = {{0, ClaimAct::status_or_report},   {1, ClaimAct::status_or_report},
                           {2, ClaimAct::status_or_report},   {3, ClaimAct::entity_description},
                           {4, ClaimAct::overview_or_summary}, {6, ClaimAct::status_or_report}};
  struct Case {
    std::uint64_t index;
    bool briefing, overview;
  };
  const Case cases[] = {{0, false, false}, {1, true, false},  {2, false, false}, {3, true, false},
                        {4, true, true},   {5, false, false}, {6, false, false}, {7, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(run.branch_is_briefing(c.index), c.briefing) << c.index;
    EXPECT_EQ(run.branch_is_overview(c.index), c.overview) << c.index;
  }
  EXPECT_FALSE(RunContext{}.branch_is_briefing(0));
}

// Each distinct title and route once, in the order the passages come; a passage without a title is
// "Untitled".
TEST(RunSwitches, BranchDiagnosticListsTitlesWithTheirRoutes) {
  EvidenceEntry a{"E1", {}};
  a.passage.recording_id = 3;
  a.passage.title = "Budget check-in";
  a.passage.match_kind = FoundBy::direct;
  EvidenceEntry b = a;
  b.key = "E2";
  EvidenceEntry c = a;
  c.key = "E3";
  c.passage.match_kind = FoundBy::similar;
  EvidenceEntry d = a;
  d.key = "E4";
  d.passage.recording_id = 4;
  d.passage.title = std::nullopt;
  const EvidenceEntry* entries[] = {&a, &b, &c, &d};
  EXPECT_EQ(branch_passages_diagnostic("ingredient budget", entries),
            "[corvalune] Discover branch ingredient budget: 4 passages from Budget check-in (lexical), "
            "Budget check-in (similar), Untitled (lexical)");
  EXPECT_EQ(branch_passages_diagnostic("budget", {}), "[corvalune] Discover branch budget: 0 passages from nothing");
}

}  // namespace
}  // namespace corvalune::discover
