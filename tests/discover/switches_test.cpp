// The run switches and the branch predicates.

#include "discover/run/switches.h"

#include <utility>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "discover/run/retrieval_arm.h"
#include "discover/run/run_context.h"

namespace corvalune::discover {
namespace {

// A null pointer stands for an unset variable, so the case tables can hold it apart from an empty
// string. The null check comes first, because the text constructor needs a real string.
base::Variable value_of(const char* text) {
  return text ? base::Variable(text) : std::nullopt;
}

// The value is trimmed and case-folded before it is compared as a whole word: "\tFalse\n" becomes
// "false" and gives mode 0, " all " gives mode 2. Whatever matches neither an off word nor "all"
// falls back to mode 1, the same as an unset variable.
TEST(RunSwitches, MapReduceGrammar) {
  struct Case {
    const char* value;
    std::uint8_t mode;
  };
  // The near misses matter most here. "2" gives 1, so the number of a mode is not a way to ask for
  // it; "al" and "disabled" show that neither a prefix nor a related word counts; "\xff" is not
  // valid UTF-8 and still yields the default.
  const Case cases[] = {{nullptr, 1},     {"", 1},    {"   ", 1},      {"0", 0},     {" OFF ", 0},
                        {"\tFalse\n", 0}, {"all", 2}, {"All", 2},      {" all ", 2}, {"2", 1},
                        {"yes", 1},       {"al", 1},  {"disabled", 1}, {"\xff", 1}};
  for (const auto& c : cases) {
    base::Environment environment;
    environment.set("CORVALUNE_DISCOVER_MAP_REDUCE", value_of(c.value));
    EXPECT_EQ(Switches(environment).map_reduce_mode(), c.mode) << (c.value ? c.value : "(unset)");
  }
  // Without an environment the mode equals that of an unset variable.
  EXPECT_EQ(Switches().map_reduce_mode(), 1);
}

// For these two switches "all" is just another value that is not off, so it leaves them on. "00"
// is on as well: the off word is exactly "0", not a number equal to zero.
TEST(RunSwitches, OnOffSwitchesKnowNoAll) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const auto& c :
       {Case{"all", true}, Case{"0", false}, Case{"00", true}, Case{"off", false}, Case{nullptr, true}}) {
    base::Environment environment;
    // The switches are built before the variables are set. The "0" and "off" rows can pass only if
    // the object reads the environment later, at the call, and does not keep the values it saw
    // when built.
    const Switches switches(environment);
    environment.set("CORVALUNE_DISCOVER_BRIEFING_COMPACTION", value_of(c.value));
    EXPECT_EQ(switches.briefing_compaction_enabled(), c.on) << (c.value ? c.value : "(unset)");
    environment.set("CORVALUNE_DISCOVER_BRIEFING_APPEND", value_of(c.value));
    EXPECT_EQ(switches.briefing_append_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(title_or_untitled(), "Untitled");
}

// Each variable reaches its own switch and no other, and a reader sees the environment as it is at each
// call: with one variable off, only its switch is off; set again to a value that is not off, it is on.
TEST(RunSwitches, EachVariableSetsItsOwnSwitchAtEveryRead) {
  using Reader = bool (Switches::*)() const;
  // Each row pairs a variable name with the member function that must read it. A switch without a
  // row is not checked here, and a reader should appear once, since the loop below tells rows
  // apart by their reader.
  const std::pair<const char*, Reader> wiring[] = {
      {"CORVALUNE_DISCOVER_SPEAKER_BINDING", &Switches::speaker_binding_enabled},
      {"CORVALUNE_DISCOVER_RELATION_QUOTE_SUPPORT", &Switches::relation_quote_support_enabled},
      {"CORVALUNE_DISCOVER_PER_RECORDING_VALUES", &Switches::per_recording_values_enabled},
      {"CORVALUNE_DISCOVER_TIMEFRAME_PASS", &Switches::timeframe_pass_enabled},
      {"CORVALUNE_DISCOVER_TIMEFRAME", &Switches::timeframe_enabled},
      {"CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING", &Switches::span_subject_binding_enabled},
      {"CORVALUNE_DISCOVER_SUBJECT_FIXATION", &Switches::subject_fixation_enabled},
      {"CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING", &Switches::unspoken_title_binding_enabled},
      {"CORVALUNE_DISCOVER_SETTLED_RECORDING_SUBJECT", &Switches::settled_recording_subject_enabled},
      {"CORVALUNE_DISCOVER_NAME_ONLY_ROW_BINDING", &Switches::name_only_row_binding_enabled},
      {"CORVALUNE_DISCOVER_LANGUAGE_SINGLE_ANCHOR", &Switches::language_single_anchor_enabled},
      {"CORVALUNE_DISCOVER_PARTIAL_LANGUAGE_REWRITE", &Switches::partial_language_rewrite_enabled},
      {"CORVALUNE_DISCOVER_BRIEFING_SUBSTANCE_RANK", &Switches::briefing_substance_rank_enabled},
      {"CORVALUNE_DISCOVER_ANCHOR_OUTSIDE_QUERY_CAP", &Switches::anchor_outside_query_cap_enabled},
      {"CORVALUNE_DISCOVER_CONTROLLER_ANCHOR_ENDINGS", &Switches::controller_anchor_endings_enabled},
      {"CORVALUNE_DISCOVER_BRIEFING_COMPACTION", &Switches::briefing_compaction_enabled},
      {"CORVALUNE_DISCOVER_BRIEFING_APPEND", &Switches::briefing_append_enabled},
  };
  const Switches defaults;
  for (const auto& [variable, reader] : wiring) {
    SCOPED_TRACE(variable);
    base::Environment environment;
    const Switches switches(environment);
    environment.set(variable, "false");
    // Every reader is called while one variable is "false". The comparison of member pointers
    // expects off for the reader of the outer row alone, so a reader wired to a wrong variable
    // fails twice: it stays on in its own row and goes off in another's.
    for (const auto& [other_variable, other] : wiring) {
      EXPECT_TRUE((defaults.*other)());
      EXPECT_EQ((switches.*other)(), other != reader) << other_variable;
    }
    // The same object is asked again after the change; "no" is not an off word, so the switch must
    // come back on.
    environment.set(variable, "no");
    EXPECT_TRUE((switches.*reader)());
  }
  EXPECT_EQ(parse_retrieval_arm("rrf"), RetrievalArm::rrf);
  EXPECT_EQ(parse_retrieval_arm("RRF"), RetrievalArm::none);  // neither trimmed nor case-folded
}

TEST(RunSwitches, BranchPredicates) {
  RunContext run;
  // The acts below give branches 0, 1 and 2 the same status act, so only the two flags tell them
  // apart: the last flag must be true and the one before it false for such a branch to be a
  // briefing, which leaves branch 1.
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
  // Branches 3 and 4 are briefings by their act alone, even though the run lists only three
  // branches. Branch 6 has the status act but no listed branch whose flags could be read, so it is
  // not one. Branch 7 has neither and gives false instead of failing.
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
  // The copies differ from the first entry in one respect at a time: b only in its key, so it adds
  // nothing to the list; c in its route, so the same title is listed again; d in its recording and
  // missing title.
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
  // The count covers all four passages while the list has three items, because a and b share title
  // and route. The direct route is worded "lexical".
  EXPECT_EQ(branch_passages_diagnostic("ingredient budget", entries),
            "[corvalune] Discover branch \"ingredient budget\": 4 passages from Budget check-in (lexical), "
            "Budget check-in (similar), Untitled (lexical)");
  EXPECT_EQ(branch_passages_diagnostic("budget", {}),
            "[corvalune] Discover branch \"budget\": 0 passages from nothing");
}

// A label or query stays one quoted text on one line whatever it holds; non-ASCII text is kept as it is.
TEST(RunSwitches, DiagnosticTextsAreQuoted) {
  struct Case {
    std::string_view text, quoted;
  };
  // Newline, tab and carriage return get short escapes, other control characters a four-digit one,
  // DEL included. The explicit length 15 is needed because that text holds a NUL, where a plain
  // literal would end: 4 letters and the bell, a blank, 3 letters and the NUL, a blank, 3 letters
  // and DEL.
  const Case cases[] = {
      {"budget", R"("budget")"},
      {"", R"("")"},
      {R"(the "raised" budget)", R"("the \"raised\" budget")"},
      {R"(C:\plan)", R"("C:\\plan")"},
      {"two\nlines\tand\ra tab", R"("two\nlines\tand\ra tab")"},
      {std::string_view("bell\x07 nul\0 del\x7f", 15), R"("bell\u0007 nul\u0000 del\u007f")"},
      {"Tomás' 52k", R"("Tomás' 52k")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_diagnostic_text(c.text), c.quoted) << c.text;
  const std::vector<std::string> queries = {"launch budget", R"(say "yes")"};
  // Each item is quoted by the same rule as a single text, so a quote inside a query cannot end
  // its item early.
  EXPECT_EQ(quoted_diagnostic_list(queries), R"(["launch budget", "say \"yes\""])");
  EXPECT_EQ(quoted_diagnostic_list({}), "[]");
}

}  // namespace
}  // namespace corvalune::discover
