// The run switches and the branch predicates.

#include "discover/switches.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "discover/run_context.h"

namespace corvalune::discover {
namespace {

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

TEST(RunSwitches, MapReduceGrammar) {
  struct Case {
    const char* value;
    std::uint8_t mode;
  };
  const Case cases[] = {{nullptr, 1},     {"", 1},    {"   ", 1},      {"0", 0},     {" OFF ", 0},
                        {"\tFalse\n", 0}, {"all", 2}, {"All", 2},      {" all ", 2}, {"2", 1},
                        {"yes", 1},       {"al", 1},  {"disabled", 1}, {"\xff", 1}};
  for (const auto& c : cases) {
    ScopedEnv env("CORVALUNE_DISCOVER_MAP_REDUCE", c.value);
    EXPECT_EQ(map_reduce_mode(), c.mode) << (c.value ? c.value : "(unset)");
  }
}

TEST(RunSwitches, BriefingSwitchesKnowNoAll) {
  {
    ScopedEnv env("CORVALUNE_DISCOVER_BRIEFING_COMPACTION", "all");
    EXPECT_TRUE(briefing_compaction_enabled());
  }
  {
    ScopedEnv env("CORVALUNE_DISCOVER_BRIEFING_COMPACTION", "0");
    EXPECT_FALSE(briefing_compaction_enabled());
  }
  {
    ScopedEnv env("CORVALUNE_DISCOVER_BRIEFING_COMPACTION", "00");
    EXPECT_TRUE(briefing_compaction_enabled());
  }
  {
    ScopedEnv env("CORVALUNE_DISCOVER_BRIEFING_APPEND", "off");
    EXPECT_FALSE(briefing_append_enabled());
  }
  ScopedEnv env("CORVALUNE_DISCOVER_BRIEFING_APPEND", nullptr);
  EXPECT_TRUE(briefing_append_enabled());
  EXPECT_EQ(title_or_untitled(), "Untitled");
}

TEST(RunSwitches, BranchPredicates) {
  RunContext run;
  run.branches = {
      {"status one", {}, false, false}, {"status all", {}, false, true}, {"from recording", {}, true, true}};
  run.branch_claim_acts = {{0, "status_or_report"},   {1, "status_or_report"},    {2, "status_or_report"},
                           {3, "entity_description"}, {4, "overview_or_summary"}, {5, "Overview_or_summary"},
                           {6, "status_or_report"}};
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

TEST(RunSwitches, BranchDiagnosticCarriesCountsAndNoMeetingText) {
  EvidenceEntry a{"E1", {}};
  a.passage.recording_id = 3;
  a.passage.title = "Secret merger talk";
  a.passage.match_kind = FoundBy::direct;
  EvidenceEntry b = a;
  b.key = "E2";
  b.passage.recording_id = 4;
  b.passage.title = std::nullopt;
  b.passage.match_kind = FoundBy::similar;
  const EvidenceEntry* entries[] = {&a, &b};
  const auto line = branch_passages_diagnostic(2, entries);
  EXPECT_EQ(line, "[corvalune] Discover branch 2: 2 passages from 2 recordings (1 lexical, 1 similar)");
  EXPECT_EQ(branch_passages_diagnostic(0, {}),
            "[corvalune] Discover branch 0: 0 passages from 0 recordings (nothing)");
}

}  // namespace
}  // namespace corvalune::discover
