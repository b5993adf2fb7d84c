// The dialogue stages' reply readers, one case table per record family (what reads, what is refused and
// what is kept as written), and the event endpoint walk.

#include <gtest/gtest.h>

#include "discover/dialogue_graph/endpoints.h"
#include "discover/dialogue_graph/replies.h"

namespace corvalune::discover::dialogue_graph {
namespace {

// The six required members without their braces and without a trailing comma, so a case can append
// a seventh member that starts with a comma, or cut one off, before object() closes the text.
constexpr std::string_view kSixFields =
    R"("subject":{"text":"","turn_ids":[]},"property":{"text":"crates","turn_ids":["T1"]},)"
    R"("value":{"text":"forty","turn_ids":["T2"]},"unit":{"text":"","turn_ids":[]},)"
    R"("status":{"text":"","turn_ids":[]},"timeframe":{"text":"","turn_ids":[]})";

std::string object(std::string_view members) {
  return "{" + std::string(members) + "}";
}

// Reads the same six fields in several spellings and compares each result with the plain reading,
// so an equal record proves that the spelling makes no difference.
TEST(DialogueReplies, FactSelection) {
  const auto plain = FactSelection::from_json(object(kSixFields));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->assertion);
  EXPECT_EQ(plain->value, (SelectedField{"forty", {"T2"}}));
  // A null assertion must read the same as a missing one; otherwise a reply that spells out the
  // empty member would count as having a basis.
  EXPECT_EQ(FactSelection::from_json(object(std::string(kSixFields) + R"(,"assertion":null)")).value(),
            *plain);
  // A field or the basis as a two-element array.
  std::string arrays(kSixFields);
  // This text has to match the member in kSixFields character for character, because find supplies
  // the position for the replace below and a miss would make replace throw.
  const std::string_view property = R"({"text":"crates","turn_ids":["T1"]})";
  arrays.replace(arrays.find(property), property.size(), R"(["crates",["T1"]])");
  EXPECT_EQ(FactSelection::from_json(object(arrays)).value(), *plain);
  // In the array form position decides the meaning: the basis word comes first and the list of
  // turn ids second.
  const auto based =
      FactSelection::from_json(object(std::string(kSixFields) + R"(,"assertion":["question_only",["T1"]])"));
  EXPECT_EQ(based.value().assertion, (AssertionBasis{"question_only", {"T1"}}));

  // In order: an unknown member, a repeated one, a missing timeframe, a basis array without its
  // turn list, a turn list given as a string, a number among the turn ids, and an array at the
  // top. The number case adds 1 to the offset for the brace that object() puts in front, and
  // replaces the 6 characters of ["T2"].
  const std::string refused[] = {
      object(std::string(kSixFields) + R"(,"candidate":"forty")"),
      object(std::string(kSixFields) + R"(,"subject":{"text":"","turn_ids":[]})"),
      object(std::string(kSixFields).substr(0, std::string(kSixFields).rfind(",\"timeframe\""))),
      object(std::string(kSixFields) + R"(,"assertion":["question_only"])"),
      R"({"subject":{"text":"","turn_ids":"T1"}})",
      object(std::string(kSixFields)).replace(std::string(kSixFields).find("[\"T2\"]") + 1, 6, "[2]"),
      "[1,2]",
  };
  for (const auto& text : refused) EXPECT_FALSE(FactSelection::from_json(text)) << text;
}

TEST(DialogueReplies, QuestionRoadRecords) {
  // T1 appears twice and T9 is just another id to the reader, yet all five entries survive: it
  // neither removes duplicates nor looks the ids up.
  EXPECT_EQ(QuestionWitness::from_json(
                R"({"question_turn_ids":["T1","T1","T9","T2","T3"],"confirmation_turn_ids":[]})")
                .value()
                .question_turn_ids.size(),
            5u)
      << "the limit of four is the schema's and the check's, not the reader's";
  // Both lists must be present even when there is nothing to put in them, and an empty list is the
  // way to say so. The next line shows that a further member is refused too.
  EXPECT_FALSE(QuestionWitness::from_json(R"({"question_turn_ids":["T1"]})"));
  EXPECT_FALSE(QuestionWitness::from_json(R"({"question_turn_ids":[],"confirmation_turn_ids":[],"why":""})"));

  // An act outside the expected words is kept as written, so judging it is left to the code that
  // uses the record. A missing act or an additional member, as in the two cases below, still
  // refuses the whole reply.
  const auto propositions = ReplyPropositions::from_json(
      R"({"replies":[{"turn_id":"T2","quote":"Yes","proposition":"We agreed.","act":"nodding"}]})");
  EXPECT_EQ(propositions.value().replies[0].act.text(), "nodding");
  EXPECT_FALSE(
      ReplyPropositions::from_json(R"({"replies":[{"turn_id":"T2","quote":"Yes","proposition":"x"}]})"));
  EXPECT_FALSE(ReplyPropositions::from_json(
      R"({"replies":[{"turn_id":"T2","quote":"Yes","proposition":"x","act":"affirmation","confidence":1}]})"));

  // The two texts differ only in the relation member, so the refusal below can only come from its
  // absence.
  EXPECT_TRUE(QuestionConfirmation::from_json(
      R"({"question_turn_id":"T1","reply_turn_id":"T2","question_quote":"forty?","reply_quote":"Yes","relation":"confirms"})"));
  EXPECT_FALSE(QuestionConfirmation::from_json(
      R"({"question_turn_id":"T1","reply_turn_id":"T2","question_quote":"forty?","reply_quote":"Yes"})"));
}

TEST(DialogueReplies, SourceEvents) {
  // The first event leaves out its quote and the second gives one: a missing quote reads as an
  // empty string, while a missing candidate turn or an unknown member refuses the reply.
  const auto read = EventSelection::from_json(
      R"({"events":[{"turn_id":"T3","candidate_turn_id":"T3","state":"proposed"},)"
      R"({"turn_id":"T5","candidate_turn_id":"T3","state":"accepted","quote":"deal"}]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->events[0].quote, "");
  EXPECT_EQ(read->events[1].quote, "deal");
  EXPECT_FALSE(EventSelection::from_json(
      R"({"events":[{"turn_id":"T3","candidate_turn_id":"T3","state":"proposed","confidence":0.9}]})"));
  EXPECT_FALSE(EventSelection::from_json(R"({"events":[{"turn_id":"T3","state":"proposed"}]})"));
}

TEST(DialogueReplies, RelationSelectionAndRequestWitness) {
  // The predicate check carries a verdict that is not a known word and five turn ids. Both have to
  // get through the reader, so the lines below can show what is kept.
  constexpr std::string_view kChecks =
      R"("subject":{"verdict":"support","turn_ids":["T1"],"reason":"r"},)"
      R"("predicate":{"verdict":"perhaps","turn_ids":["T1","T2","T3","T4","T5"],"reason":"r"},)"
      R"("value":{"verdict":"refute","turn_ids":[],"reason":"r"})";
  // The three checks alone make a complete reply; the basis, the request span and the
  // correspondence may be left out.
  const auto reduced = parse_relation_selection(object(kChecks));
  ASSERT_TRUE(reduced) << reduced.error();
  EXPECT_EQ(reduced->answer_basis, std::nullopt);
  EXPECT_EQ(reduced->utterance_request_span, "");
  EXPECT_FALSE(reduced->correspondence);
  // An unknown verdict does not fail the read. The enum stays empty and the word itself is kept
  // beside it, so a caller must test the enum before using it.
  EXPECT_EQ(reduced->predicate.verdict, std::nullopt);
  EXPECT_EQ(reduced->predicate.verdict_word, "perhaps");
  EXPECT_EQ(reduced->value.verdict, CheckVerdict::refute);
  EXPECT_EQ(reduced->predicate.turn_ids.size(), 5u);
  EXPECT_FALSE(
      parse_relation_selection(object(std::string(kChecks) + R"(,"correspondence":null)"))->correspondence);
  const auto full = parse_relation_selection(
      object(std::string(kChecks) +
             R"(,"answer_basis":"report_utterance","utterance_request_span":"what did Priya ask",)"
             R"("correspondence":{"relation":"direct","source_property":"a","requested_property":"b",)"
             R"("population":"c","turn_ids":["T2"]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->answer_basis, AnswerBasis::report_utterance);
  EXPECT_EQ(full->correspondence->relation, CorrespondenceRelation::direct);
  EXPECT_EQ(full->correspondence->turn_ids, std::vector<std::string>{"T2"});

  // The correspondence may be absent or null, but once it is given as an object it has to be
  // complete: relation alone is refused.
  const std::string refused[] = {
      object(
          std::string(kChecks).substr(0, std::string(kChecks).find(",\"predicate\""))),  // no predicate/value
      object(std::string(kChecks) + R"(,"extra":1)"),
      object(std::string(kChecks) + R"(,"correspondence":{"relation":"direct"})"),
      R"({"subject":{"verdict":1,"turn_ids":[],"reason":""}})",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_relation_selection(text)) << text;
  std::string extra_check(kChecks);
  // Puts a fourth member into the first check, the subject's; 13 is the length of the text
  // searched for, closing brace included. Unknown members are thus refused inside a check as well
  // as beside it.
  extra_check.replace(extra_check.find(R"("reason":"r"})"), 13, R"("reason":"r","score":1})");
  EXPECT_FALSE(parse_relation_selection(object(extra_check)));
  EXPECT_FALSE(SelectedCheck::from_json(R"({"verdict":"support","turn_ids":"T1","reason":""})"));

  // Unlike in the relation selection above, the request span is required here, and it is the only
  // member accepted.
  EXPECT_EQ(parse_request_witness(R"({"utterance_request_span":"who asked"})").value().utterance_request_span,
            "who asked");
  EXPECT_FALSE(parse_request_witness(R"({})"));
  EXPECT_FALSE(parse_request_witness(R"({"utterance_request_span":"x","y":""})"));
}

TEST(DialogueReplies, ClaimAlignmentReply) {
  // This reader is more lenient than the others in the file: each field may be missing and then
  // keeps its default, unknown members are skipped whatever they hold, and white space around the
  // object is ignored.
  EXPECT_EQ(ClaimAlignmentReply::deserialize("{}").value(), ClaimAlignmentReply{});
  const auto read = ClaimAlignmentReply::deserialize(
      " {\"decision\":\"support\",\"extra\":{\"nested\":[1,2]},\"score\":3,\"reason\":\"r\"} \n");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->decision, "support");
  EXPECT_EQ(read->reason, "r");
  EXPECT_EQ(read->value_role, "");
  // The leniency ends at two objects in a row, a repeated member, empty or blank text, a decision
  // that is not a string, and a top level that is not an object.
  for (std::string_view refused :
       {R"({"decision":"a"}{"decision":"b"})", R"({"decision":"a","decision":"b"})", "", "  ",
        R"({"decision":1})", R"(["decision"])"})
    EXPECT_FALSE(ClaimAlignmentReply::deserialize(refused)) << refused;
  // 129 arrays inside the outer object make 130 levels. The member is one the reader would
  // otherwise skip, so this shows that nesting depth is checked in skipped values too.
  std::string deep(129, '[');
  deep = R"({"extra":)" + deep + std::string(129, ']') + "}";
  EXPECT_FALSE(ClaimAlignmentReply::deserialize(deep));
}

// Positions resolve to the canonical ids of the caller's turns; one position past the packet, or on a
// turn the caller's list does not hold as it is, empties the whole list and ends the walk there.
TEST(EventEndpoints, AllOrNothing) {
  const SourcePassage p[] = {SourcePassage{"E1",
                                           5,
                                           1741000000,
                                           "Crates",
                                           {{"r1", "system", "Priya", 0, 1000, 0, 2, "Forty crates?"},
                                            {"r2", "system", "Tomás", 1000, 2000, 0, 1, "Yes."},
                                            {"r3", "system", "Priya", 2000, 3000, 0, 1, "Good."}}}};
  const auto packet = *build_turn_packet(p, "forty crates");
  // A copy standing for the caller's own list. The cases below alter copies of it while the packet
  // stays the same, so a failure comes from the disagreement between the two.
  const std::vector<CanonicalTurn> canonical = packet.turns;
  // The two numbers are zero-based positions in the packet, first the event's own turn and then
  // the candidate's. So 2 and 1 in the last event become T3 and T2.
  const UnresolvedEvent events[] = {
      {"asked", "forty", 0, 0}, {"confirmed", "yes", 1, 0}, {"noted", "good", 2, 1}};
  EXPECT_EQ(
      resolve_event_endpoints(packet, canonical, events).value(),
      (std::vector<ResolvedEvent>{
          {"T1", "T1", "asked", "forty"}, {"T2", "T1", "confirmed", "yes"}, {"T3", "T2", "noted", "good"}}));
  // The packet has positions 0 to 2, so 3 is the first invalid one. The events before and after it
  // are valid, which shows that one bad position costs the whole list.
  const UnresolvedEvent past_end[] = {
      {"asked", "forty", 0, 0}, {"confirmed", "yes", 3, 0}, {"noted", "good", 2, 1}};
  EXPECT_FALSE(resolve_event_endpoints(packet, canonical, past_end));
  // The walk is given the packet by address, so the packet must outlive it. The first step
  // resolves, the second meets position 3 and sets failed, and the third stays false although its
  // event could be resolved.
  EndpointWalk walk{&packet, canonical, past_end};
  EXPECT_TRUE(resolved_endpoints_next(walk));
  EXPECT_FALSE(resolved_endpoints_next(walk));
  EXPECT_TRUE(walk.failed);
  EXPECT_FALSE(resolved_endpoints_next(walk)) << "the walk ends at the failed lookup";
  // The id still matches and only the text differs, so finding a turn by its id alone would
  // wrongly let this pass.
  auto changed = canonical;
  changed[1].text = "Yes!";
  EXPECT_FALSE(resolve_event_endpoints(packet, changed, events));
  // T2 is gone from the caller's list, but the packet still has it at position 1, which the second
  // event uses as its turn and the third as its candidate turn.
  const std::vector<CanonicalTurn> without_reply = {canonical[0], canonical[2]};
  EXPECT_FALSE(resolve_event_endpoints(packet, without_reply, events));
  // No events is a success with an empty list, so a caller can tell it apart from a failed
  // resolution, which holds no value.
  EXPECT_EQ(resolve_event_endpoints(packet, canonical, {}).value(), std::vector<ResolvedEvent>{});
  // Position 0 exists in the packet, but with an empty caller's list there is no turn to hand
  // back, hence the null.
  EXPECT_EQ(turn_at_position(packet, {}, 0), nullptr);
}

}  // namespace
}  // namespace corvalune::discover::dialogue_graph
