/*
 * Reads the model's status replies into records, builds the undated stage's reply schema, and
 * checks a read reply against the turns it names. An undated reply is read as a CanonicalSelection
 * and converted to a StatusSelection, so both stages share the same checks. Converted statements
 * start with empty quotes, so attach_value_quotes and quote_canonical_links have to run before
 * checked_status and checked_links. Statements are addressed by one-based position, which ties
 * links to the order of the statements vector. The checks build on one another: checked_links
 * needs statements_support_candidate and checked_status to succeed, and status_outcome judges the
 * record that checked_status builds.
 */
#include "discover/dialogue_graph/source_status.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "discover/dialogue_graph/schemas.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover::dialogue_graph::source_status {
namespace {

using Json = nlohmann::json;
using Reader = base::json::Record;
using source_validation::quote_matches_source;


// Exact, case-sensitive match; an empty list contains nothing, so an exchange without turn ids
// fails the checks that rely on it.
bool listed(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The result points into the caller's span and lives only as long as those turns do. If two turns
// shared an id, the first would win.
const PacketTurn* turn_named(std::span<const PacketTurn> turns, std::string_view id) {
  for (const auto& turn : turns)
    if (turn.id == id) return &turn;
  return nullptr;
}

// The statement at a one-based position, or none.
const StateStatement* statement_at(const StatusSelection& selection, std::uint64_t position) {
  // The range test comes before the subtraction because position is unsigned: 0, which converted()
  // uses for a missing end, would otherwise wrap to a huge index. With three statements, 1 to 3
  // are valid and 0 and 4 give none.
  if (position < 1 || position > selection.statements.size()) return nullptr;
  return &selection.statements[position - 1];
}

// Read by hand instead of through Reader::open, so extra keys are ignored here while the two
// needed ones must be present and strings.
Result<FactSpan> read_fact_span(const Json& value) {
  if (!value.is_object()) return Reader::fail("FactSpan", "invalid type: expected an object");
  FactSpan out;
  // Pairs each key with the member it fills; turn_id comes first, so its error is the one reported
  // when both are bad.
  for (auto [name, target] : {std::pair{"turn_id", &out.turn_id}, std::pair{"quote", &out.quote}}) {
    auto found = value.find(name);
    if (found == value.end()) return Reader::fail("FactSpan", "missing field `" + std::string(name) + "`");
    if (!found->is_string())
      return Reader::fail("FactSpan", "invalid type at `" + std::string(name) + "`: expected a string");
    *target = found->get<std::string>();
  }
  return out;
}

Result<StateStatement> read_statement(const Json& value) {
  auto record = TRY(Reader::open(value, "StateStatement",
                                 {"turn_id", "state", "terms_state", "value_quote", "valid_time_quote"}));
  StateStatement out;
  out.turn_id = TRY(record.text("turn_id"));
  // The state may come under either name, but giving both is refused even when the two values
  // agree, so neither silently wins.
  if (record.has("state") && record.has("terms_state"))
    return Reader::fail("StateStatement", "duplicate field `state`");
  out.state = TRY(record.text(record.has("terms_state") ? "terms_state" : "state"));
  // The value quote may be left out because the host can supply it later in attach_value_quotes.
  out.value_quote = TRY(record.text_or_empty("value_quote"));
  out.valid_time_quote = TRY(record.text("valid_time_quote"));
  return out;
}

// Only the shape is read here. Whether the positions name statements and the kind is a known word
// is decided in link_passes, so one bad link can be dropped without refusing the whole reply.
Result<StateLink> read_link(const Json& value) {
  auto record = TRY(Reader::open(value, "StateLink", {"from", "to", "kind", "turn_id", "quote"}));
  StateLink out;
  out.from = TRY(record.unsigned_integer("from"));
  out.to = TRY(record.unsigned_integer("to"));
  out.kind = TRY(record.text("kind"));
  out.turn_id = TRY(record.text("turn_id"));
  out.quote = TRY(record.text_or_empty("quote"));
  return out;
}

Result<PeriodSelection> read_period_selection(const Json& value) {
  auto record = TRY(Reader::open(value, "PeriodSelection", {"check", "later_effect", "witnesses"}));
  PeriodSelection out;
  out.check = TRY(SelectedCheck::from_value(*TRY(record.required("check"))));
  out.later_effect = TRY(record.text("later_effect"));
  for (const auto& item : *TRY(record.array("witnesses"))) out.witnesses.push_back(TRY(read_fact_span(item)));
  return out;
}

// Writes the verdict as the word that was received, so a word outside the table still shows up in
// the stored record.
Json check_json(const SelectedCheck& check) {
  return Json{{"reason", check.reason}, {"turn_ids", check.turn_ids}, {"verdict", check.verdict_word}};
}

// The link checks, for one link.
bool link_passes(const StateLink& link, std::span<const PacketTurn> turns, const StatusSelection& selection,
                 const SupportingExchange& exchange, bool quote_flag) {
  const StateStatement* from = statement_at(selection, link.from);
  const StateStatement* to = statement_at(selection, link.to);
  // Both ends must resolve to statements, and a link from a statement to itself is refused. A
  // canonical link with an unknown end arrives with position 0 and stops here.
  if (!from || !to || link.from == link.to) return false;
  const PacketTurn* turn = turn_named(turns, link.turn_id);
  if (!turn) return false;
  // The word is kept as written when read, so a kind outside the table has no value and is turned
  // away at this point.
  if (!link.kind.value()) return false;
  // same_terms has to join two different turns and sit on the target's turn: from a statement on
  // t1 to one on t2, the link's turn must be t2.
  if (link.kind == LinkKind::same_terms && (link.turn_id != to->turn_id || to->turn_id == from->turn_id)) return false;
  const auto& ids = exchange.exchange_turn_ids;
  // All three turns, both ends and the link's own, must belong to the exchange; being among the
  // supplied turns is not enough.
  if (!listed(ids, from->turn_id) || !listed(ids, to->turn_id) || !listed(ids, link.turn_id)) return false;
  if (!quote_matches_source(link.quote, turn->text)) return false;
  // Repeating the source statement's own words is no evidence of a relation to the target, so such
  // a quote is refused.
  if (link.quote == from->value_quote) return false;
  // Repeating the target's words is refused too, unless quote_flag allows it or the host attached
  // the quotes. The second exemption matters because quote_canonical_links gives a link its target
  // turn's whole text, which equals the value quote attach_value_quotes sets on a turn outside
  // value_turn_ids.
  if (!quote_flag && !selection.host_quotes && link.quote == to->value_quote) return false;
  return true;
}

}  // namespace

Result<StatusSelection> StatusSelection::from_value(const nlohmann::json& value) {
  auto record = TRY(Reader::open(value, "StatusSelection", {"period", "status", "statements", "links"}));
  StatusSelection out;
  if (const Json* period = record.present("period")) out.period = TRY(read_period_selection(*period));
  out.status = TRY(SelectedCheck::from_value(*TRY(record.required("status"))));
  // The reply's order is kept because the links' from and to count positions in this list.
  for (const auto& item : *TRY(record.array("statements"))) out.statements.push_back(TRY(read_statement(item)));
  for (const auto& item : *TRY(record.array("links"))) out.links.push_back(TRY(read_link(item)));
  return out;
}

nlohmann::json StatusSelection::to_json(bool with_period) const {
  Json out{{"links", Json::array()}, {"statements", Json::array()}, {"status", check_json(status)}};
  for (const auto& link : links)
    out["links"].push_back(Json{{"from", link.from},
                                {"kind", link.kind.text()},
                                {"quote", link.quote},
                                {"to", link.to},
                                {"turn_id", link.turn_id}});
  for (const auto& statement : statements)
    out["statements"].push_back(Json{{"state", statement.state.text()},
                                     {"turn_id", statement.turn_id},
                                     {"valid_time_quote", statement.valid_time_quote},
                                     {"value_quote", statement.value_quote}});
  // With the flag off the key is left out; with it on, a selection without a period gets an
  // explicit null, so the two cases stay distinguishable.
  if (with_period) {
    if (period) {
      Json witnesses = Json::array();
      for (const auto& witness : period->witnesses)
        witnesses.push_back(Json{{"quote", witness.quote}, {"turn_id", witness.turn_id}});
      out["period"] = Json{{"check", check_json(period->check)},
                           {"later_effect", period->later_effect.text()},
                           {"witnesses", std::move(witnesses)}};
    } else {
      out["period"] = nullptr;
    }
  }
  return out;
}

Result<CanonicalSelection> CanonicalSelection::from_value(const nlohmann::json& value) {
  auto record = TRY(Reader::open(value, "CanonicalSelection", {"status", "states", "links"}));
  CanonicalSelection out;
  out.status = TRY(SelectedCheck::from_value(*TRY(record.required("status"))));
  const Json* states = TRY(record.required("states"));
  if (!states->is_object()) return Reader::fail("CanonicalSelection", "invalid type at `states`: expected a map");
  for (const auto& [turn_id, state] : states->items()) {
    if (!state.is_string())
      return Reader::fail("CanonicalSelection", "invalid type at `states`: expected a string value");
    // The map sorts by turn id, and that order later fixes the statement positions in converted().
    out.states.emplace(turn_id, state.get<std::string>());
  }
  for (const auto& item : *TRY(record.array("links"))) {
    auto link = TRY(Reader::open(item, "CanonicalLink", {"from_turn_id", "to_turn_id", "kind"}));
    CanonicalLink read;
    read.from_turn_id = TRY(link.text("from_turn_id"));
    read.to_turn_id = TRY(link.text("to_turn_id"));
    read.kind = TRY(link.text("kind"));
    out.links.push_back(std::move(read));
  }
  return out;
}

// For states {"t1": "asserted", "t2": "accepted"}, t1 becomes statement 1 and t2 statement 2, so a
// same_terms link from t1 to t2 becomes from 1, to 2, on turn t2 with an empty quote. host_quotes
// stays false until attach_value_quotes runs.
StatusSelection CanonicalSelection::converted() const {
  StatusSelection out;
  out.status = status;
  for (const auto& [turn_id, state] : states) out.statements.push_back(StateStatement{turn_id, state, "", ""});
  // Searches the statements already pushed, so the loop above must finish before any link is
  // converted. 0 marks a turn without a state, which statement_at resolves to none.
  const auto position = [&](const std::string& turn_id) -> std::uint64_t {
    for (std::size_t i = 0; i < out.statements.size(); ++i)
      if (out.statements[i].turn_id == turn_id) return i + 1;
    return 0;
  };
  for (const auto& link : links)
    out.links.push_back(StateLink{position(link.from_turn_id), position(link.to_turn_id), link.kind,
                                  link.to_turn_id, ""});
  return out;
}

nlohmann::json undated_statements_schema(std::span<const PacketTurn> turns, const SupportingExchange& exchange) {
  const Json base = statements_schema();
  // The status and state parts are taken from the base statement-status schema, so a change there
  // carries over to the undated stage.
  const Json status = base["properties"]["status"];
  const Json state = base["properties"]["statements"]["items"]["properties"]["state"];
  Json allowed = Json::array();
  Json required = Json::array();
  Json properties = Json::object();
  for (const auto& turn : turns) {
    // Walking the turns rather than the exchange's ids leaves out ids that name no supplied turn,
    // and keeps the allowed ids, properties and required list in step.
    if (!listed(exchange.exchange_turn_ids, turn.id)) continue;
    allowed.push_back(turn.id);
    properties[turn.id] = state;
    if (listed(exchange.value_turn_ids, turn.id)) required.push_back(turn.id);
  }
  Json states{{"type", "object"},
              {"additionalProperties", false},
              {"maxProperties", kStatementLimit},
              {"required", std::move(required)},
              {"properties", std::move(properties)}};
  // Both link ends share this list, but it cannot demand that an end also has a state; converted()
  // gives such an end position 0.
  const Json end{{"type", "string"}, {"enum", allowed}};
  Json link{{"type", "object"},
            {"additionalProperties", false},
            {"required", Json::array({"from_turn_id", "to_turn_id", "kind"})},
            {"properties",
             {{"from_turn_id", end},
              {"to_turn_id", end},
              {"kind",
               {{"type", "string"},
                {"enum", Json::array({"same_terms", "different_terms", "different_subject", "unresolved"})}}}}}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", Json::array({"status", "states", "links"})},
              {"properties",
               {{"status", status},
                {"states", std::move(states)},
                {"links", {{"type", "array"}, {"items", std::move(link)}, {"maxItems", kLinkLimit}}}}}};
}

bool attach_value_quotes(std::span<const PacketTurn> turns, StatusSelection& selection,
                         const SupportingExchange& exchange) {
  // Having no statements counts as success: there is nothing to attach, yet the flag must still be
  // set.
  if (selection.statements.empty()) {
    selection.host_quotes = true;
    return true;
  }
  if (turns.empty() || exchange.exchange_turn_ids.empty()) return false;
  // Quotes are gathered apart and written back only after every statement has passed, so a failure
  // on the third statement does not leave the first two changed.
  std::vector<std::string> quotes;
  for (const auto& statement : selection.statements) {
    const PacketTurn* turn = turn_named(turns, statement.turn_id);
    if (!turn || !listed(exchange.exchange_turn_ids, turn->id)) return false;
    if (listed(exchange.value_turn_ids, turn->id)) {
      // The candidate is attached only if it really occurs in this turn; otherwise the statement
      // would carry words its turn does not contain.
      if (!quote_matches_source(exchange.candidate, turn->text)) return false;
      quotes.push_back(exchange.candidate);
    } else {
      quotes.push_back(turn->text);
    }
  }
  for (std::size_t i = 0; i < quotes.size(); ++i) selection.statements[i].value_quote = std::move(quotes[i]);
  selection.host_quotes = true;
  return true;
}

void quote_canonical_links(std::span<const PacketTurn> turns, StatusSelection& selection,
                           const SupportingExchange& exchange) {
  for (auto& link : selection.links) {
    // Cleared before any test, so each early continue below leaves the link without a quote,
    // whatever it held before.
    link.quote.clear();
    const StateStatement* from = statement_at(selection, link.from);
    const StateStatement* to = statement_at(selection, link.to);
    if (!from || !to || link.from == link.to || from->turn_id == to->turn_id) continue;
    // A confirms link counts only when its target statement is accepted; same_terms counts
    // whatever the target's state.
    const bool confirmation = link.kind == LinkKind::same_terms ||
                              (link.kind == LinkKind::confirms && to->state == StatementState::accepted);
    // The quote is the link turn's text, so the link must sit on its target's turn for that text
    // to be the target's words.
    if (!confirmation || link.turn_id != to->turn_id) continue;
    const auto& ids = exchange.exchange_turn_ids;
    if (ids.empty() || !listed(ids, from->turn_id) || !listed(ids, to->turn_id)) continue;
    if (const PacketTurn* turn = turn_named(turns, link.turn_id)) link.quote = turn->text;
  }
}

bool statements_support_candidate(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                  const SupportingExchange& exchange) {
  for (const auto& statement : selection.statements)
    if (!listed(exchange.exchange_turn_ids, statement.turn_id)) return false;
  if (selection.statements.empty()) return selection.status.verdict == CheckVerdict::unresolved;
  // Only a support verdict needs a statement carrying the candidate. Other verdicts, including a
  // word outside the table, pass here; status_outcome later turns the unknown word into invalid.
  if (selection.status.verdict != CheckVerdict::support) return true;
  return !candidate_statements(turns, selection, exchange).empty();
}

nlohmann::json CheckedStatus::to_json() const {
  Json spans = Json::array();
  for (const auto& [turn_id, text] : cited) spans.push_back(Json{{"quote", text}, {"turn_id", turn_id}});
  return Json{{"factor", "status"}, {"reason", reason}, {"spans", std::move(spans)}, {"verdict", verdict_word}};
}

std::optional<CheckedStatus> checked_record(std::span<const PacketTurn> turns, const SelectedCheck& check) {
  // Copies the verdict unchecked and starts with no citations. A check without turn ids therefore
  // still yields a record, which status_outcome accepts only for unresolved.
  CheckedStatus out{check.verdict, check.verdict_word, check.reason, {}};
  for (std::size_t i = 0; i < check.turn_ids.size(); ++i) {
    const auto& id = check.turn_ids[i];
    // Looks for the id among those before it: with {"a", "b", "a"}, the search at i = 2 covers the
    // first two entries, finds "a", and the whole check is refused.
    if (std::find(check.turn_ids.begin(), check.turn_ids.begin() + static_cast<std::ptrdiff_t>(i), id) !=
        check.turn_ids.begin() + static_cast<std::ptrdiff_t>(i))
      return std::nullopt;
    const PacketTurn* turn = turn_named(turns, id);
    if (!turn) return std::nullopt;
    // Cites the turn's full text, since the check names turns and gives no quotes of its own.
    out.cited.emplace_back(id, turn->text);
  }
  return out;
}

std::optional<CheckedStatus> checked_status(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                            bool dated) {
  // The limits are inclusive: four status turn ids pass and a fifth refuses the reply. The schema
  // also states limits, but a reply is measured again here.
  if (selection.status.turn_ids.size() > kStatusTurnLimit || selection.statements.size() > kStatementLimit ||
      selection.links.size() > kLinkLimit)
    return std::nullopt;
  for (const auto& statement : selection.statements) {
    const PacketTurn* turn = turn_named(turns, statement.turn_id);
    if (!turn) return std::nullopt;
    if (!statement.state.value()) return std::nullopt;
    if (!quote_matches_source(statement.value_quote, turn->text)) return std::nullopt;
    // For a dated reply a time quote that is not literal does not refuse the reply here;
    // checked_statement_times leaves such a quote out instead.
    if (!dated && !statement.valid_time_quote.empty() &&
        !quote_matches_source(statement.valid_time_quote, turn->text))
      return std::nullopt;
  }
  return checked_record(turns, selection.status);
}

Outcome status_outcome(std::span<const PacketTurn> turns, std::span<const CheckedStatus> records,
                       std::span<const std::string> exchange_turn_ids) {
  // Exactly one record is expected; none or several give invalid rather than a choice among them.
  if (records.size() != 1) return Outcome::invalid;
  const CheckedStatus& record = records.front();
  // The records come in separately from the turns, so each citation is matched again. The size
  // limit counts bytes, and because checked_record cites whole turns, a cited turn longer than
  // 12,000 bytes makes the outcome invalid.
  for (const auto& [turn_id, text] : record.cited) {
    const PacketTurn* turn = turn_named(turns, turn_id);
    if (!turn || !listed(exchange_turn_ids, turn_id) || text.size() > kCitedQuoteLimit ||
        !quote_matches_source(text, turn->text))
      return Outcome::invalid;
  }
  // Must come before the switch, which dereferences the optional verdict.
  if (!record.verdict) return Outcome::invalid;
  // Support and refute need at least one cited turn; unresolved may stand without any.
  if (record.cited.empty() && record.verdict != CheckVerdict::unresolved) return Outcome::invalid;
  switch (*record.verdict) {
    case CheckVerdict::support:
      return Outcome::support;
    case CheckVerdict::refute:
      return Outcome::refute;
    case CheckVerdict::unresolved:
      return Outcome::unresolved;
  }
  return Outcome::invalid;
}

bool any_candidate_turn(std::span<const std::string> turn_ids, std::span<const PacketTurn> turns) {
  for (const auto& id : turn_ids)
    if (const PacketTurn* turn = turn_named(turns, id); turn && turn->contains_candidate) return true;
  return false;
}

std::vector<StateLink> checked_links(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                     const SupportingExchange& exchange, bool dated, bool quote_flag) {
  std::vector<StateLink> out;
  // These gates concern the reply as a whole: if either fails, no link is returned, even one that
  // would pass by itself. After them, links are kept or dropped one by one.
  if (!statements_support_candidate(turns, selection, exchange) || !checked_status(turns, selection, dated))
    return out;
  for (const auto& link : selection.links)
    if (link_passes(link, turns, selection, exchange, quote_flag)) out.push_back(link);
  return out;
}

// The from and to written here are still positions in the selection's statements, not in this
// filtered list.
nlohmann::json checked_links_json(std::span<const StateLink> links) {
  Json out = Json::array();
  for (const auto& link : links)
    out.push_back(Json{{"from", link.from},
                       {"kind", link.kind.text()},
                       {"quote", link.quote},
                       {"to", link.to},
                       {"turn_id", link.turn_id}});
  return out;
}

// Does not repeat the link checks, so pass it the result of checked_links together with the same
// selection, whose order gives the positions their meaning.
bool confirms_bridge(std::span<const StateLink> links, const StatusSelection& selection,
                     std::span<const PacketTurn> turns, const SelectedCheck& check) {
  for (const auto& link : links) {
    if (link.kind != LinkKind::confirms) continue;
    const StateStatement* from = statement_at(selection, link.from);
    const StateStatement* to = statement_at(selection, link.to);
    if (!from || !to) continue;
    const PacketTurn* from_turn = turn_named(turns, from->turn_id);
    // The candidate must be on the confirmed side and the cited turn on the accepting side; a link
    // running the other way does not count.
    if (from_turn && from_turn->contains_candidate && to->state == StatementState::accepted &&
        listed(check.turn_ids, to->turn_id))
      return true;
  }
  return false;
}

std::vector<std::size_t> candidate_statements(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                              const SupportingExchange& exchange) {
  std::vector<std::size_t> out;
  if (turns.empty() || exchange.value_turn_ids.empty()) return out;
  for (std::size_t i = 0; i < selection.statements.size(); ++i) {
    const auto& statement = selection.statements[i];
    const PacketTurn* turn = turn_named(turns, statement.turn_id);
    // The value quote must lie within the candidate, not the reverse: for the candidate "40 units
    // per week", the quote "40 units" counts but "about 40 units per week" does not. A quote
    // attached by the host on such a turn is the candidate itself.
    if (turn && listed(exchange.value_turn_ids, turn->id) &&
        quote_matches_source(statement.value_quote, exchange.candidate))
      out.push_back(i + 1);
  }
  return out;
}

nlohmann::json checked_statement_times(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                       const SupportingExchange& exchange) {
  Json out = Json::array();
  for (std::size_t i = 0; i < selection.statements.size(); ++i) {
    const auto& statement = selection.statements[i];
    const PacketTurn* turn = turn_named(turns, statement.turn_id);
    if (!turn || !listed(exchange.exchange_turn_ids, turn->id) || statement.valid_time_quote.empty() ||
        !quote_matches_source(statement.valid_time_quote, turn->text))
      continue;
    // The position is the one in the full list, so if statement 2 is skipped, the entries carry 1
    // and 3 and still match the links' numbering.
    out.push_back(Json{{"quote", statement.valid_time_quote}, {"statement", i + 1}, {"turn_id", turn->id}});
  }
  return out;
}

bool state_satisfies(std::optional<RequestedState> requested_state, std::optional<StatementState> state) {
  if (!requested_state) return false;
  switch (*requested_state) {
    case RequestedState::any:
      // Holds even when the statement's state is none; the comparisons below are false for none.
      return true;
    case RequestedState::agreed:
    case RequestedState::confirmed:
      return state == StatementState::accepted;
    case RequestedState::factual:
      // A factual request takes any state that puts the value forward as fact, estimates and
      // corrections included, but not proposed, conditional or disputed ones.
      return state == StatementState::asserted || state == StatementState::accepted ||
             state == StatementState::estimated || state == StatementState::corrected;
    case RequestedState::refused:
      return state == StatementState::refused;
    case RequestedState::proposed:
      return state == StatementState::proposed;
    case RequestedState::disputed:
      return state == StatementState::disputed;
    case RequestedState::corrected:
      return state == StatementState::corrected;
    case RequestedState::cancelled:
      return state == StatementState::cancelled;
    case RequestedState::conditional:
      return state == StatementState::conditional;
    case RequestedState::unresolved:
      // No statement state satisfies a request whose own state is unresolved.
      return false;
  }
  return false;
}

}  // namespace corvalune::discover::dialogue_graph::source_status
