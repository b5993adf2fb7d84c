// The turn packet and what is built on it, as pure functions over small passages: merging, the window
// around the candidate, numbering, visible order and titles; the question test; the canonical dialogue;
// derived fact fields, the rendered supporting exchange and the memory proposal.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "discover/dialogue_graph/dialogue_view.h"
#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"

namespace corvalune::discover::dialogue_graph {
namespace {

// A passage of one recording whose row i runs from i s to i+1 s (or as given) with the texts given.
SourcePassage passage(std::string key, std::int64_t session, std::vector<std::string> texts,
                      std::optional<std::string> title = "Crate order",
                      std::int64_t recorded_at = 1741000000) {
  SourcePassage out{std::move(key), session, recorded_at, std::move(title), {}};
  // Row i gets the id r(i+1), so index 14 is r15. Priya speaks the even indices and Tomás the odd
  // ones. Each row ends at the millisecond the next one starts, so neighbours touch without
  // overlapping unless a test moves their times.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    // The word range is 0 to 4 whatever the text, so it does not follow the real word count of the
    // row.
    out.rows.push_back(SourceRow{"r" + std::to_string(i + 1), "system", i % 2 ? "Tomás" : "Priya", at * 1000,
                                 (at + 1) * 1000, 0, 4, texts[i]});
  }
  return out;
}

// `candidate_rows` holds zero-based indices, one less than the number in the row's stable id. The
// other rows never contain "forty", so a test decides exactly which turns match.
std::vector<std::string> filler(std::size_t n, std::set<std::size_t> candidate_rows) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i)
    texts.push_back(candidate_rows.count(i) ? "We need forty crates."
                                            : "Row " + std::to_string(i) + " talk.");
  return texts;
}

// Pairs the packet's own numbering with the stored row ids, so one comparison checks both which
// rows were kept and in what order they were numbered.
std::vector<std::string> ids(const TurnPacket& packet) {
  std::vector<std::string> out;
  for (const auto& turn : packet.turns) out.push_back(turn.id + "=" + turn.stable_id);
  return out;
}

// Rows of one recording with the same stable id become one turn that remembers every passage it
// came from. They must agree on text and speaker, or no packet is built.
TEST(TurnPacket, MergesRowsOfSeveralPassages) {
  const auto a = passage("E2", 5, {"Forty crates.", "Fine."});
  auto b = passage("E10", 5, {"Forty crates.", "Fine."});
  const SourcePassage both[] = {a, b};
  const auto packet = build_turn_packet(both, "forty");
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->turns.size(), 2u);
  // The keys come in byte order, not in the order the passages were given: "E10" sorts before "E2"
  // because '1' is below '2'.
  EXPECT_EQ(packet->turns[0].evidence_keys, (std::vector<std::string>{"E10", "E2"}));
  EXPECT_TRUE(packet->turns[0].contains_candidate);
  EXPECT_FALSE(packet->turns[1].contains_candidate);

  // Passage `a` still holds the candidate, so the refusal comes from the two texts of r1
  // disagreeing and not from a missing match.
  b.rows[0].text = "Forty-one crates.";
  const SourcePassage disagreeing[] = {a, b};
  EXPECT_FALSE(build_turn_packet(disagreeing, "forty"));
  // Restores the text first, so that the speaker is the one difference left to cause the refusal.
  b = passage("E10", 5, {"Forty crates.", "Fine."});
  b.rows[0].speaker = "Ana";
  const SourcePassage other_speaker[] = {a, b};
  EXPECT_FALSE(build_turn_packet(other_speaker, "forty"));
  // A candidate found in no turn leaves nothing to centre a window on, so there is no packet.
  EXPECT_FALSE(build_turn_packet(std::span<const SourcePassage>(&a, 1), "sixty"));
}

// The window reaches eight turns to each side of a candidate turn. Windows that meet or overlap
// are joined, turns outside them are dropped, and the ids T1, T2 and so on are given to what
// remains.
TEST(TurnPacket, KeepsTheWindowAroundCandidateTurns) {
  {
    // Index 14 is r15, so r7 to r23 stay: 8 + 1 + 8 = 17 turns.
    const SourcePassage one[] = {passage("E1", 5, filler(30, {14}))};
    const auto packet = build_turn_packet(one, "forty crates");
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->turns.size(), 17u);
    EXPECT_EQ(packet->turns.front().stable_id, "r7");
    EXPECT_EQ(packet->turns.back().id, "T17");
    EXPECT_EQ(packet->turns.back().stable_id, "r23");
  }
  {
    // The first window is cut off by the start of the recording and keeps r1 to r9. The second,
    // around r21, keeps r13 to r29, which gives 9 + 17 = 26 turns. T9 and T10 are therefore r9 and
    // r13, and the order still links them across the dropped rows.
    const SourcePassage one[] = {passage("E1", 5, filler(40, {0, 20}))};
    const auto packet = build_turn_packet(one, "forty crates");
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->turns.size(), 26u);
    EXPECT_EQ(packet->turns[8].stable_id, "r9");
    EXPECT_EQ(packet->turns[9].stable_id, "r13");
    EXPECT_TRUE(visibly_precedes(packet->order, "T9", "T10"));
  }
  // 48 kept turns make a packet, 49 none.
  const SourcePassage fits[] = {passage("E1", 5, filler(48, {8, 24, 39}))};
  EXPECT_EQ(build_turn_packet(fits, "forty crates")->turns.size(), 48u);
  // The windows cover indices 0-16, 16-32 and 32-48, which is all 49 rows. In the 48-row case the
  // last window is 31-47. The limit counts turns kept after the windows are joined, not the sum of
  // the window sizes.
  const SourcePassage too_many[] = {passage("E1", 5, filler(49, {8, 24, 40}))};
  EXPECT_FALSE(build_turn_packet(too_many, "forty crates"));
}

// Both recordings use the stable ids r1 and r2, so a row is identified by its session together
// with its id. The earlier call never mentions the candidate, so neither its turns nor its title
// reach the packet.
TEST(TurnPacket, RecordingsStayApartAndTitlesMustAgree) {
  const auto earlier = passage("E1", 3, {"Row a.", "Row b."}, "Earlier call", 1740000000);
  const auto later = passage("E2", 4, {"We need forty crates.", "Fine."}, "Later call", 1741000000);
  const SourcePassage two[] = {later, earlier};
  const auto packet = build_turn_packet(two, "forty crates");
  ASSERT_TRUE(packet);
  EXPECT_EQ(ids(*packet), (std::vector<std::string>{"T1=r1", "T2=r2"}));
  EXPECT_EQ(packet->turns[0].session_id, 4);
  EXPECT_EQ(packet->recording_titles, (std::map<std::int64_t, std::string>{{4, "Later call"}}));
  EXPECT_NE(packet_json(*packet).find(R"("recording_titles":{"4":"Later call"})"), std::string::npos);

  auto spaced = later;
  spaced.key = "E3";
  // One trailing space is enough to make two titles of the same recording disagree, because they
  // are compared without trimming.
  spaced.title = "Later call ";
  const SourcePassage differing[] = {later, spaced};
  EXPECT_FALSE(build_turn_packet(differing, "forty crates"));
  // A title of nothing but spaces counts as no title, so it cannot contradict the real one.
  spaced.title = "  ";
  const SourcePassage blank[] = {later, spaced};
  EXPECT_TRUE(build_turn_packet(blank, "forty crates"));
}

// The order links neighbouring turns where the earlier one has ended by the time the later one
// starts, and an equal time counts as ended. Precedence is then read by following those links from
// turn to turn.
TEST(TurnPacket, VisibleOrderSkipsOverlappingSpeech) {
  auto p = passage("E1", 5, {"We need forty crates.", "Overlapping reply.", "After it.", "Touching."});
  p.rows[1].start_ms = 900;   // starts before row 1 ends
  p.rows[2].start_ms = 2000;  // row 2 ends at 2000
  p.rows[3].start_ms = 3000;  // starts exactly when row 3 ends
  const auto packet = build_turn_packet(std::span<const SourcePassage>(&p, 1), "forty crates");
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->order.size(), 2u);
  EXPECT_EQ(packet->order[0], (TurnRelation{"T2", "T3", "earlier_visible_turn"}));
  EXPECT_EQ(packet->order[1], (TurnRelation{"T3", "T4", "earlier_visible_turn"}));
  // T1 ends at 1000 and T3 starts at 2000, yet T1 does not precede it: the overlap with T2 leaves
  // T1 without a link to follow. T2 reaches T4 through T3.
  EXPECT_FALSE(visibly_precedes(packet->order, "T1", "T3"));
  EXPECT_TRUE(visibly_precedes(packet->order, "T2", "T4"));
  EXPECT_FALSE(visibly_precedes(packet->order, "T4", "T2"));
  // A link with another relation name is ignored, even when its two ids are the ones asked about.
  const TurnRelation other[] = {{"T1", "T2", "later_visible_turn"}};
  EXPECT_FALSE(visibly_precedes(other, "T1", "T2"));
  EXPECT_FALSE(visibly_precedes({}, "T1", "T2"));
}

// The text is compared byte for byte, so a changed key order, a new field or different spacing
// fails here. Stable ids and evidence keys are left out of the turns, and a recording's title is
// keyed by its session number written as a string.
TEST(TurnPacket, CanonicalDialogueShowsTurnsInKeyOrder) {
  auto p = passage("E1", 12, {"Forty crates?", "Yes."});
  // A missing speaker must appear as null and not be dropped or written as an empty string.
  p.rows[1].speaker.reset();
  const auto packet = build_turn_packet(std::span<const SourcePassage>(&p, 1), "forty crates");
  ASSERT_TRUE(packet);
  EXPECT_EQ(
      canonical_dialogue_json(*packet),
      R"({"order":[{"earlier":"T1","later":"T2","relation":"earlier_visible_turn"}],)"
      R"("recording_titles":{"12":"Crate order"},"turns":[)"
      R"({"contains_candidate":true,"end_ms":1000,"id":"T1","recorded_at":1741000000,"source":"system",)"
      R"("speaker":"Priya","start_ms":0,"text":"Forty crates?"},)"
      R"({"contains_candidate":false,"end_ms":2000,"id":"T2","recorded_at":1741000000,"source":"system",)"
      R"("speaker":null,"start_ms":1000,"text":"Yes."}]})");
}

// The result is true when every mention of the candidate lies in a sentence closed by a question
// mark. One mention in a statement, or in text with no closing mark, makes it false.
TEST(TurnPacket, QuestionTest) {
  struct Case {
    std::string text;
    std::string candidate;
    bool asked;
  };
  // The dot inside "3.5" does not end a sentence, while the ideographic full stop does, and the
  // fullwidth question mark counts as a question mark. "Forty? Yes, forty" fails on its second
  // mention.
  const Case cases[] = {
      {"Did we agree on forty?", "forty", true},
      {"We agree on forty. Did we agree on forty?", "forty", false},
      {"Is the price 3.5 now?", "3.5", true},
      {"Do we agree on forty", "forty", false},
      {"Forty? Yes, forty", "forty", false},
      {"Forty?\nOr fifty?", "forty", true},
      {"Is it forty。Maybe", "forty", false},
      {"Is it forty\u3002 Or is it forty\uFF1F", "forty", false},
      {"\u00BFCuarenta cajas\uFF1F", "cuarenta cajas", true},
      {"Forty or. fifty?", "forty or. fifty", false},  // runs across a sentence end
  };
  for (const auto& c : cases) {
    SourcePassage p = passage("E1", 5, {c.text});
    const auto packet = build_turn_packet(std::span<const SourcePassage>(&p, 1), c.candidate);
    ASSERT_TRUE(packet) << c.text;
    EXPECT_EQ(candidate_only_in_questions(packet->turns, c.candidate), c.asked) << c.text;
  }
}

// T1 Priya "We need crates for the launch.", T2 Tomás "How many crates?", T3 Priya "Forty crates by
// Friday.", T4 Tomás "Forty, agreed.", T5 Priya "Good."
TurnPacket crate_packet() {
  // "Forty" is in T3 and T4, and the window around them takes in all five turns, so the ids match
  // the rows one to one.
  const SourcePassage p[] = {passage("E1", 5,
                                     {"We need crates for the launch.", "How many crates?",
                                      "Forty crates by Friday.", "Forty, agreed.", "Good."})};
  return *build_turn_packet(p, "Forty");
}

// The subject deliberately cites no turn and the unit is left empty, while the value cites T3
// although T4 says "Forty" too. Tests copy this fact and change one field at a time.
FactSelection crate_fact() {
  FactSelection fact;
  fact.subject = {"the kitchen", {}};
  fact.property = {"crates for the launch", {"T1", "T2"}};
  fact.value = {"Forty", {"T3"}};
  fact.status = {"agreed", {"T4"}};
  fact.timeframe = {"by Friday", {"T3"}};
  return fact;
}

TEST(FactFields, DerivedFieldsRenderTheExchange) {
  const auto packet = crate_packet();
  auto fields = derive_fact_fields(packet, crate_fact(), "Forty");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->fields[0], (ClaimField{"subject", "", {}})) << "a subject without turns is unstated";
  // The value's source is narrowed to the candidate's words, while the status given as "agreed" is
  // replaced below by the whole text of its turn, "Forty, agreed."
  EXPECT_EQ(fields->fields[2].sources, (std::vector<FieldSource>{{"T3", "Forty"}}));
  EXPECT_EQ(fields->fields[4].text, "Forty, agreed.");
  const auto exchange = render_supporting_exchange(packet, *fields, "Forty");
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->text,
            "subject: unstated\n"
            "property: crates for the launch\n  Source turns: [\"T1\",\"T2\"]\n"
            "value: Forty\n  Source turns: [\"T3\"]\n"
            "unit: unstated\n"
            "status: Forty, agreed.\n  Source turns: [\"T4\"]\n"
            "timeframe: by Friday\n  Source turns: [\"T3\"]\n"
            "Canonical supporting exchange (speaker is attribution, not necessarily the subject):\n"
            "Canonical recording title (identity context only, not an answer witness): Crate order\n"
            "T1 [Priya]: We need crates for the launch.\nT2 [Tomás]: How many crates?\n"
            "T3 [Priya]: Forty crates by Friday.\nT4 [Tomás]: Forty, agreed.\nT5 [Priya]: Good.");
  EXPECT_EQ(exchange->kind.text(), "statement");
  EXPECT_EQ(exchange->value_turn_ids, std::vector<std::string>{"T3"});
  EXPECT_EQ(exchange->exchange_turn_ids.size(), 5u);

  // A subject the host can tie to the candidate's passage by speaker.
  auto by_speaker = crate_fact();
  // Tomás speaks T2 and T4, so a subject that cites nothing but names him gets both turns as
  // sources, quoted whole. "The kitchen" above matches no speaker and stays unstated.
  by_speaker.subject = {"Tomás", {}};
  EXPECT_EQ(derive_fact_fields(packet, by_speaker, "Forty")->fields[0].sources,
            (std::vector<FieldSource>{{"T2", "How many crates?"}, {"T4", "Forty, agreed."}}));
  // The value's turns: only the candidate's own count.
  auto two = crate_fact();
  // T5 is "Good." and lacks the candidate, so it is dropped from the value's turns. When T5 is the
  // sole turn cited, as below, nothing is left and the fact is refused.
  two.value.turn_ids = {"T3", "T5"};
  EXPECT_EQ(
      render_supporting_exchange(packet, *derive_fact_fields(packet, two, "Forty"), "Forty")->value_turn_ids,
      std::vector<std::string>{"T3"});
  auto wrong = crate_fact();
  wrong.value.turn_ids = {"T5"};
  EXPECT_FALSE(derive_fact_fields(packet, wrong, "Forty"));
  // Refusals of the description itself.
  auto unknown = crate_fact();
  unknown.unit = {"crates", {"T9"}};
  EXPECT_FALSE(derive_fact_fields(packet, unknown, "Forty"));
  auto twice = crate_fact();
  twice.property.turn_ids = {"T1", "T1"};
  EXPECT_FALSE(derive_fact_fields(packet, twice, "Forty"));
  auto five = crate_fact();
  // These five turns exist and are distinct, so it is their number that gets the fact refused.
  five.status.turn_ids = {"T1", "T2", "T3", "T4", "T5"};
  EXPECT_FALSE(derive_fact_fields(packet, five, "Forty"));
  auto no_property = crate_fact();
  // Unlike the subject and the unit, which may stay unstated, a fact without a property is
  // refused.
  no_property.property = {"", {}};
  EXPECT_FALSE(derive_fact_fields(packet, no_property, "Forty"));
}

TEST(FactFields, ClassificationLineAndStatusNotice) {
  const auto packet = crate_packet();
  auto fields = *derive_fact_fields(packet, crate_fact(), "Forty");
  // A plain statement adds no classification line, so the text still opens with the subject. A
  // search from the end limited to position 0 is a prefix test.
  fields.assertion = AssertionLabel{"statement", {"T3"}};
  EXPECT_EQ(render_supporting_exchange(packet, fields, "Forty")->text.rfind("subject: unstated", 0), 0u);
  fields.assertion = AssertionLabel{"question_only", {"T2", "T4"}};
  const auto exchange = render_supporting_exchange(packet, fields, "Forty");
  EXPECT_EQ(exchange->kind.text(), "question_only");
  EXPECT_EQ(
      exchange->text.substr(0, exchange->text.find('\n')),
      "Reader speech-act classification: question_only. Source turns: [\"T2\", \"T4\"]. A question_only "
      "source establishes a question being asked, not its premise.");

  const std::vector<FieldSource> short_quotes{{"T1", "a"}, {"T2", "b"}};
  EXPECT_EQ(status_text(short_quotes), "a; b");
  // Joined with "; " these quotes would come to 704 characters. The fixed notice then replaces the
  // whole text; the quotes are not cut short.
  const std::vector<FieldSource> long_quotes{
      {"T1", std::string(300, 'a')}, {"T2", std::string(200, 'b')}, {"T3", std::string(200, 'c')}};
  EXPECT_EQ(status_text(long_quotes), kStatusNotice);
}

TEST(FactFields, ReferenceTurnIsTheSmallestIdInByteOrder) {
  // Twelve turns: the subject cited in T12 and the value in T4; T12 sorts before T4.
  auto texts = filler(12, {3});
  texts[11] = "Priya runs the kitchen.";
  auto tail = passage("E2", 5, texts);
  // Leaves r12 alone in E2 with its original id and times, so it merges with the r12 of E1 instead
  // of adding a thirteenth turn. Index 11 is also the last one the window around index 3 reaches.
  tail.rows.erase(tail.rows.begin(), tail.rows.begin() + 11);
  FactSelection fact;
  fact.subject = {"Priya", {"T12"}};
  fact.property = {"crates", {"T4"}};
  fact.value = {"forty crates", {"T4"}};

  const SourcePassage both[] = {passage("E1", 5, texts), tail};
  const auto packet = *build_turn_packet(both, "forty crates");
  ASSERT_EQ(packet.turns.size(), 12u);
  const auto fields = derive_fact_fields(packet, fact, "forty crates");
  ASSERT_TRUE(fields) << "T12 and T4 share passage E1";
  EXPECT_EQ(render_supporting_exchange(packet, *fields, "forty crates")->exchange_turn_ids.size(), 12u);

  // Without r12 in E1, T4 comes from E1 and T12 from E2. The packet still has the same turns, but
  // the cited ones no longer share a passage, so the fact is refused.
  auto head = passage("E1", 5, texts);
  head.rows.pop_back();
  const SourcePassage apart[] = {head, tail};
  const auto split = *build_turn_packet(apart, "forty crates");
  EXPECT_FALSE(derive_fact_fields(split, fact, "forty crates")) << "no passage holds both T12 and T4";
}

TEST(FactFields, ProposalCarriesTheExchangeTurnsAsSources) {
  const auto packet = crate_packet();
  auto fields = *derive_fact_fields(packet, crate_fact(), "Forty");
  // Each event names its own turn first and then the turn it refers to: T3 proposes and points at
  // itself, and T4 accepts what T3 proposed.
  fields.events = {{"T3", "T3", "proposed", "Forty crates by Friday."}, {"T4", "T3", "accepted", "agreed"}};
  const auto exchange = *render_supporting_exchange(packet, fields, "Forty");
  const memory::Provenance provenance{"dialogue-fact-v5-witnessed-replies:x", "ollama:m", std::nullopt};
  const auto proposal = assemble_fact_proposal(packet.turns, fields, exchange, provenance);
  ASSERT_TRUE(proposal);
  ASSERT_EQ(proposal->sources.size(), 5u);
  EXPECT_EQ(proposal->sources[2].stable_id, "r3");
  EXPECT_EQ(proposal->value, (memory::Field{"Forty", {{2, "Forty"}}}));
  // Turn ids become zero-based positions in the proposal's sources, so T4 and T3 turn into 3 and
  // 2. Reordering the sources would make fields and events point at the wrong rows.
  EXPECT_EQ(proposal->events[1], (memory::SourceEvent{3, 2, "accepted", "agreed"}));
  EXPECT_EQ(proposal->assertion_basis, "statement");
  EXPECT_TRUE(memory::validate_proposal(*proposal)) << memory::validate_proposal(*proposal).error();

  // T9 is not among the exchange's turns and has no position to point at, so the whole proposal is
  // refused and the event is not quietly skipped.
  fields.events.push_back({"T9", "T3", "accepted", "x"});
  EXPECT_FALSE(assemble_fact_proposal(packet.turns, fields, exchange, provenance));
}

}  // namespace
}  // namespace corvalune::discover::dialogue_graph
