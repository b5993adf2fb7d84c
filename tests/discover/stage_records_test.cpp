// Stage replies read into their typed records: every golden good reply fills its record, absent and null
// members read as none, and a reply the schema refuses gives no record.

#include "discover/run/stage_records.h"

#include <gtest/gtest.h>

#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

// The record type appears in no parameter, so it cannot be deduced and each call has to name it.
// Labels passed in one call are claimed to share that one reply shape.
template <class Record>
void expect_reads(std::initializer_list<std::string> labels) {
  for (const auto& label : labels) {
    // The same label picks the golden reply and tells the reader which stage it belongs to, so the
    // two cannot drift apart. Success is all that is checked here; member values are compared in
    // the next test.
    auto record = read_stage_record<Record>(label, testing::golden_stage_reply(label), {});
    // A failed expectation does not stop the loop, so one run reports every label that does not
    // read. The error is streamed only on failure, so it is never asked of a record that was read.
    EXPECT_TRUE(record) << label << ": " << record.error();
  }
}

// The pairs are written by hand: a label is covered once it is added here. A retry stands beside
// its first attempt, so both must keep a shape the one record can read.
TEST(StageRecords, EveryGoldenReplyFillsItsRecord) {
  expect_reads<ControllerRecord>({"controller"});
  expect_reads<RouteRecord>({"controller-route"});
  expect_reads<TimeframeRecord>({"contract-timeframe", "contract-timeframe-retry"});
  expect_reads<KindAuditRecord>({"contract-kind-audit"});
  expect_reads<SubjectAuditRecord>({"contract-subject-audit", "contract-subject-audit-retry"});
  expect_reads<SpeakerAuditRecord>({"contract-speaker-audit", "contract-speaker-audit-retry"});
  expect_reads<SpeakerReviewRecord>({"contract-speaker-review", "contract-speaker-review-retry"});
  expect_reads<StatusBreadthRecord>({"contract-status-breadth-audit"});
  expect_reads<StatementTimeRecord>({"contract-statement-time"});
  expect_reads<StatementStateRecord>({"contract-statement-state"});
  expect_reads<QualifyPassagesRecord>({"qualify-passages", "qualify-passages-retry",
                                       "qualify-passages-coverage-recovery",
                                       "qualify-passages-coverage-recovery-retry"});
  expect_reads<MapOverviewRecord>({"qualify-map-overview", "qualify-map-overview-retry"});
  expect_reads<ReduceThreadsRecord>({"reduce-threads"});
  expect_reads<AtomizeRecord>({"answer-atomize"});
  expect_reads<AtomVerifyRecord>({"answer-atom-verify"});
  expect_reads<ReconcileStateRecord>({"reconcile-state"});
  expect_reads<RevisionPairRecord>({"verify-revision-pair"});
  expect_reads<EvidenceClaimRecord>({"verify-evidence-claim", "verify-evidence-claim-review"});
  expect_reads<EvidenceClaimMinimalRecord>({"verify-evidence-claim-minimal"});
  // Two different questions, subject identity and contextual referent, share this record, so
  // changing its members affects both pairs of stages.
  expect_reads<IdentityDecisionRecord>({"verify-subject-identity", "verify-subject-identity-retry",
                                        "verify-contextual-referent", "verify-contextual-referent-retry"});
  expect_reads<ContextClaimRecord>({"verify-evidence-context-claim", "verify-evidence-context-claim-review"});
  expect_reads<ClaimAlignmentRecord>(
      {"verify-claim-alignment", "verify-claim-alignment-review", "verify-context-claim-alignment"});
  expect_reads<ScalarSpanRecord>({"select-scalar-source-span"});
  expect_reads<ScalarRoleRecord>({"verify-scalar-fixed-value-role"});
  expect_reads<ScalarQuoteRecord>(
      {"verify-direct-scalar-recovery-select", "prioritize-direct-scalar-candidate"});
  expect_reads<QuestionWitnessRecord>({"verify-dialogue-question-witness"});
  expect_reads<ReplyPropositionRecord>({"verify-dialogue-reply-proposition"});
  expect_reads<QuestionConfirmationRecord>({"verify-dialogue-question-confirmation"});
  expect_reads<SourceEventsRecord>({"verify-dialogue-source-events"});
  expect_reads<QuestionRequestRecord>({"verify-dialogue-question-request"});
  expect_reads<TimelineRecord>({"verify-dialogue-timeline"});
  expect_reads<DatedStatusRecord>({"verify-dialogue-status"});
  expect_reads<FactsRecord>({"verify-dialogue-fact", "verify-dialogue-fact-review"});
  expect_reads<CorrespondenceRecord>({"verify-dialogue-relation"});
  expect_reads<CorrespondenceItemRecord>({"verify-dialogue-question-relation"});
}

TEST(StageRecords, ValuesAbsentMembersAndRefusals) {
  // The reply opens with the word "Here:" before its JSON object and must still read. Members this
  // action leaves unused are sent as empty strings and lists.
  auto controller = read_stage_record<ControllerRecord>(
      "controller",
      R"(Here: {"action":"clarify","branch":"B1","missing":"","query":"","prompt":"Which meeting?","anchors":[],)"
      R"("recordings":[],"choices":[{"recordings":["R1"]},{"recordings":["R2","R3"]}]})",
      {});
  ASSERT_TRUE(controller) << controller.error();
  EXPECT_EQ(controller->action, "clarify");
  EXPECT_EQ(controller->choices.size(), 2u);
  EXPECT_EQ(controller->choices[1].recordings, (std::vector<std::string>{"R2", "R3"}));

  // E1 has no reason member while E2 gives one. The reply's own outer reason, "one kept", must not
  // be taken for E1's.
  auto qualified = read_stage_record<QualifyPassagesRecord>(
      "qualify-passages",
      R"({"reviewed":["E1","E2"],"passages":[{"id":"E1","decision":"KEEP","quote":"52k"},)"
      R"({"id":"E2","decision":"DROP","quote":"","reason":"off topic"}],"reason":"one kept"})",
      {});
  ASSERT_TRUE(qualified) << qualified.error();
  EXPECT_EQ(qualified->passages[0].reason, std::nullopt);
  EXPECT_EQ(qualified->passages[1].reason, "off topic");

  // Here the optional member is present as an explicit null, where the passage above left its
  // member out.
  auto timeline = read_stage_record<TimelineRecord>(
      "verify-dialogue-timeline",
      R"({"claims":[{"source":{"turn_id":"T2","quote":"moves to March 17th"},"valid_time":null}]})", {});
  ASSERT_TRUE(timeline) << timeline.error();
  EXPECT_EQ(timeline->claims[0].valid_time, std::nullopt);
  EXPECT_EQ(timeline->claims[0].source.turn_id, "T2");

  auto span = read_stage_record<ScalarSpanRecord>("select-scalar-source-span",
                                                  R"({"first_word":3,"last_word":5})", {});
  ASSERT_TRUE(span);
  // The two positions differ, so a reader that swapped first and last word would give 5 and 3 and
  // fail.
  EXPECT_EQ(*span, (ScalarSpanRecord{3, 5}));

  // All three members are present and of the right type, so the refusal comes from the length of a
  // list.
  auto refused = read_stage_record<RouteRecord>("controller-route",
                                                R"({"query_terms":[],"anchors":[],"recordings":[]})", {});
  ASSERT_FALSE(refused);
  // The whole message is compared, path and reason, so rewording it breaks this test. It names
  // `query_terms` alone, though the other two lists are empty as well.
  EXPECT_EQ(refused.error().text(), "invalid value at `query_terms`: too few items");
}

}  // namespace
}  // namespace corvalune::discover
