// The statement status and time audit over three recordings of the kit's history that state, supersede,
// confirm and cancel one figure: the 40k ingredient budget (kickoff, 3 March), raised to 52k (budget
// check-in, 10 March) and a wrap-up written into the same store (31 March, the day after clocks moved)
// that cancels 40k from April. Each case scripts the stage replies and checks the decision, the stages
// asked and the audit rows; a superseded value must never come out as the current one. Requests are
// checked against golden prompt files (tests/discover/rebaseline_dialogue.sh rewrites them).

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discover/dialogue_fixture.h"
#include "discover/dialogue_graph/statement_audit.h"
#include "discover/verification/dialogue_stages.h"
#include "discover/run/run_context.h"
#include "support/golden.h"

namespace corvalune::discover::dialogue_graph {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::add_recording;
using testing::DiscoverHistory;
using testing::fixture_passage;
using testing::ScriptedStageModel;

const fs::path kAuditGolden = fs::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "dialogue";

constexpr std::int64_t kWrapUp = 1743377400;    // 2025-03-30 23:30 UTC, 01:30 on the 31st in Central Europe
constexpr std::int64_t kQuestionTime = 1743588000;  // 2025-04-02 10:00 UTC
constexpr std::int32_t kSummerTime = 7200;

// Packet (candidate "40k"): T1-T4 kickoff k1-k4, T5-T7 budget b1-b3, T8-T9 the wrap-up.
const std::vector<std::string> kExchange{"T3", "T4", "T5", "T6", "T7", "T8", "T9"};

std::string check(std::string verdict, std::vector<std::string> ids) {
  return Json{{"verdict", verdict}, {"turn_ids", ids}, {"reason", "one sentence"}}.dump();
}
std::string dated(std::string statements, std::string links, std::string status, std::string period) {
  return R"({"statements":)" + statements + R"(,"links":)" + links + R"(,"status":)" + status +
         R"(,"period":)" + period + "}";
}
std::string period(std::string effect, std::string witnesses, std::string check_object) {
  return R"({"later_effect":")" + effect + R"(","witnesses":)" + witnesses + R"(,"check":)" + check_object + "}";
}
std::string undated(std::string states, std::string links, std::string status) {
  return R"({"status":)" + status + R"(,"states":)" + states + R"(,"links":)" + links + "}";
}

const std::string kCandidateAsserted = R"([{"turn_id":"T3","state":"asserted","valid_time_quote":"for the first quarter"}])";
const std::string kCancelWitness = R"([{"turn_id":"T9","quote":"From April the 40k figure is cancelled"}])";
const std::string kClaims =
    R"({"claims":[{"source":{"turn_id":"T3","quote":"The ingredient budget is 40k"},"valid_time":{"turn_id":"T3","quote":"for the first quarter"}},)"
    R"({"source":{"turn_id":"T5","quote":"the ingredient budget is now 52k instead of 40k"},"valid_time":null},)"
    R"({"source":{"turn_id":"T9","quote":"we plan 45k next month"},"valid_time":{"turn_id":"T9","quote":"next month"}}]})";
const std::string kLinks =
    R"({"relations":[{"from":1,"to":2,"kind":"changes_from","source":{"turn_id":"T5","quote":"now 52k instead of 40k"},"effective_time":null},)"
    R"({"from":2,"to":3,"kind":"proposes","source":{"turn_id":"T9","quote":"we plan 45k next month"},"effective_time":{"turn_id":"T9","quote":"next month"}}]})";

const StateContract kCurrentFact{"factual", "", "current", "this month", "fact"};
const StateContract kMarchFact{"factual", "", "historical", "March 2025", "fact"};
const StateContract kAgreed{"agreed", "agreed", "unspecified", "", "unspecified"};
const StateContract kAgreedNow{"agreed", "agreed", "current", "this month", "fact"};
const StateContract kCancelled{"cancelled", "cancelled", "unspecified", "", "recording"};

struct AuditCase {
  std::string name;
  StateContract contract;
  std::vector<std::pair<std::string, std::string>> replies;  // label, text (each answers once)
  SpanDecision decision;
  std::vector<std::string> labels;
  std::vector<std::string> row_decisions;  // "decision" of each row written
  std::uint32_t passes_used = 0;
  bool golden = false;
};

std::vector<AuditCase> audit_cases() {
  const std::string support_t3 = check("support", {"T3"});
  return {
      // Contracts that ask for nothing beyond the fact, or are not resolved: no model call, no row.
      {"any_state_unspecified_time", {"any", "", "unspecified", "", "unspecified"}, {}, SpanDecision::keep, {}, {}},
      {"any_state_undated_fact", {"any", "", "unspecified", "", "fact"}, {}, SpanDecision::keep, {}, {}},
      {"unresolved_scope", {"agreed", "approve", "current", "", "unresolved"}, {}, SpanDecision::unknown, {}, {}},
      {"unresolved_state", {"unresolved", "", "current", "", "fact"}, {}, SpanDecision::unknown, {}, {}},
      // Superseded: 40k asked for as this month's figure; the wrap-up cancels it from April.
      {"superseded_refuted",
       kCurrentFact,
       {{"verify-dialogue-timeline", kClaims},
        {"verify-dialogue-timeline-links", kLinks},
        {"verify-dialogue-status",
         dated(kCandidateAsserted, "[]", support_t3,
               period("later_change", kCancelWitness, check("refute", {"T3", "T9"})))}},
       SpanDecision::reject,
       {"verify-dialogue-timeline", "verify-dialogue-timeline-links", "verify-dialogue-status"},
       {"Reject"},
       0,
       true},
      // A reply that calls the superseded figure current despite a same-period correction stays unresolved.
      {"superseded_claimed_current",
       kCurrentFact,
       {{"verify-dialogue-timeline", kClaims},
        {"verify-dialogue-status",
         dated(kCandidateAsserted, "[]", support_t3,
               period("same_period_correction", kCancelWitness, check("support", {"T3"})))}},
       SpanDecision::unknown,
       {"verify-dialogue-timeline", "verify-dialogue-timeline-links", "verify-dialogue-status"},
       {"Invalid"}},
      // Support for the period that cites no turn holding the candidate, with no bridge: unusable twice.
      {"period_support_from_context_only",
       kCurrentFact,
       {{"verify-dialogue-status", dated(kCandidateAsserted, "[]", support_t3,
                                         period("no_change", "[]", check("support", {"T6"})))},
        {"verify-dialogue-status", dated(kCandidateAsserted, "[]", support_t3,
                                         period("no_change", "[]", check("support", {"T6"})))}},
       SpanDecision::unknown,
       {"verify-dialogue-timeline", "verify-dialogue-status", "verify-dialogue-status"},
       {"Invalid", "Invalid"}},
      // The same figure asked for March: the April cancellation is a later change, so it held then.
      {"historical_period_kept",
       kMarchFact,
       {{"verify-dialogue-status",
         dated(kCandidateAsserted, "[]", support_t3,
               period("later_change", kCancelWitness, check("support", {"T3"})))}},
       SpanDecision::keep,
       {"verify-dialogue-timeline", "verify-dialogue-status"},
       {"Keep"}},
      // A later change with no witness words is unusable.
      {"later_change_without_witness",
       kMarchFact,
       {{"verify-dialogue-status", dated(kCandidateAsserted, "[]", support_t3,
                                         period("later_change", "[]", check("support", {"T3"})))},
        {"verify-dialogue-status", dated(kCandidateAsserted, "[]", support_t3,
                                         period("later_change", "[]", check("support", {"T3"})))}},
       SpanDecision::unknown,
       {"verify-dialogue-timeline", "verify-dialogue-status", "verify-dialogue-status"},
       {"Invalid", "Invalid"}},
      // Confirmed: stated at T3 and agreed at T4 on the same terms.
      {"confirmed_same_terms",
       kAgreed,
       {{"verify-dialogue-status-undated",
         undated(R"({"T3":"asserted","T4":"accepted"})",
                 R"([{"from_turn_id":"T3","to_turn_id":"T4","kind":"same_terms"}])", check("support", {"T3", "T4"}))}},
       SpanDecision::keep,
       {"verify-dialogue-status-undated"},
       {"Keep"},
       0,
       true},
      // Only proposed, no confirmation link: the support does not establish agreement.
      {"proposed_not_agreed",
       kAgreed,
       {{"verify-dialogue-status-undated", undated(R"({"T3":"proposed"})", "[]", support_t3)}},
       SpanDecision::unknown,
       {"verify-dialogue-status-undated"},
       {"Invalid"}},
      // Cancelled in the wrap-up: asked for as agreed it is refuted, asked for as cancelled it is kept.
      {"cancelled_refutes_agreement",
       kAgreed,
       {{"verify-dialogue-status-undated",
         undated(R"({"T3":"accepted","T9":"cancelled"})",
                 R"([{"from_turn_id":"T3","to_turn_id":"T9","kind":"same_terms"}])", check("refute", {"T9"}))}},
       SpanDecision::reject,
       {"verify-dialogue-status-undated"},
       {"Reject"}},
      {"cancelled_kept",
       kCancelled,
       {{"verify-dialogue-status-undated",
         undated(R"({"T3":"asserted","T9":"cancelled"})",
                 R"([{"from_turn_id":"T3","to_turn_id":"T9","kind":"same_terms"}])", check("support", {"T3", "T9"}))}},
       SpanDecision::keep,
       {"verify-dialogue-status-undated"},
       {"Keep"}},
      // A confirms link whose quote is not in its turn is dropped; the retry repairs the reference.
      {"dropped_confirmation_retried",
       kAgreedNow,
       {{"verify-dialogue-status",
         dated(R"([{"turn_id":"T3","state":"proposed","valid_time_quote":""},{"turn_id":"T4","state":"accepted","valid_time_quote":""}])",
               R"([{"from":1,"to":2,"kind":"confirms","turn_id":"T4","quote":"we all said yes"}])",
               check("support", {"T3", "T4"}), period("no_change", "[]", check("support", {"T3"})))},
        {"verify-dialogue-status",
         dated(R"([{"turn_id":"T3","state":"proposed","valid_time_quote":""},{"turn_id":"T4","state":"accepted","valid_time_quote":""}])",
               R"([{"from":1,"to":2,"kind":"confirms","turn_id":"T4","quote":"Agreed"}])",
               check("support", {"T3", "T4"}), period("no_change", "[]", check("support", {"T3"})))}},
       SpanDecision::keep,
       {"verify-dialogue-timeline", "verify-dialogue-status", "verify-dialogue-status"},
       {"Invalid", "Keep"}},
      // Unreadable twice: an extra top-level field, then prose.
      {"unreadable_twice",
       kCurrentFact,
       {{"verify-dialogue-status",
         dated(kCandidateAsserted, "[]", support_t3, period("no_change", "[]", support_t3)).insert(1, R"("note":1,)")},
        {"verify-dialogue-status", "I cannot tell."}},
       SpanDecision::unknown,
       {"verify-dialogue-timeline", "verify-dialogue-status", "verify-dialogue-status"},
       {"Invalid", "Invalid"}},
      // A statement on a turn outside the exchange cannot be quoted.
      {"statement_outside_exchange",
       kAgreed,
       {{"verify-dialogue-status-undated", undated(R"({"T1":"accepted","T3":"accepted"})", "[]", support_t3)},
        {"verify-dialogue-status-undated", undated(R"({"T3":"accepted"})", "[]", support_t3)}},
       SpanDecision::keep,
       {"verify-dialogue-status-undated", "verify-dialogue-status-undated"},
       {"Invalid", "Keep"}},
      // The run has used 34 calls: no timeline stages, the annotations still reach the status stage.
      {"timeline_budget_spent",
       kCurrentFact,
       {{"verify-dialogue-status",
         dated(kCandidateAsserted, "[]", check("refute", {"T9"}), period("later_change", kCancelWitness, check("refute", {"T9"})))}},
       SpanDecision::reject,
       {"verify-dialogue-status"},
       {"Reject"},
       34,
       true},
  };
}

std::string describe_requests(const std::vector<ScriptedStageModel::Request>& requests) {
  std::string out;
  for (const auto& r : requests) {
    out += "=== " + r.label + " (max_tokens " + std::to_string(r.request.max_tokens) + ", temperature " +
           std::to_string(r.request.temperature).substr(0, 3) + ")\n--- schema\n" +
           (r.request.output_schema ? r.request.output_schema->dump() : std::string("none")) + "\n--- system\n" +
           r.request.system + "\n--- user\n" + r.request.user + "\n";
  }
  return out;
}

struct AuditFixture {
  explicit AuditFixture(std::uint32_t passes_used = 0) {
    testing::attach(run, model);
    run.now = kQuestionTime;
    run.utc_offset_seconds = kSummerTime;
    run.model_passes = passes_used;
    const std::vector<SourcePassage> passages{
        fixture_passage(history, "kickoff", "E1"), fixture_passage(history, "budget", "E2"),
        add_recording(history, "Budget wrap-up", kWrapUp,
                      {{"w1", "Tomás", 0, 4000, "Looking back, the 40k budget held until March 10."},
                       {"w2", "Priya", 4000, 9000, "From April the 40k figure is cancelled; we plan 45k next month."}},
                      "E3")};
    packet = *build_turn_packet(passages, "40k");
    exchange.exchange_turn_ids = kExchange;
    exchange.value_turn_ids = {"T3"};
    exchange.kind = "statement";
    exchange.candidate = "40k";
    exchange.session_id = packet.turns[2].session_id;
    exchange.text = "value: 40k";
  }
  SpanDecision audit(const StateContract& contract, std::optional<std::int64_t> branch = 1) {
    RunDialogue dialogue(run);
    return audit_statement_status(dialogue, packet, exchange, contract, branch);
  }
  std::vector<std::pair<Json, std::optional<std::int64_t>>> rows() {
    auto db = history.store().connection().value();
    auto select = db->prepare(
                        "SELECT audit_json, branch_index FROM research_statement_audits WHERE run_id = ?1 ORDER BY id")
                      .value();
    (void)select.bind_all(run.run_id);
    std::vector<std::pair<Json, std::optional<std::int64_t>>> out;
    while (select.step().value()) out.emplace_back(Json::parse(select.column_text(0)), select.column_optional_int64(1));
    return out;
  }

  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
  TurnPacket packet;
  SupportingExchange exchange;
};

TEST(StatementAudit, FixtureStatementsAcrossThreeRecordings) {
  for (const auto& c : audit_cases()) {
    SCOPED_TRACE(c.name);
    AuditFixture f(c.passes_used);
    ASSERT_EQ(f.packet.turns.size(), 9u);
    ASSERT_EQ(f.packet.turns[8].stable_id, "w2");
    for (const auto& [label, text] : c.replies) f.model->reply(label, text, 1);
    EXPECT_EQ(f.audit(c.contract), c.decision);
    EXPECT_EQ(f.model->labels(), c.labels);
    std::vector<std::string> decisions;
    for (const auto& [row, branch] : f.rows()) {
      decisions.push_back(row["decision"].get<std::string>());
      EXPECT_EQ(branch, 1);
    }
    EXPECT_EQ(decisions, c.row_decisions);
    if (c.golden)
      testing::expect_golden(kAuditGolden / ("audit_" + c.name + ".txt"), describe_requests(f.model->requests()),
                             "tests/discover/rebaseline_dialogue.sh rewrites it");
  }
}

TEST(StatementAudit, RowRecordsWhatTheAttemptSaw) {
  AuditFixture f;
  const auto cases = audit_cases();
  for (const auto& [label, text] : cases[4].replies) f.model->reply(label, text, 1);
  EXPECT_EQ(f.audit(kCurrentFact, std::nullopt), SpanDecision::reject);
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  const Json& row = rows[0].first;
  EXPECT_FALSE(rows[0].second);  // no branch index: NULL
  EXPECT_EQ(row["state_decision"], "Keep");
  EXPECT_EQ(row["period_decision"], "Reject");
  EXPECT_EQ(row["contract"].dump(),
            R"({"requested_state":"factual","requested_time":"current","state_span":"","time_scope":"fact","time_span":"this month"})");
  EXPECT_EQ(row["packet"]["source_turn_ids"], Json(kExchange));
  EXPECT_EQ(row["graph"]["turns"].size(), kExchange.size());
  EXPECT_EQ(row["graph"]["recording_title"], "Spring menu kickoff");
  EXPECT_EQ(row["selection"]["statements"][0]["value_quote"], "40k");
  EXPECT_EQ(row["checked_statement_times"].dump(), R"([{"quote":"for the first quarter","statement":1,"turn_id":"T3"}])");
  EXPECT_EQ(row["checks"]["checks"][0]["spans"][0]["turn_id"], "T3");
  EXPECT_TRUE(row["checks"]["answer_basis"].is_null());
  // The timeline: three claims, the links stage's two relations, all checked.
  EXPECT_EQ(row["temporal_selection"]["claims"].size(), 3u);
  EXPECT_EQ(row["temporal_selection"]["relations"].size(), 2u);
  const Json& history = row["temporal_history"];
  EXPECT_EQ(history["bounded_selection"], true);
  EXPECT_EQ(history["claims"][2]["applicable_period"].dump(), R"({"end":"2025-05-01","start":"2025-04-01"})");
  EXPECT_EQ(history["relations"][0]["source_valid"], true);
  // The calendar annotations: this month at the question's local date, and the wrap-up's own date at the
  // run's offset (31 March, though 30 March at UTC).
  const Json& annotations = row["period_audit"];
  EXPECT_EQ(annotations["requested_period"].dump(), R"({"end":"2025-05-01","start":"2025-04-01"})");
  const Json& wrap_up = annotations["turns"][6];
  EXPECT_EQ(wrap_up["turn_id"], "T9");
  EXPECT_EQ(wrap_up["recording_local_date"], "2025-03-31");
  EXPECT_EQ(wrap_up["calendar_mentions"]["items"].dump(),
            R"([{"overlaps_requested_period":true,"period":{"end":"2025-05-01","start":"2025-04-01"},"quote":"next month"}])");
  EXPECT_EQ(annotations["turns"][0]["calendar_mentions"]["items"].size(), 0u);
  // The status packet names the wrap-up's UTC date beside its speech time.
  const std::string user = f.model->requests().back().request.user;
  EXPECT_NE(user.find(R"("recorded_date_utc":"2025-03-30")"), std::string::npos);
  EXPECT_NE(user.find("Question local date: 2025-04-02 +02:00\n"), std::string::npos);
}

TEST(StatementAudit, ManyMentionsAreCutAtSixteen) {
  AuditFixture f;
  std::string text;
  for (int day = 1; day <= 17; ++day) text += "2025-04-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " ";
  f.packet.turns[8].text = text;
  const Json annotations = calendar_annotations(f.packet, f.exchange, kCurrentFact, kQuestionTime, kSummerTime);
  EXPECT_EQ(annotations["turns"][6]["calendar_mentions"]["items"].size(), 16u);
  EXPECT_EQ(annotations["turns"][6]["calendar_mentions"]["truncated"], true);
  // Time words that do not read: no requested period, and no mention says whether it overlaps.
  const Json unread = calendar_annotations(f.packet, f.exchange, {"factual", "", "current", "lately", "fact"},
                                           kQuestionTime, kSummerTime);
  EXPECT_TRUE(unread["requested_period"].is_null());
  EXPECT_TRUE(unread["turns"][6]["calendar_mentions"]["items"][0]["overlaps_requested_period"].is_null());
}

TEST(StatementAudit, AFailedRowEndsTheAudit) {
  AuditFixture f;
  f.model->reply("verify-dialogue-status-undated", undated(R"({"T3":"proposed"})", "[]", check("support", {"T3"})));
  // A session the store does not know breaks the row's foreign key: unknown after one attempt.
  f.exchange.session_id = 999'999;
  EXPECT_EQ(f.audit(kAgreed), SpanDecision::unknown);
  EXPECT_EQ(f.model->labels().size(), 1u);
  EXPECT_TRUE(f.rows().empty());
}

}  // namespace
}  // namespace corvalune::discover::dialogue_graph
