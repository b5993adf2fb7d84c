// Memory enrichment's facts pass over the kit's history and a real memory ledger, with the scripted model
// behind the language model bridge: facts checked against the window and learned (and then found by
// Discover's remembered-source evidence), the overlapping windows and their records, the reply reading,
// retries and the give-up rule, and a transcript edited while the model works.

#include "memory_enrichment/facts.h"

#include <map>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discover/dialogue_fixture.h"
#include "discover/retrieval/remembered_sources.h"
#include "discover/run/run_context.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/outcome.h"
#include "language_model/texts.h"
#include "memory_enrichment/enrich.h"
#include "support/scripted_model.h"
#include "support/store_fixture.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using Reply = ScriptedModel::Reply;
using memory_enrichment::EnrichmentCounts;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Turn ids are positions within one window, not row numbers: T1 is the window's first row, so row
// 7 is T8 in window 0-8 and T1 in window 7-15.
json field(std::string text, std::vector<std::string> ids) {
  return json{{"text", std::move(text)}, {"turn_ids", std::move(ids)}};
}

// "52k" from the budget check-in: stated in T1, accepted in T3.
json budget_fact() {
  // The null unit and the empty timeframe are two ways of leaving a field unstated; the
  // reply-reading test depends on both being here.
  return json{{"candidate", "52k"},
              {"subject", field("the ingredient budget", {"T1"})},
              {"property", field("ingredient budget", {"T1"})},
              {"value", field("52k", {"T1"})},
              {"unit", nullptr},
              {"status", field("52k it is.", {"T3"})},
              {"timeframe", ""}};
}

json facts(std::vector<json> list) {
  return json{{"facts", std::move(list)}};
}

// GoogleTest builds a new fixture for each test, so history, bridge and scripts start fresh every
// time. The blocks inside one test share them, and stay apart only because each records its own
// session and the request ids carry that session's id.
class MemoryEnrichment : public ::testing::Test {
 protected:
  MemoryEnrichment() {
    // The bridge has to exist before the scripted model, which is built on it. The ready status is
    // then stored by hand, with `available` set, so that requests can go out without a real model
    // behind the bridge.
    bridge_ = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
    model_ = std::make_unique<ScriptedModel>(bridge_);
    auto ready = language_model::LanguageModelStatus::built_in("ready");
    ready.available = true;
    bridge_->store_status(ready);
  }
  ~MemoryEnrichment() override {
    // The model goes before the bridge is stopped, since it was built on that bridge. Leaving both
    // to the member destructors would give no place for the stop between them.
    model_.reset();
    bridge_->stop();
  }

  // Runs the facts pass alone, so a test using it needs no script for speech acts. The tests of
  // both passes call enrich_recording instead.
  Result<EnrichmentCounts> extract(std::int64_t recording) {
    const language_model::ModelClient client{bridge_, language_model::kConsumerMemoryEnrichment, true};
    return memory_enrichment::extract_facts(history_.store(), client, recording);
  }
  // Answers the requests of one window of the recording (every attempt unless `times`).
  void answer(std::int64_t recording, int window, std::string text, std::optional<int> times = std::nullopt) {
    // A request id is "memory-enrichment-", then recording, window and attempt joined by dashes,
    // and the stage matches its front. Ending at the dash after the window covers every attempt,
    // and keeps window 1 from also matching window 10. Where two replies fit, the one added first
    // is used until its `times` runs out, so special cases must be added before the general
    // answer.
    model_->add(Reply{.stage = "memory-enrichment-" + std::to_string(recording) + "-" + std::to_string(window) + "-",
                      .text = std::move(text),
                      .times = times});
  }
  // With `retryable` false the window is asked twice, then recorded as failed, and the pass may go
  // on. With it true the pass ends on the first error and records nothing for the window. No
  // `times` is given, so each attempt meets the same error.
  void fail_window(std::int64_t recording, int window, std::string error, bool retryable = false) {
    model_->add(Reply{.stage = "memory-enrichment-" + std::to_string(recording) + "-" + std::to_string(window) + "-",
                      .error = std::move(error),
                      .retryable = retryable});
  }
  // Gives one string per recorded window, in window order: index, rows, outcome, attempts, facts,
  // detail. "1 7-15 failed 2 0 model: the model crashed" is window 1 over rows 7 to 15, failed
  // after two attempts with no facts. An empty detail leaves a trailing space, which the expected
  // strings must keep.
  std::vector<std::string> windows(std::int64_t recording) {
    std::vector<std::string> out;
    auto db = history_.store().connection().value();
    auto rows = db->prepare(
                      "SELECT window_index||' '||first_row||'-'||last_row||' '||outcome||' '||attempts||' '||"
                      "facts||' '||detail FROM memory_enrichment_windows WHERE pass='facts' AND session_id=?1 "
                      "ORDER BY window_index")
                    .value();
    (void)rows.bind(1, recording);
    while (rows.step().value_or(false)) out.push_back(rows.column_text(0));
    return out;
  }
  // Counts distinct claims because one claim may rest on several source rows: the budget fact
  // cites both T1 and T3.
  std::int64_t claims_of(std::int64_t recording) {
    return query_int(history_.store(), "SELECT count(DISTINCT claim_id) FROM memory_sources WHERE session_id=" +
                                           std::to_string(recording));
  }
  // A finished recording of `count` rows "Row i is here." with `lines` put in at their positions.
  std::int64_t numbered_recording(int count, const std::map<int, std::string>& lines = {}) {
    // Row i gets stable id "r<i>", Dana on even rows and Sam on odd ones, and starts 1000 after
    // the row before. A line placed at `count` or beyond is never used. Windows hold up to nine
    // rows and start every seven, so `count` decides how many there are: 7 rows make one, 16 make
    // three, 28 make four.
    std::vector<ExtraRow> rows;
    for (int i = 0; i < count; ++i) {
      const auto line = lines.find(i);
      rows.push_back(ExtraRow{"r" + std::to_string(i), i % 2 ? "Sam" : "Dana", i * 1000, i * 1000 + 900,
                              line == lines.end() ? "Row " + std::to_string(i) + " is here." : line->second});
    }
    return add_recording(history_, "Van hire", 1742000000, rows).session_id;
  }

  // Declared first so that it is destroyed last, after the model and the bridge.
  DiscoverHistory history_;
  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
  std::unique_ptr<ScriptedModel> model_;
};

TEST_F(MemoryEnrichment, LearnedFactsAreFoundByDiscoversRememberedSources) {
  const auto budget = history_.recording("budget").id;
  json invented = budget_fact();
  invented["candidate"] = "70k";  // in no turn: skipped
  // The prose around the JSON is deliberate: the reader has to find the object inside a chatty
  // reply.
  answer(budget, 0, "Here you go: " + facts({budget_fact(), invented}).dump() + " Done.");

  auto counts = extract(budget);
  ASSERT_TRUE(counts) << counts.error();
  // Counts left out of the braces are expected to be zero, so this also says that nothing failed,
  // was capped or was skipped. The reply held two facts and one was learned: an unsupported fact
  // is dropped without spoiling its window or causing a retry.
  EXPECT_EQ(*counts, (EnrichmentCounts{.facts_learned = 1, .windows_complete = 1, .model_requests = 1}));
  EXPECT_THAT(windows(budget), ElementsAre("0 0-2 complete 1 1 "));
  EXPECT_EQ(claims_of(budget), 1);
  EXPECT_THAT(*query_text(history_.store(), "SELECT payload FROM memory_claims"),
              HasSubstr(memory_enrichment::facts_protocol()));

  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The two zeros are window 0 and attempt 0; a retry would end in "-0-1".
  EXPECT_EQ(requests[0].id, "memory-enrichment-" + std::to_string(budget) + "-0-0");
  EXPECT_EQ(requests[0].consumer, "memory-enrichment");
  EXPECT_EQ(requests[0].priority, "background");
  EXPECT_EQ(requests[0].max_tokens, 4096u);
  EXPECT_EQ(requests[0].system, memory_enrichment::kFactsInstruction);
  // The whole message is compared, so a change to the key names, the turn numbering or the
  // escaping of "Tomás" fails here.
  EXPECT_EQ(requests[0].user,
            R"({"turns":[{"id":"T1","speaker":"Priya","text":"Prices went up, so the ingredient budget is now 52k instead of 40k."},)"
            R"({"id":"T2","speaker":"Tomás","text":"I can live with 52k if we drop the saffron dish."},)"
            R"({"id":"T3","speaker":"Priya","text":"Fine, no saffron. 52k it is."}]})");
  const auto& fact_schema = requests[0].output_schema["properties"]["facts"]["items"];
  EXPECT_EQ(fact_schema["required"][0], "candidate");
  // The nine-fact reply in the overlap test goes one over this limit.
  EXPECT_EQ(requests[0].output_schema["properties"]["facts"]["maxItems"], 8);

  // Discover's branch without an answer is offered the claim's source utterances.
  auto run = history_.new_run("What is the ingredient budget?");
  discover::ResearchBranch branch;
  branch.label = "ingredient budget";
  branch.status = discover::BranchStatus::missing;
  run.branches.push_back(branch);
  // The revisions are read after the extraction, so the snapshot takes in the claim just learned.
  const auto revisions = memory_revisions(history_);
  run.controller.memory_snapshot = discover::MemorySnapshot{revisions.source_revision, revisions.ledger_revision};
  auto keys = discover::remembered_source_evidence(run, 0, {});
  ASSERT_TRUE(keys) << keys.error();
  // Stops the test if E1 is absent, because the lookups below use at(), which throws on a missing
  // entry.
  ASSERT_EQ(*keys, std::vector<std::string>{"E1"});
  EXPECT_EQ(run.controller.remembered_claims.at("E1").candidate, "52k");
  EXPECT_EQ(run.evidence.entries().at(0).passage.recording_id, budget);

  // An unchanged recording is not read again.
  counts = extract(budget);
  ASSERT_TRUE(counts) << counts.error();
  // The earlier window record is enough to skip the window, and the model still has only the one
  // request.
  EXPECT_EQ(*counts, (EnrichmentCounts{.windows_skipped = 1}));
  EXPECT_EQ(model_->requests().size(), 1u);
}

TEST_F(MemoryEnrichment, OverlappingWindowsLeaveSharedRowsToTheNextWindow) {
  // 16 rows: windows 0-8, 7-15 and 14-15. Row 7 is shared by the first two windows.
  const auto van = numbered_recording(16, {{7, "The van costs 300 euros."}, {8, "Fine, 300 euros then."}});
  const json van_fact = {{"candidate", "300 euros"},
                         {"subject", field("the van", {"T1"})},
                         {"property", field("van hire cost", {"T1"})},
                         {"value", field("300 euros", {"T1"})},
                         {"unit", nullptr},
                         {"status", field("Fine, 300 euros then.", {"T2"})},
                         {"timeframe", ""}};
  // In window 0, T8 is row 7, which window 1 sees as T1. A value resting on that row is left to
  // window 1, so window 0 ends complete with no facts and the claim is not learned twice.
  json shared = van_fact;
  shared["value"] = field("300 euros", {"T8"});
  answer(van, 0, facts({shared}).dump());
  answer(van, 1, facts({van_fact}).dump());
  // Nine facts are one more than a window may keep. None of the candidates was said, so the window
  // is recorded as capped with nothing learned, which shows that the cap looks at the size of the
  // reply and not at what survives checking.
  std::vector<json> nine;
  for (int i = 0; i < 9; ++i) {
    json extra = van_fact;
    extra["candidate"] = "not said " + std::to_string(i);
    nine.push_back(extra);
  }
  answer(van, 2, facts(nine).dump());

  auto counts = extract(van);
  ASSERT_TRUE(counts) << counts.error();
  // A capped window is counted apart from the complete ones: windows 0 and 1 are complete, window
  // 2 is capped, and each took one request.
  EXPECT_EQ(*counts, (EnrichmentCounts{
                         .facts_learned = 1, .windows_complete = 2, .windows_capped = 1, .model_requests = 3}));
  EXPECT_THAT(windows(van), ElementsAre("0 0-8 complete 1 0 ", "1 7-15 complete 1 1 ",
                                        "2 14-15 capped 1 0 more facts than one window may keep"));
  EXPECT_EQ(claims_of(van), 1);
  // Windows are asked in order, so the third request is window 14-15, where row 15 is T2.
  EXPECT_THAT(model_->requests()[2].user, HasSubstr(R"("id":"T2","speaker":"Sam","text":"Row 15 is here.")"));
}

TEST_F(MemoryEnrichment, RepliesAreReadStrictlyButForgiveUnstatedFields) {
  const std::string fact = budget_fact().dump();
  json no_candidate = budget_fact();
  no_candidate.erase("candidate");
  json blank_candidate = budget_fact();
  blank_candidate["candidate"] = "  ";
  json extra_key = budget_fact();
  extra_key["why"] = "because";
  json unit_without_turns = budget_fact();
  unit_without_turns["unit"] = json{{"text", "k"}};  // not unstated, and not a field either
  // One malformed fact refuses the whole reply, even next to a good one. A bare array is accepted
  // like the wrapped object, and a repeated fact counts twice because reading does not remove
  // duplicates.
  const struct {
    std::string reply;
    std::optional<std::size_t> facts;  // none: refused with `error`
    std::string error = {};
  } cases[] = {
      {R"({"facts":[]})", 0},
      {"```json\n[" + fact + "]\n```", 1},
      {"  [" + fact + "," + fact + "]  ", 2},
      {"Sure! {\"facts\":[" + fact + "]} Anything else?", 1},
      {"I found nothing.", std::nullopt, "reply: no JSON object in reply"},
      {R"({"items":[]})", std::nullopt, "reply omitted facts"},
      {R"({"facts":{}})", std::nullopt, "reply omitted facts"},
      {facts({no_candidate}).dump(), std::nullopt, std::string(memory_enrichment::kBadFactShape)},
      {facts({blank_candidate}).dump(), std::nullopt, std::string(memory_enrichment::kBadFactShape)},
      {facts({budget_fact(), extra_key}).dump(), std::nullopt, std::string(memory_enrichment::kBadFactShape)},
      {facts({budget_fact(), "52k"}).dump(), std::nullopt, std::string(memory_enrichment::kBadFactShape)},
      {facts({unit_without_turns}).dump(), std::nullopt, std::string(memory_enrichment::kBadFactShape)},
  };
  for (const auto& c : cases) {
    // Names the failing reply in the test output, since all cases share the same assertions.
    SCOPED_TRACE(c.reply);
    auto read = memory_enrichment::read_facts_reply(c.reply);
    if (!c.facts) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), *c.facts);
  }
  // A null unit, a blank timeframe and a missing status read as unstated.
  json sparse = budget_fact();
  // Now all three kinds of unstated field are in one fact: status missing, unit null, timeframe
  // blank. The reader must turn each into an empty text with no turns, so that later steps meet a
  // single form.
  sparse.erase("status");
  const auto read = memory_enrichment::read_facts_reply(facts({sparse}).dump()).value();
  const json unstated = field("", {});
  EXPECT_EQ(read.at(0)["unit"], unstated);
  EXPECT_EQ(read.at(0)["timeframe"], unstated);
  EXPECT_EQ(read.at(0)["status"], unstated);
  // The sizes pin both prompt texts in bytes; an edit that changes their length has to change
  // these numbers too.
  EXPECT_EQ(memory_enrichment::kFactsInstruction.size(), 1806u);
  EXPECT_EQ(memory_enrichment::kRetryNote.size(), 196u);
}

TEST_F(MemoryEnrichment, RetriesAndTheGiveUpRule) {
  {
    // An unusable reply is asked once more with the retry note; two silent model failures in a row end
    // the pass, and a complete window between them starts the count again.
    const auto id = numbered_recording(28);  // four windows
    // This stage names attempt 0 exactly, so only the first request for window 0 gets the unusable
    // reply, whose candidate is a number. The second attempt falls through to the general answer
    // below.
    model_->add(Reply{.stage = "memory-enrichment-" + std::to_string(id) + "-0-0", .text = "[{\"candidate\":1}]"});
    answer(id, 0, R"({"facts":[]})");
    fail_window(id, 1, "the model crashed");
    answer(id, 2, R"({"facts":[]})");
    fail_window(id, 3, "the model crashed");
    auto counts = extract(id);
    ASSERT_TRUE(counts) << counts.error();
    // Seven requests: two for window 0, two for window 1, one for window 2 and two for window 3.
    // The failures are windows 1 and 3 with a complete window between, so the count never reaches
    // two and the pass succeeds.
    EXPECT_EQ(*counts, (EnrichmentCounts{.windows_complete = 2, .windows_failed = 2, .model_requests = 7}));
    EXPECT_THAT(windows(id), ElementsAre("0 0-8 complete 2 0 ", "1 7-15 failed 2 0 model: the model crashed",
                                         "2 14-22 complete 1 0 ", "3 21-27 failed 2 0 model: the model crashed"));
    const auto requests = model_->requests();
    EXPECT_THAT(requests[1].user, EndsWith(std::string(memory_enrichment::kRetryNote)));
    // The retry repeats the first message unchanged and adds the note at the end.
    EXPECT_EQ(requests[1].user, requests[0].user + std::string(memory_enrichment::kRetryNote));
  }
  {
    const auto id = numbered_recording(28);
    // All four windows are set to fail, but windows 0 and 1 already make two in a row, so windows
    // 2 and 3 are never recorded.
    for (int w = 0; w < 4; ++w) fail_window(id, w, std::string(language_model::kNoAnswerInTimeText));
    auto counts = extract(id);
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().text(),
              "memory enrichment model: model: The on-device model did not answer in time.");
    EXPECT_EQ(windows(id).size(), 2u);  // the windows before the end stay recorded
  }
  {
    // A model that cannot be reached ends the pass at once; nothing is recorded for the window.
    const auto id = numbered_recording(7);
    // Seven rows make a single window, so the error cannot come from two failures in a row: the
    // retryable flag alone ends the pass.
    fail_window(id, 0, "The capture service is not running.", true);
    auto counts = extract(id);
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().text(), "memory enrichment model: The capture service is not running.");
    EXPECT_TRUE(windows(id).empty());
  }
}

TEST_F(MemoryEnrichment, WhatIsNotReadOrNotSent) {
  {
    const auto empty = numbered_recording(0);
    // An empty recording is a success with all counts at zero, unlike an unknown one, which is an
    // error.
    EXPECT_EQ(extract(empty).value(), EnrichmentCounts{});
    EXPECT_TRUE(model_->requests().empty());
  }
  {
    const auto open = numbered_recording(3);
    // Clearing the end time makes the recording unfinished, and the pass refuses it.
    execute_sql(history_.store(), "UPDATE sessions SET ended_at=NULL WHERE id=" + std::to_string(open));
    EXPECT_EQ(extract(open).error().text(), memory_enrichment::kNotFinalized);
  }
  {
    // A row without a stable id, or a window too large for the packet, is recorded and never sent.
    const auto id = numbered_recording(16, {{9, std::string(12'100, 'x')}});
    execute_sql(history_.store(), "UPDATE utterances SET stable_id='' WHERE stable_id='r3' AND session_id=" +
                                      std::to_string(id));
    answer(id, 2, R"({"facts":[]})");
    const auto counts = extract(id).value();
    // Both unsent windows count as oversize with no attempts, and share one detail text although
    // their causes differ. Two of them in a row do not trigger the give-up rule, since window 2 is
    // still asked.
    EXPECT_EQ(counts, (EnrichmentCounts{.windows_complete = 1, .windows_oversize = 2, .model_requests = 1}));
    EXPECT_THAT(windows(id), ElementsAre("0 0-8 oversize 0 0 window exceeds the packet budget",
                                         "1 7-15 oversize 0 0 window exceeds the packet budget",
                                         "2 14-15 complete 1 0 "));
  }
  EXPECT_FALSE(extract(987654));
}

TEST_F(MemoryEnrichment, AnEditWhileTheModelWorksLeavesNoStaleRows) {
  const auto budget = history_.recording("budget").id;
  // The edit runs while the request is out, after the window was read and before its reply is
  // handled. It changes T2, which the fact does not cite, so the whole window is being guarded and
  // not just the quoted turns. `times` is 1 so that the second run gets the plain reply below.
  model_->add(Reply{.stage = "memory-enrichment-" + std::to_string(budget) + "-0-",
                    .text = facts({budget_fact()}).dump(),
                    .times = 1,
                    .while_out = [&] {
                      execute_sql(history_.store(),
                                  "UPDATE utterances SET text='I can live with 52k if we drop the lamb dish.' "
                                  "WHERE stable_id='b2' AND session_id=" + std::to_string(budget));
                    }});
  answer(budget, 0, facts({budget_fact()}).dump());

  auto counts = extract(budget);
  // A transcript changed under the pass is not an error: the run succeeds, but its reply is thrown
  // away along with the window record. With no record left, the next run reads the window again.
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->facts_learned, 0u);
  EXPECT_TRUE(windows(budget).empty());
  EXPECT_EQ(claims_of(budget), 0);

  // The next run reads the edited transcript and keeps what it learns.
  counts = extract(budget);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->facts_learned, 1u);
  EXPECT_THAT(windows(budget), ElementsAre("0 0-2 complete 1 1 "));
  EXPECT_EQ(claims_of(budget), 1);
}

TEST_F(MemoryEnrichment, EnrichingRunsBothPassesUnderItsOwnConsumer) {
  base::Slot<store::StoreHandle> store_slot;
  base::Slot<language_model::LanguageModelBridge> bridge_slot;
  // The slot wants a shared pointer, but history_ owns the store, so the deleter does nothing. An
  // ordinary one would destroy the store a second time.
  ASSERT_TRUE(store_slot.set(std::shared_ptr<store::StoreHandle>(&history_.store(), [](store::StoreHandle*) {})));
  ASSERT_TRUE(bridge_slot.set(bridge_));
  const memory_enrichment::Services services{.store = store_slot, .language_model = bridge_slot};
  const auto budget = history_.recording("budget").id;
  answer(budget, 0, facts({budget_fact()}).dump());
  // The speech-acts reply is one object keyed S1 to S30, with every entry set to "none", so that
  // this pass completes without adding any facts.
  json none = json::object();
  for (int i = 1; i <= 30; ++i)
    none["S" + std::to_string(i)] = json{{"starts", ""}, {"act", "none"}, {"responds_to", json::array()},
                                         {"replaces", json::array()}};
  model_->add(Reply{.stage = "memory-acts-", .text = none.dump()});

  auto counts = memory_enrichment::enrich_recording(services, budget);
  ASSERT_TRUE(counts) << counts.error();
  // The counts of both passes are added up: one complete window and one request from each.
  EXPECT_EQ(*counts, (EnrichmentCounts{.facts_learned = 1, .windows_complete = 2, .model_requests = 2}));
  EXPECT_EQ(counts->windows_recorded(), 2u);
  std::vector<std::string> commands;
  // Commands that name no consumer are left out. The rest show one retain before the first request
  // and one release after the last, so the model is held across both passes and not per pass.
  for (const auto& command : model_->commands())
    if (command.contains("consumer"))
      commands.push_back(command.value("command", "") + " " + command.value("consumer", ""));
  EXPECT_THAT(commands, ElementsAre("llm_retain memory-enrichment", "llm_generate memory-enrichment",
                                    "llm_generate memory-enrichment", "llm_release memory-enrichment"));
  for (const auto& request : model_->requests()) EXPECT_EQ(request.priority, "background");
}

TEST_F(MemoryEnrichment, NoModelToAnswerEndsTheSpeechActsPassAtOnce) {
  base::Slot<store::StoreHandle> store_slot;
  base::Slot<language_model::LanguageModelBridge> bridge_slot;
  ASSERT_TRUE(
      store_slot.set(std::shared_ptr<store::StoreHandle>(&history_.store(), [](store::StoreHandle*) {})));
  ASSERT_TRUE(bridge_slot.set(bridge_));
  const memory_enrichment::Services services{.store = store_slot, .language_model = bridge_slot};
  const auto budget = history_.recording("budget").id;
  // The facts pass has to succeed first, or the run would end before it reached speech acts.
  answer(budget, 0, facts({budget_fact()}).dump());
  // A retryable error: the bridge reports no model to answer for now.
  model_->add(Reply{.stage = "memory-acts-", .error = "model loading", .retryable = true});

  auto counts = memory_enrichment::enrich_recording(services, budget);
  ASSERT_FALSE(counts);
  // The prefix shows which pass ended the run. Here the text is "cancelled" and not the scripted
  // "model loading", while the facts pass hands on the model's own message.
  EXPECT_EQ(counts.error().text(), "speech acts model: cancelled");
  std::vector<std::string> acts;
  for (const auto& request : model_->requests())
    if (request.id.starts_with("memory-acts-")) acts.push_back(request.id);
  // A single request means that the window was not retried and no later one was tried.
  EXPECT_EQ(acts.size(), 1u);
  // No row is written for the window, just as the facts pass writes none when the model cannot be
  // reached.
  EXPECT_EQ(query_int(history_.store(), "SELECT count(*) FROM memory_enrichment_windows WHERE pass='acts'"),
            0);
}

}  // namespace
}  // namespace corvalune::testing
