// The timeline stages' reply records and the temporal view the host builds from them: witness checks,
// applicable periods at the run's offset, relation checks and the hypothetical effect of a change.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discover/dialogue_graph/timeline.h"

namespace corvalune::discover::dialogue_graph::timeline {
namespace {

using Json = nlohmann::json;

// Both constants are UTC seconds since the epoch. The second falls just after midnight, so its
// local date depends on the offset: at +7200 it is 02:13 on 31 March, at -14400 it is 20:13 on 30
// March. Moving it past 04:00 UTC would put both offsets on the same date, and the relative
// witness checks would no longer tell them apart.
constexpr std::int64_t kMarch3 = 1741002000;   // 2025-03-03 11:40 UTC
constexpr std::int64_t kMarch31 = 1743380000;  // 2025-03-31 00:13 UTC

// The recording time doubles as the session id, so turns built with the same timestamp share a
// session. start_ms counts from that time, and each turn lasts one second. Pass nullopt as the
// speaker for an unnamed turn; leaving it out gives the default name.
PacketTurn timeline_turn(std::string id, std::int64_t recorded_at, std::int64_t start_ms, std::string text,
                         std::optional<std::string> speaker = "Priya") {
  PacketTurn turn;
  turn.id = std::move(id);
  turn.session_id = recorded_at;
  turn.recorded_at = recorded_at;
  // This reads turn.id because the parameter id has already been moved from.
  turn.stable_id = "s-" + turn.id;
  turn.source = "system";
  turn.speaker = std::move(speaker);
  turn.start_ms = start_ms;
  turn.end_ms = start_ms + 1000;
  turn.text = std::move(text);
  return turn;
}

// Four turns in two sessions, with the quotes that the tests point at. Witness quotes must occur
// in these texts, so rewording a turn can turn a valid claim into an unchecked one. Tests that
// need other wording change their own copy of the turns before they build a view.
struct TimelineFixture {
  std::vector<PacketTurn> turns{
      timeline_turn("T1", kMarch3, 1999, "The ingredient budget is 40k from 1 January 2025 until July 2025."),
      timeline_turn("T2", kMarch3, 5000, "Agreed, 40k for now.", std::nullopt),
      timeline_turn("T3", kMarch31, 0, "From 1 April 2025 the budget is 52k."),
      timeline_turn("T4", kMarch31, 4000, "Sorry, it was 45k in January, not 40k."),
  };
  // The exchange lists turns of both sessions, so a claim from any of the four can be checked; T9,
  // used below, is in neither list.
  SupportingExchange exchange{"", {"T1", "T2", "T3", "T4"}, {"T1"}, "statement", "40k", kMarch3};

  // The current turns and exchange are read on each call, so edits made between two calls affect
  // only the later view. The last argument is the offset, here two hours ahead of UTC.
  Json view(const TimelineState& state) { return extract_claims(turns, exchange, &state, 1750000000, 7200); }
};

Claim claim(std::string turn, std::string quote, std::optional<Witness> time = std::nullopt) {
  return Claim{Witness{std::move(turn), std::move(quote)}, std::move(time)};
}

// Unknown members are ignored, and a missing or null valid_time reads as no time. Structure stays
// strict: a claim without a source, claims that are not an array, a top-level array and a repeated
// key are refused, also when the repeated key sits inside a source.
TEST(Timeline, RepliesReadLeniently) {
  const auto read = ClaimsSelection::from_json(
      R"({"claims":[{"source":{"turn_id":"T1","quote":"40k","note":"x"},"extra":1},)"
      R"({"source":{"turn_id":"T2","quote":"a"},"valid_time":null}],"relations":[]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->claims.size(), 2u);
  EXPECT_FALSE(read->claims[0].valid_time);
  EXPECT_FALSE(read->claims[1].valid_time);
  for (const char* bad : {R"({"claims":[{"valid_time":null}]})", R"({"claims":{}})", R"([])",
                          R"({"claims":[],"claims":[]})",
                          R"({"claims":[{"source":{"turn_id":"T1","quote":"a","quote":"b"}}]})"})
    EXPECT_FALSE(ClaimsSelection::from_json(bad)) << bad;

  // A well-formed relation without effective_time, which is optional. The refused replies below
  // vary this record: an unlisted kind, a negative id, a fractional id and a missing source.
  const std::string relation = R"({"from":1,"to":2,"kind":"changes_from","source":{"turn_id":"T3","quote":"q"}})";
  const auto links = LinksSelection::from_json(R"({"relations":[)" + relation + "]}");
  ASSERT_TRUE(links) << links.error();
  EXPECT_EQ(links->relations[0].kind.text(), "changes_from");
  EXPECT_FALSE(links->relations[0].effective_time);
  for (const char* bad :
       {R"({"relations":[{"from":1,"to":2,"kind":"replaces","source":{"turn_id":"T3","quote":"q"}}]})",
        R"({"relations":[{"from":-1,"to":2,"kind":"confirms","source":{"turn_id":"T3","quote":"q"}}]})",
        R"({"relations":[{"from":1.5,"to":2,"kind":"confirms","source":{"turn_id":"T3","quote":"q"}}]})",
        R"({"relations":[{"from":1,"to":2,"kind":"confirms"}]})"})
    EXPECT_FALSE(LinksSelection::from_json(bad)) << bad;
}

TEST(Timeline, ClaimsAreCheckedAgainstTheExchange) {
  TimelineFixture f;
  // Only turns named by the exchange are written, so a default exchange gives an empty list even
  // though turns are passed. In the next check the exchange names four ids but the span holds one
  // turn, and the ids without a turn are left out.
  EXPECT_EQ(exchange_turns_json(f.turns, SupportingExchange{}), "[]");
  EXPECT_EQ(exchange_turns_json(std::span(f.turns).first(1), f.exchange),
            R"([{"text":"The ingredient budget is 40k from 1 January 2025 until July 2025.","turn_id":"T1"}])");

  // Claims are built directly, without the JSON reader, so this covers only the check against the
  // turns. A claim's id is its position counted from 1.
  const Json view = f.view(TimelineState{
      {claim("T1", "budget is 40k", Witness{"T1", "from 1 January 2025"}),
       claim("T1", "budget is 40k", Witness{"T1", "next year"}),  // not in the turn
       claim("T2", "40k for now", Witness{"T3", "From 1 April 2025"}),  // time from another turn
       claim("T2", "not said here"),
       claim("T9", "40k")},
      {}});
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["bounded_selection"], true);
  EXPECT_EQ(view["authority"], "source-linked hypotheses; not admitted facts");
  const Json& claims = view["claims"];
  // The period comes from the quoted words and not from the whole turn. The turn goes on to say
  // "until July 2025", but the quote stops before that, so the end stays open.
  EXPECT_EQ(claims[0]["applicable_period"].dump(), R"({"end":null,"start":"2025-01-01"})");
  EXPECT_EQ(claims[0]["spoken_at"], kMarch3 + 1);  // 1999 ms is one whole second
  EXPECT_EQ(claims[0]["stable_id"], "s-T1");
  // A time witness that fails makes the whole claim invalid, although its source quote is found.
  // The view still keeps the failed quote and the spoken time.
  EXPECT_EQ(claims[1]["source_valid"], false);
  EXPECT_TRUE(claims[1]["applicable_period"].is_null());
  EXPECT_EQ(claims[1]["spoken_at"], kMarch3 + 1);  // the source still checks
  EXPECT_EQ(claims[1]["valid_time_quote"]["quote"], "next year");
  // Source and time may come from different turns: the quote is in T2, the date in T3.
  EXPECT_EQ(claims[2]["source_valid"], true);
  EXPECT_EQ(claims[2]["applicable_period"]["start"], "2025-04-01");
  EXPECT_TRUE(claims[2]["speaker"].is_null());
  EXPECT_EQ(claims[3]["source_valid"], false);
  EXPECT_TRUE(claims[3]["stable_id"].is_null());
  EXPECT_EQ(claims[4]["source_valid"], false);
  // Ids keep the original positions, so dropping the second claim does not renumber the third.
  EXPECT_EQ(checked_claim_ids(claims), (std::vector<std::uint64_t>{1, 3}));

  // An empty exchange checks nothing; 17 claims are refused whole; no selection gives empty lists.
  f.exchange.exchange_turn_ids.clear();
  EXPECT_EQ(f.view(TimelineState{{claim("T1", "40k")}, {}})["claims"][0]["source_valid"], false);
  // The ids are restored so that every one of the 17 claims would check by itself; the empty
  // result then comes from their number alone.
  f.exchange.exchange_turn_ids = {"T1", "T2", "T3", "T4"};
  const Json big = f.view(TimelineState{std::vector<Claim>(17, claim("T1", "40k")), {}});
  EXPECT_EQ(big["bounded_selection"], false);
  EXPECT_TRUE(big["claims"].empty());
  EXPECT_EQ(extract_claims(f.turns, f.exchange, nullptr, 0, 0)["bounded_selection"], false);
}

// The turn text grows together with the quote, so the longer quote does occur in its turn and is
// refused for its length: 1200 characters pass, 1201 do not.
TEST(Timeline, WitnessQuotesAreBounded) {
  TimelineFixture f;
  f.turns[1].text = std::string(1200, 'a');
  EXPECT_TRUE(find_quote_turn(f.turns, f.exchange.exchange_turn_ids, Witness{"T2", std::string(1200, 'a')}));
  f.turns[1].text = std::string(1201, 'a');
  EXPECT_FALSE(find_quote_turn(f.turns, f.exchange.exchange_turn_ids, Witness{"T2", std::string(1201, 'a')}));
  EXPECT_FALSE(find_quote_turn(f.turns, f.exchange.exchange_turn_ids, Witness{"T2", ""}));
  // A relative witness counts from the local date the turn was spoken at the run's offset: 2025-03-31
  // 00:13 UTC is still the 30th in New York.
  f.turns[2].text = "From tomorrow the budget is 52k.";
  // At +7200 the turn was spoken on 31 March local time, so "tomorrow" is 1 April. At -14400 it
  // was still 30 March, and the same words give 31 March.
  const auto at_home = witness_period(f.turns, f.exchange, 7200, Witness{"T3", "From tomorrow"});
  EXPECT_EQ(periods::period_json(*at_home).dump(), R"({"end":null,"start":"2025-04-01"})");
  const auto in_new_york = witness_period(f.turns, f.exchange, -14400, Witness{"T3", "From tomorrow"});
  EXPECT_EQ(periods::period_json(*in_new_york).dump(), R"({"end":null,"start":"2025-03-31"})");
}

// Relations name claims by their 1-based position. The end called from is the earlier or
// challenged claim, and its period is the one that the effect reports or shortens.
TEST(Timeline, RelationsAndTheirEffects) {
  TimelineFixture f;
  // Claim 1 quotes only "January 2025" as its time, which gives a period of one month with an
  // exclusive end: 2025-01-01 to 2025-02-01.
  f.turns[0].text = "The budget is 40k from January 2025 to June 2025.";
  const std::vector<Claim> claims{
      claim("T1", "budget is 40k", Witness{"T1", "January 2025"}),
      claim("T3", "the budget is 52k", Witness{"T3", "From 1 April 2025"}),
      claim("T4", "it was 45k in January"),
      claim("T1", "nowhere in the text"),
  };
  // The source quote is fixed and present in T3, so a relation built here that fails does so
  // because of its ends.
  const auto relation = [](std::uint64_t from, std::uint64_t to, std::string kind,
                           std::optional<Witness> effective = std::nullopt) {
    return Relation{from, to, std::move(kind), Witness{"T3", "From 1 April 2025 the budget is 52k"},
                    std::move(effective)};
  };
  const Json view = f.view(TimelineState{
      claims,
      {relation(1, 2, "changes_from", Witness{"T3", "1 April 2025"}),
       relation(1, 2, "changes_from", Witness{"T4", "in January"}),  // no date: unresolved
       relation(1, 2, "changes_from"),
       relation(1, 1, "confirms"),
       relation(0, 2, "confirms"),
       relation(1, 5, "confirms"),
       relation(1, 4, "confirms"),  // the other end does not check
       Relation{1, 3, "corrects_claim", Witness{"T4", "Sorry, it was 45k"}, std::nullopt},
       Relation{3, 1, "corrects_claim", Witness{"T4", "Sorry, it was 45k"}, std::nullopt},
       relation(1, 2, "proposes"),
       relation(1, 2, "disputes"),
       relation(1, 2, "unknown")}});
  const Json& relations = view["relations"];
  // This must stop the test on failure, because indexing a const JSON array past its end is
  // undefined. Refused relations stay in the list, so result i belongs to input i.
  ASSERT_EQ(relations.size(), 12u);
  // The earlier claim applies to January 2025 only: a change from April leaves it whole.
  EXPECT_EQ(relations[0]["hypothetical_effect"].dump(),
            R"({"earlier_period_if_change":{"end":"2025-02-01","start":"2025-01-01"},"effective_from":"2025-04-01",)"
            R"("historical_assertion_retained":true,"operation":"world_change","unresolved":false})");
  EXPECT_EQ(relations[0]["relation"]["effective_time"]["quote"], "1 April 2025");
  EXPECT_EQ(relations[1]["hypothetical_effect"]["unresolved"], true);
  EXPECT_TRUE(relations[1]["hypothetical_effect"]["effective_from"].is_null());
  // Claim 2 has a period of its own starting on 1 April, but that start is not borrowed as the
  // date of the change. Without an effective_time the relation stays unresolved.
  EXPECT_EQ(relations[2]["hypothetical_effect"]["unresolved"], true);
  // In order: a claim related to itself, id 0, id 5 with only four claims, and id 4, whose quote
  // is not in its turn.
  for (int i : {3, 4, 5, 6}) {
    EXPECT_EQ(relations[i]["source_valid"], false) << i;
    EXPECT_TRUE(relations[i]["hypothetical_effect"].is_null()) << i;
  }
  // The target is the from claim. Relation 1 to 3 reports claim 1's January period; the reverse
  // relation reports claim 3's, which is null because that claim has no time witness.
  EXPECT_EQ(relations[7]["hypothetical_effect"]["target_period"].dump(), R"({"end":"2025-02-01","start":"2025-01-01"})");
  EXPECT_TRUE(relations[8]["hypothetical_effect"]["target_period"].is_null());
  EXPECT_EQ(relations[8]["hypothetical_effect"]["meaning"],
            "Challenges the target claim about its original period; no world-change date is inferred");
  EXPECT_EQ(relations[9]["hypothetical_effect"]["establishes_change"], false);
  EXPECT_EQ(relations[10]["hypothetical_effect"]["resolves_dispute"], false);
  // The kind "unknown" is not refused like a bad end; it gets an effect whose operation is
  // "unresolved".
  EXPECT_EQ(relations[11]["hypothetical_effect"]["operation"], "unresolved");

  // A change effective before the earlier claim's period: no earlier part remains.
  f.turns[2].text = "From 1 December 2024 the budget is 52k.";
  // Cutting January 2025 at 1 December 2024 leaves nothing, so the earlier period is null and the
  // effect is unresolved even though the effective date itself was read.
  const Json early = f.view(TimelineState{
      {claims[0], claim("T3", "the budget is 52k")},
      {Relation{1, 2, "changes_from", Witness{"T3", "the budget is 52k"}, Witness{"T3", "From 1 December 2024"}}}});
  EXPECT_EQ(early["relations"][0]["hypothetical_effect"]["effective_from"], "2024-12-01");
  EXPECT_TRUE(early["relations"][0]["hypothetical_effect"]["earlier_period_if_change"].is_null());
  EXPECT_EQ(early["relations"][0]["hypothetical_effect"]["unresolved"], true);
}

TEST(Timeline, CheckedViewAndLinksSchema) {
  TimelineFixture f;
  // The middle claim names a turn that does not exist, so the checked text holds two claims. They
  // must carry their ids, since positions in the shortened list would give 1 and 2 where 1 and 3
  // are expected.
  const Json view = f.view(TimelineState{{claim("T1", "40k"), claim("T9", "40k"), claim("T2", "40k for now")}, {}});
  const Json checked = Json::parse(checked_view_text(view));
  EXPECT_FALSE(checked.contains("processed_at"));
  ASSERT_EQ(checked["claims"].size(), 2u);
  EXPECT_FALSE(checked["claims"][0].contains("stable_id"));
  EXPECT_EQ(checked_claim_ids(checked["claims"]), (std::vector<std::uint64_t>{1, 3}));

  // A view over 6,000 bytes becomes the fixed unresolved object, which has no claims.
  f.turns[0].text = std::string(300, 'w') + " 40k";
  // Sixteen quotes of 300 bytes make 4,800 bytes, and the other members of each claim take the
  // view past the limit. A seventeenth claim would have the selection refused and leave a small
  // view with no claims. The quotes must also check, so T1 is rewritten first.
  const Json large = f.view(TimelineState{std::vector<Claim>(16, claim("T1", std::string(300, 'w'))), {}});
  EXPECT_EQ(checked_view_text(large),
            R"({"authority":"unresolved","reason":"Temporal view exceeds context budget; read the complete canonical packet"})");

  const std::vector<std::uint64_t> ids{1, 3};
  const Json schema = links_schema(ids);
  EXPECT_EQ(schema["required"], Json::array({"relations"}));
  EXPECT_FALSE(schema["properties"].contains("claims"));
  // The allowed ids are the checked ones exactly, not a range from 1 to 3, so a link cannot name
  // the dropped claim 2.
  EXPECT_EQ(schema["properties"]["relations"]["items"]["properties"]["from"].dump(), R"({"enum":[1,3],"type":"integer"})");
}

}  // namespace
}  // namespace corvalune::discover::dialogue_graph::timeline
