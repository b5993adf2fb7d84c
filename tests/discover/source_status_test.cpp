// The statement-status replies as the host reads them and the reference checks they must pass before
// any verdict counts: the undated schema per exchange, strict records, attached source words, the
// checked status record, the status outcome and the link checks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discover/dialogue_graph/source_status.h"

namespace corvalune::discover::dialogue_graph::source_status {
namespace {

using Json = nlohmann::json;

// The candidate flag is set by hand and not worked out from the text, so a test can later change
// the text and leave the flag in place.
PacketTurn status_turn(std::string id, std::string text, bool candidate) {
  PacketTurn turn;
  turn.id = std::move(id);
  turn.text = std::move(text);
  turn.contains_candidate = candidate;
  return turn;
}

// A small packet that the tests vary. T1 and T2 are flagged and contain the candidate "55k", T3
// belongs to the exchange but lacks the candidate, and T4 is in the packet but outside the
// exchange.
struct StatusFixture {
  std::vector<PacketTurn> turns{
      status_turn("T1", "I propose 55k for next quarter.", true),
      status_turn("T2", "Fine, 55k is agreed.", true),
      status_turn("T3", "Let us meet on Friday.", false),
      status_turn("T4", "Unrelated turn.", false),
  };
  SupportingExchange exchange{"", {"T1", "T2", "T3"}, {"T1"}, "statement", "55k", 1};

  // Reads a reply that is expected to be valid. A refusal marks the test as failed and yields an
  // empty selection instead of stopping.
  StatusSelection read(std::string_view text) {
    auto value = StatusSelection::from_value(Json::parse(text));
    EXPECT_TRUE(value) << value.error();
    return value.value_or(StatusSelection{});
  }
};

TEST(SourceStatus, RecordsReadStrictly) {
  StatusFixture f;
  // The statement gives its state as `terms_state` and leaves out `value_quote`, and the link has
  // no quote. All of this is accepted: the state is filled from either name, and the missing
  // quotes read as empty text.
  const auto selection = f.read(
      R"({"status":{"verdict":"support","turn_ids":["T1"],"reason":"r"},)"
      R"("statements":[{"turn_id":"T1","terms_state":"proposed","valid_time_quote":""}],)"
      R"("links":[{"from":0,"to":1,"kind":"confirms","turn_id":"T2"}],"period":null})");
  // An explicit null counts as no period.
  EXPECT_FALSE(selection.period);
  EXPECT_EQ(selection.statements[0].state.text(), "proposed");
  EXPECT_EQ(selection.statements[0].value_quote, "");
  // Zero is read without complaint even though statements are numbered from 1. It is the link
  // check, not the reader, that drops such a link.
  EXPECT_EQ(selection.links[0].from, 0u);
  EXPECT_EQ(selection.links[0].quote, "");
  // The unknown member inside the witness is skipped, unlike unknown members at the top level or
  // in a link, which fail below.
  const auto with_period = f.read(
      R"({"status":{"verdict":"support","turn_ids":[],"reason":""},"statements":[],"links":[],)"
      R"("period":{"check":{"verdict":"support","turn_ids":[],"reason":""},"later_effect":"no_change",)"
      R"("witnesses":[{"turn_id":"T1","quote":"q","extra":true}]}})");
  ASSERT_TRUE(with_period.period);
  EXPECT_EQ(with_period.period->witnesses[0].quote, "q");

  const std::string status = R"("status":{"verdict":"support","turn_ids":[],"reason":""})";
  // One broken rule per text, in order: an unknown top-level member, a statement without
  // `valid_time_quote`, both names for the state at once, a negative index, a fractional index, an
  // unknown member in a link, and a period without witnesses.
  for (const std::string& bad : {
           "{" + status + R"(,"statements":[],"links":[],"note":1})",
           "{" + status + R"(,"statements":[{"turn_id":"T1","state":"proposed"}],"links":[]})",
           "{" + status + R"(,"statements":[{"turn_id":"T1","state":"a","terms_state":"b","valid_time_quote":""}],"links":[]})",
           "{" + status + R"(,"statements":[],"links":[{"from":-1,"to":1,"kind":"confirms","turn_id":"T2"}]})",
           "{" + status + R"(,"statements":[],"links":[{"from":1.5,"to":1,"kind":"confirms","turn_id":"T2"}]})",
           "{" + status + R"(,"statements":[],"links":[{"from":1,"to":2,"kind":"confirms","turn_id":"T2","x":""}]})",
           "{" + status + R"(,"statements":[],"links":[],"period":{"check":{"verdict":"support","turn_ids":[],"reason":""},"later_effect":"no_change"}})",
       })
    EXPECT_FALSE(StatusSelection::from_value(Json::parse(bad))) << bad;

  // This form maps turn IDs to states and links turns by ID. T4 is written first and T9 has no
  // state, to exercise both the ordering and the unresolved case.
  const auto canonical = CanonicalSelection::from_value(Json::parse(
      "{" + status + R"(,"states":{"T4":"accepted","T2":"proposed"},"links":[{"from_turn_id":"T2","to_turn_id":"T4","kind":"same_terms"},{"from_turn_id":"T9","to_turn_id":"T4","kind":"same_terms"}]})"));
  ASSERT_TRUE(canonical) << canonical.error();
  const StatusSelection converted = canonical->converted();
  // Statements come out sorted by turn ID whatever their order in the reply, and that order fixes
  // their numbers: T2 is 1 and T4 is 2.
  EXPECT_EQ(converted.statements[0].turn_id, "T2");
  EXPECT_EQ(converted.statements[1].turn_id, "T4");
  // The link from T2 to T4 becomes 1 to 2, citing the target turn T4. Its quote stays empty, to be
  // filled later by quote_canonical_links.
  EXPECT_EQ(converted.links[0], (StateLink{1, 2, "same_terms", "T4", ""}));
  // T9 matches no statement, so its end becomes 0 and the link is kept instead of failing the
  // whole reply.
  EXPECT_EQ(converted.links[1].from, 0u);
  // A state has to be text, and `states` has to be an object, not an array.
  EXPECT_FALSE(CanonicalSelection::from_value(Json::parse("{" + status + R"(,"states":{"T2":1},"links":[]})")));
  EXPECT_FALSE(CanonicalSelection::from_value(Json::parse("{" + status + R"(,"states":[],"links":[]})")));
}

TEST(SourceStatus, UndatedSchemaFollowsTheExchange) {
  StatusFixture f;
  // T9 is not in the packet, and T3 is listed ahead of T1. The schema must leave T9 out and list
  // the others in packet order.
  f.exchange.exchange_turn_ids = {"T3", "T1", "T9"};
  const Json schema = undated_statements_schema(f.turns, f.exchange);
  EXPECT_EQ(schema["required"], Json::array({"status", "states", "links"}));
  // T3 may be given a state, but only T1, the flagged value turn, must have one.
  EXPECT_EQ(schema["properties"]["states"]["required"], Json::array({"T1"}));
  EXPECT_EQ(schema["properties"]["states"]["maxProperties"], 8);
  EXPECT_EQ(schema["properties"]["links"]["items"]["properties"]["from_turn_id"]["enum"], Json::array({"T1", "T3"}));
  EXPECT_EQ(schema["properties"]["states"]["properties"].size(), 2u);

  // A candidate turn outside the exchange is neither allowed nor required; no turns allow nothing.
  f.exchange.value_turn_ids = {"T2"};
  // T2 is now the only value turn but lies outside this exchange, while T1 is inside it and no
  // longer a value turn. Nothing is left to require.
  EXPECT_TRUE(undated_statements_schema(f.turns, f.exchange)["properties"]["states"]["required"].empty());
  const Json none = undated_statements_schema({}, f.exchange);
  EXPECT_TRUE(none["properties"]["states"]["properties"].empty());
  EXPECT_TRUE(none["properties"]["links"]["items"]["properties"]["to_turn_id"]["enum"].empty());
}

TEST(SourceStatus, ValueQuotesAndTheCheckedStatus) {
  StatusFixture f;
  auto selection = f.read(
      R"({"status":{"verdict":"support","turn_ids":["T1","T2"],"reason":"r"},)"
      R"("statements":[{"turn_id":"T1","state":"proposed","value_quote":"model words","valid_time_quote":"next quarter"},)"
      R"({"turn_id":"T3","state":"accepted","valid_time_quote":"Tuesday"}],"links":[]})");
  // Replaces whatever quote the model sent. T1 is a value turn, so it gets the candidate "55k" in
  // place of "model words"; T3 is not, so it gets its whole text.
  ASSERT_TRUE(attach_value_quotes(f.turns, selection, f.exchange));
  EXPECT_EQ(selection.statements[0].value_quote, "55k");
  EXPECT_EQ(selection.statements[1].value_quote, "Let us meet on Friday.");
  EXPECT_TRUE(statements_support_candidate(f.turns, selection, f.exchange));
  // Dated, a time quote outside its turn is only left out of the statement times; undated it fails.
  ASSERT_TRUE(checked_status(f.turns, selection, true));
  // T3 claims the time "Tuesday", but its turn says Friday. The last argument says whether the
  // question is dated, and it alone decides whether this fails the status.
  EXPECT_FALSE(checked_status(f.turns, selection, false));
  EXPECT_EQ(checked_statement_times(f.turns, selection, f.exchange).dump(),
            R"([{"quote":"next quarter","statement":1,"turn_id":"T1"}])");
  // Each cited turn is quoted in full by the host, so the record holds transcript words and not
  // the model's. The JSON members come out in alphabetical order.
  const auto record = *checked_status(f.turns, selection, true);
  EXPECT_EQ(record.to_json().dump(),
            R"({"factor":"status","reason":"r","spans":[{"quote":"I propose 55k for next quarter.","turn_id":"T1"},)"
            R"({"quote":"Fine, 55k is agreed.","turn_id":"T2"}],"verdict":"support"})");
  // T2 is cited but not an exchange turn here.
  f.exchange.exchange_turn_ids = {"T1", "T3"};
  // The record itself is unchanged. Only the exchange list differs between the two outcomes, so
  // one cited turn outside it is enough to make the result invalid.
  EXPECT_EQ(status_outcome(f.turns, std::span(&record, 1), f.exchange.exchange_turn_ids), Outcome::invalid);
  f.exchange.exchange_turn_ids = {"T1", "T2", "T3"};
  EXPECT_EQ(status_outcome(f.turns, std::span(&record, 1), f.exchange.exchange_turn_ids), Outcome::support);

  // A statement outside the exchange, or a candidate turn without the candidate, cannot be quoted.
  auto outside = f.read(R"({"status":{"verdict":"support","turn_ids":[],"reason":""},"statements":[{"turn_id":"T4","state":"asserted","valid_time_quote":""}],"links":[]})");
  EXPECT_FALSE(attach_value_quotes(f.turns, outside, f.exchange));
  EXPECT_EQ(outside.statements[0].value_quote, "");
  auto missing = f.read(R"({"status":{"verdict":"support","turn_ids":[],"reason":""},"statements":[{"turn_id":"T1","state":"proposed","valid_time_quote":""}],"links":[]})");
  // T1 is still flagged, yet "55k" no longer occurs in its text. The amount in words does not
  // count as the candidate, so no quote can be attached.
  f.turns[0].text = "I propose fifty-five thousand.";
  EXPECT_FALSE(attach_value_quotes(f.turns, missing, f.exchange));
}

TEST(SourceStatus, SupportNeedsTheCandidatesOwnWords) {
  StatusFixture f;
  // Returns false when either step fails. T3 can be quoted, as the test above shows, so its false
  // result under "support" comes from the second step.
  const auto check = [&](std::string verdict, std::vector<std::string> statement_turns) {
    StatusSelection selection;
    selection.status = SelectedCheck::of(std::move(verdict), {}, "");
    for (auto& id : statement_turns) selection.statements.push_back(StateStatement{id, "accepted", "", ""});
    if (!attach_value_quotes(f.turns, selection, f.exchange)) return false;
    return statements_support_candidate(f.turns, selection, f.exchange);
  };
  // Support needs a statement from a turn that carries the candidate. For a refutation a statement
  // from elsewhere in the exchange will do, but there must be one; unresolved needs none.
  EXPECT_TRUE(check("support", {"T1"}));
  EXPECT_FALSE(check("support", {"T3"}));
  EXPECT_TRUE(check("refute", {"T3"}));
  EXPECT_TRUE(check("unresolved", {}));
  EXPECT_FALSE(check("refute", {}));

  // The limits of the checked status, and outcomes without cited turns.
  StatusSelection many;
  many.status = SelectedCheck::of("support", {"T1", "T1"}, "");
  EXPECT_FALSE(checked_status(f.turns, many, true));
  many.status.turn_ids = {"T1", "T2", "T3", "T4", "T1"};
  EXPECT_FALSE(checked_status(f.turns, many, true));
  // Back to a valid citation, so that the failures below are due to the statements.
  many.status.turn_ids = {"T1"};
  // Nine statements are one more than the eight that the undated schema allows.
  many.statements.assign(9, StateStatement{"T3", "asserted", "Let us meet on Friday.", ""});
  EXPECT_FALSE(checked_status(f.turns, many, true));
  many.statements.assign(1, StateStatement{"T3", "agreed", "Let us meet on Friday.", ""});
  EXPECT_FALSE(checked_status(f.turns, many, true));  // not a state word
  const CheckedStatus refute{CheckVerdict::refute, "refute", "", {}};
  const CheckedStatus unresolved{CheckVerdict::unresolved, "unresolved", "", {}};
  // A refutation without quoted turns is invalid, while unresolved may stand without them. An
  // empty list of records is invalid as well, not unresolved.
  EXPECT_EQ(status_outcome(f.turns, std::span(&refute, 1), f.exchange.exchange_turn_ids), Outcome::invalid);
  EXPECT_EQ(status_outcome(f.turns, std::span(&unresolved, 1), f.exchange.exchange_turn_ids), Outcome::unresolved);
  EXPECT_EQ(status_outcome(f.turns, {}, f.exchange.exchange_turn_ids), Outcome::invalid);
  // A verdict word outside the table is invalid, and the record stores it as written.
  const auto odd = checked_record(f.turns, SelectedCheck::of("Support", {"T1"}, ""));
  ASSERT_TRUE(odd);
  EXPECT_EQ(status_outcome(f.turns, std::span(&*odd, 1), f.exchange.exchange_turn_ids), Outcome::invalid);
  EXPECT_EQ(odd->to_json().at("verdict"), "Support");

  // Each row is a requested state, a statement's state and whether the second satisfies the first.
  // "any" takes even an unknown state, "agreed" and "confirmed" take accepted, and "factual" takes
  // an estimate but not a proposal. Words that merely seem close, such as refused and disputed, do
  // not match.
  for (const auto& [requested, state, expected] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"any", "unknown", true},       {"agreed", "accepted", true},  {"confirmed", "accepted", true},
           {"agreed", "proposed", false},  {"factual", "estimated", true}, {"factual", "proposed", false},
           {"cancelled", "cancelled", true}, {"refused", "disputed", false}, {"current", "accepted", false}})
    EXPECT_EQ(state_satisfies(kRequestedStateWords.parse(requested), kStatementStateWords.parse(state)), expected)
        << requested << " / " << state;
}

TEST(SourceStatus, LinkChecks) {
  StatusFixture f;
  // Statement 1 is T1 and statement 2 is T2. Quotes must be attached before the links are checked,
  // because the checks compare link quotes with the statements' words.
  const auto with_links = [&](std::vector<StateLink> links) {
    StatusSelection selection;
    selection.status = SelectedCheck::of("support", {"T1"}, "");
    selection.statements = {StateStatement{"T1", "proposed", "", ""}, StateStatement{"T2", "accepted", "", ""}};
    selection.links = std::move(links);
    EXPECT_TRUE(attach_value_quotes(f.turns, selection, f.exchange));
    return selection;
  };
  // With T1 as the only value turn, statement 1 is quoted as "55k" and statement 2 as the whole of
  // T2.
  f.exchange.value_turn_ids = {"T1"};
  // Besides the cases marked below, the links fail for these reasons: 0 names no statement, 1 to 1
  // joins a statement to itself, `different_terms` does not pass, and one quote does not occur in
  // its turn.
  const auto selection = with_links({
      {1, 2, "confirms", "T2", "Fine, 55k is agreed."},  // passes
      {1, 2, "same_terms", "T1", "I propose 55k"},        // same_terms on the from turn: dropped
      {1, 2, "confirms", "T2", "55k"},                    // the from statement's own words: dropped
      {0, 2, "confirms", "T2", "Fine"},
      {1, 1, "confirms", "T2", "Fine"},
      {1, 2, "different_terms", "T2", "Fine"},
      {1, 2, "confirms", "T2", "not in the turn"},
      {1, 2, "confirms", "T4", "Unrelated turn."},  // not an exchange turn
  });
  const auto links = checked_links(f.turns, selection, f.exchange, true, false);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(checked_links_json(links).dump(),
            R"([{"from":1,"kind":"confirms","quote":"Fine, 55k is agreed.","to":2,"turn_id":"T2"}])");
  // The bridge holds only when the status check cites the turn the link rests on. The link cites
  // T2, so a check citing T3 gets nothing from it.
  EXPECT_TRUE(confirms_bridge(links, selection, f.turns, SelectedCheck::of("support", {"T2"}, "")));
  EXPECT_FALSE(confirms_bridge(links, selection, f.turns, SelectedCheck::of("support", {"T3"}, "")));
  // Statement 2 is left out although T2 contains "55k", because T2 is not a value turn.
  EXPECT_EQ(candidate_statements(f.turns, selection, f.exchange), (std::vector<std::size_t>{1}));

  // A quote equal to the target's words is dropped only while the model supplied those words.
  auto model_words = selection;
  // Marks the value quotes as the model's own. The link that passed above now falls, since it only
  // repeats the target statement's words, unless the last argument allows it.
  model_words.host_quotes = false;
  model_words.links = {{1, 2, "confirms", "T2", "Fine, 55k is agreed."}};
  EXPECT_TRUE(checked_links(f.turns, model_words, f.exchange, true, false).empty());
  EXPECT_EQ(checked_links(f.turns, model_words, f.exchange, true, true).size(), 1u);

  // Undated: a same_terms link between two exchange turns quotes its target turn and passes.
  StatusSelection undated;
  undated.status = SelectedCheck::of("support", {"T1"}, "");
  undated.statements = {StateStatement{"T1", "proposed", "", ""}, StateStatement{"T2", "accepted", "", ""}};
  undated.links = {{1, 2, "same_terms", "T2", ""}, {1, 2, "different_terms", "T2", ""}};
  ASSERT_TRUE(attach_value_quotes(f.turns, undated, f.exchange));
  // Has to run before the link check, since canonical links arrive without quotes. It fills in
  // only the `same_terms` link, and that is the one that passes.
  quote_canonical_links(f.turns, undated, f.exchange);
  EXPECT_EQ(undated.links[0].quote, "Fine, 55k is agreed.");
  EXPECT_EQ(undated.links[1].quote, "");
  EXPECT_EQ(checked_links(f.turns, undated, f.exchange, false, false).size(), 1u);
}

}  // namespace
}  // namespace corvalune::discover::dialogue_graph::source_status
