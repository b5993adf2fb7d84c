/*
 * Reads two JSON replies into claims and relations, checks their quotes against the exchange's
 * turns, and builds the temporal view that links the two stages. Parsed claims go through
 * extract_claims into a view; checked_view_text, checked_claim_ids, links_message and links_schema
 * then turn that view into the input of the links stage. Parsing checks only shape and fails the
 * whole reply, while a quote that find_quote_turn can't place only sets source_valid to false.
 * Claim ids are one-based positions in the claims list, so that list must keep its order between
 * showing the view and checking relations against it. No state is kept between calls.
 */
#include "discover/dialogue_graph/timeline.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "discover/dialogue_graph/schemas.h"
#include "discover/dialogue_graph/status_texts.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover::dialogue_graph::timeline {
namespace {

using Json = nlohmann::json;


// Returns the unexpected value itself, so functions with different Result types can all return it
// directly.
std::unexpected<Failure> read_error(std::string_view record, std::string message) {
  return fail(uncoded, std::string(record) + ": " + message);
}

// The pointer aims into `object`, which must outlive it. On a value that isn't an object, find
// returns end(), so callers test is_object first to report a wrong type instead of a missing
// field.
Result<const Json*> member_of(const Json& object, std::string_view record, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end()) return read_error(record, "missing field `" + std::string(name) + "`");
  return &*found;
}

Result<std::string> text_of(const Json& object, std::string_view record, std::string_view name) {
  const Json* member = TRY(member_of(object, record, name));
  if (!member->is_string())
    return read_error(record, "invalid type at `" + std::string(name) + "`: expected a string");
  return member->get<std::string>();
}

// Accepts only numbers that nlohmann stores as unsigned, so -1, 1.0 and "1" all fail the reply.
// Zero passes here and is turned down later by the range check in extract_claims.
Result<std::uint64_t> claim_id_of(const Json& object, std::string_view record, std::string_view name) {
  const Json* member = TRY(member_of(object, record, name));
  if (!member->is_number_unsigned())
    return read_error(record, "invalid type at `" + std::string(name) + "`: expected a non-negative integer");
  return member->get<std::uint64_t>();
}

// Checks shape only: an empty quote or a turn id that names nothing is read without error, and
// find_quote_turn later returns null for it.
Result<Witness> read_witness(const Json& value) {
  if (!value.is_object()) return read_error("Witness", "invalid type: expected an object");
  Witness out;
  out.turn_id = TRY(text_of(value, "Witness", "turn_id"));
  out.quote = TRY(text_of(value, "Witness", "quote"));
  return out;
}

// Absent or null: none.
Result<std::optional<Witness>> optional_witness(const Json& object, std::string_view name) {
  auto found = object.find(name);
  // The explicit empty optional is a successful result meaning "none". A present value of the
  // wrong shape still fails the reply instead of counting as absent.
  if (found == object.end() || found->is_null()) return std::optional<Witness>();
  return std::optional<Witness>(TRY(read_witness(*found)));
}

// The list belongs to `value`, so both from_json functions keep the parsed document in a local for
// as long as they loop over it.
Result<const Json*> list_of(const Json& value, std::string_view record, std::string_view name) {
  if (!value.is_object()) return read_error(record, "invalid type: expected an object");
  const Json* list = TRY(member_of(value, record, name));
  if (!list->is_array()) return read_error(record, "invalid type at `" + std::string(name) + "`: expected an array");
  return list;
}

Json witness_json(const Witness& witness) {
  return Json{{"quote", witness.quote}, {"turn_id", witness.turn_id}};
}

// An absent witness is written as an explicit null, which optional_witness would read back as
// none.
Json optional_witness_json(const std::optional<Witness>& witness) {
  return witness ? witness_json(*witness) : Json(nullptr);
}

Json relation_json(const Relation& relation) {
  return Json{{"effective_time", optional_witness_json(relation.effective_time)},
              {"from", relation.from},
              {"kind", relation.kind.text()},
              {"source", witness_json(relation.source)},
              {"to", relation.to}};
}

Json claim_json(const Claim& claim) {
  return Json{{"source", witness_json(claim.source)}, {"valid_time", optional_witness_json(claim.valid_time)}};
}

// Floor division of milliseconds into seconds, added to the recording start; none on overflow.
std::optional<std::int64_t> spoken_at(const PacketTurn& turn) {
  // Integer division rounds toward zero, so a negative remainder takes one more second off: 1500
  // gives 1, -1500 gives -1 - 1 = -2, and -2000 stays -2.
  const std::int64_t seconds = turn.start_ms / 1000 - (turn.start_ms % 1000 < 0 ? 1 : 0);
  std::int64_t out = 0;
  if (__builtin_add_overflow(turn.recorded_at, seconds, &out)) return std::nullopt;
  return out;
}

// What a checked relation would mean for its earlier claim, in the host's words.
Json hypothetical_effect(const Relation& relation, const std::optional<periods::Period>& earlier,
                         std::span<const PacketTurn> turns, const SupportingExchange& exchange,
                         std::int32_t utc_offset) {
  // extract_claims calls this only for a relation whose ends and quotes have checked. Every kind
  // starts from this object, so even a change or a correction reports the earlier statement as
  // retained.
  Json effect{{"historical_assertion_retained", true}};
  // A kind without a readable value is handled like the word "unknown". LinksSelection::from_json
  // refuses such words, but a Relation can also be built without it.
  switch (relation.kind.value().value_or(RelationKind::unknown)) {
    case RelationKind::changes_from: {
      effect["operation"] = "world_change";
      std::optional<periods::Date> effective;
      if (relation.effective_time) {
        const auto period = witness_period(turns, exchange, utc_offset, *relation.effective_time);
        // Only the start of the resolved period counts as the date of change; a period with no
        // start leaves effective_from null.
        if (period && period->start) effective = period->start;
      }
      effect["effective_from"] = effective ? Json(periods::date_text(*effective)) : Json(nullptr);
      // Begins as unresolved, and the branch below overwrites both keys together once an end for
      // the earlier period can be worked out.
      effect["earlier_period_if_change"] = nullptr;
      effect["unresolved"] = true;
      // Needs both a change date and an earlier period. An earlier period that starts on or after
      // the change date can't be cut there, so it stays unresolved: a start of 10 May with a
      // change on 10 May does. One without a start is accepted.
      if (effective && earlier && !(earlier->start && *earlier->start >= *effective)) {
        // The change can shorten the earlier period but not extend it. With a change on 1 May, an
        // end of 1 June becomes 1 May, an end of 1 April stays, and an open end becomes 1 May.
        const periods::Date end = earlier->end ? std::min(*earlier->end, *effective) : *effective;
        effect["earlier_period_if_change"] = periods::period_json(earlier->start, end);
        effect["unresolved"] = false;
      }
      break;
    }
    case RelationKind::corrects_claim:
      effect["operation"] = "belief_revision";
      // A correction reports the earlier period uncut, unlike changes_from, because no change date
      // is involved.
      effect["target_period"] = earlier ? periods::period_json(*earlier) : Json(nullptr);
      effect["meaning"] = texts::kCorrectionMeaning;
      break;
    case RelationKind::confirms:
      effect["operation"] = "corroboration";
      break;
    case RelationKind::proposes:
      effect["operation"] = "proposal";
      effect["establishes_change"] = false;
      break;
    case RelationKind::disputes:
      effect["operation"] = "dispute";
      effect["resolves_dispute"] = false;
      break;
    case RelationKind::unknown:
      effect["operation"] = "unresolved";
      break;
  }
  return effect;
}

}  // namespace

// One malformed claim fails the reply, so no partial list is returned. The number of claims isn't
// limited here; extract_claims does that.
Result<ClaimsSelection> ClaimsSelection::from_json(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  const Json* list = TRY(list_of(value, "ClaimsSelection", "claims"));
  ClaimsSelection out;
  for (const auto& item : *list) {
    if (!item.is_object()) return read_error("Claim", "invalid type: expected an object");
    Claim claim;
    claim.source = TRY(read_witness(*TRY(member_of(item, "Claim", "source"))));
    claim.valid_time = TRY(optional_witness(item, "valid_time"));
    out.claims.push_back(std::move(claim));
  }
  return out;
}

// The ends are read as bare numbers because the claims aren't available here; extract_claims
// checks them against the list.
Result<LinksSelection> LinksSelection::from_json(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  const Json* list = TRY(list_of(value, "LinksSelection", "relations"));
  LinksSelection out;
  for (const auto& item : *list) {
    if (!item.is_object()) return read_error("Relation", "invalid type: expected an object");
    Relation relation;
    relation.from = TRY(claim_id_of(item, "Relation", "from"));
    relation.to = TRY(claim_id_of(item, "Relation", "to"));
    relation.kind = TRY(text_of(item, "Relation", "kind"));
    // The word is stored first and tested afterwards. "unknown" is itself one of the kinds and
    // passes; only words outside the vocabulary fail.
    if (!relation.kind.value())
      return read_error("Relation", "unknown variant `" + relation.kind.text() + "` at `kind`");
    relation.source = TRY(read_witness(*TRY(member_of(item, "Relation", "source"))));
    relation.effective_time = TRY(optional_witness(item, "effective_time"));
    out.relations.push_back(std::move(relation));
  }
  return out;
}

// Writes the selection as it was read, with no source checks, and keeps both arrays even when they
// are empty.
nlohmann::json TimelineState::to_json() const {
  Json out{{"claims", Json::array()}, {"relations", Json::array()}};
  for (const auto& claim : claims) out["claims"].push_back(claim_json(claim));
  for (const auto& relation : relations) out["relations"].push_back(relation_json(relation));
  return out;
}

std::string exchange_turns_json(std::span<const PacketTurn> turns, const SupportingExchange& exchange) {
  Json out = Json::array();
  for (const auto& turn : turns) {
    // Walking the packet and not the id list gives packet order whatever the order of the ids, and
    // an id that matches no turn adds nothing.
    if (std::find(exchange.exchange_turn_ids.begin(), exchange.exchange_turn_ids.end(), turn.id) ==
        exchange.exchange_turn_ids.end())
      continue;
    out.push_back(Json{{"text", turn.text}, {"turn_id", turn.id}});
  }
  return base::json::to_compact_string(out);
}

// The result points into `turns`, so that storage must outlive it. Null covers every failure: a
// bad quote length, a turn outside the exchange, or text that doesn't hold the quote.
const PacketTurn* find_quote_turn(std::span<const PacketTurn> turns, std::span<const std::string> exchange_ids,
                                  const Witness& witness) {
  if (witness.quote.empty() || witness.quote.size() > kWitnessQuoteLimit) return nullptr;
  if (std::find(exchange_ids.begin(), exchange_ids.end(), witness.turn_id) == exchange_ids.end()) return nullptr;
  for (const auto& turn : turns) {
    if (turn.id == witness.turn_id && source_validation::quote_matches_source(witness.quote, turn.text))
      return &turn;
  }
  return nullptr;
}

// Relative words are read from the day of the turn that holds them, which may differ from the turn
// of the claim's source. Each step can end in none: quote not found, time overflow, no local date,
// or words that don't resolve.
std::optional<periods::Period> witness_period(std::span<const PacketTurn> turns,
                                              const SupportingExchange& exchange, std::int32_t utc_offset,
                                              const Witness& witness) {
  const PacketTurn* turn = find_quote_turn(turns, exchange.exchange_turn_ids, witness);
  if (!turn) return std::nullopt;
  const auto spoken = spoken_at(*turn);
  if (!spoken) return std::nullopt;
  const auto date = periods::local_date(*spoken, utc_offset);
  if (!date) return std::nullopt;
  return periods::resolve_date_expression(witness.quote, *date);
}

nlohmann::json extract_claims(std::span<const PacketTurn> turns, const SupportingExchange& exchange,
                              const TimelineState* selection, std::int64_t processed_at,
                              std::int32_t utc_offset) {
  // The null test comes first, so the sizes are read only when a selection exists. Exactly 16
  // entries in a list still count as bounded.
  const bool bounded = selection && selection->claims.size() <= kTimelineLimit &&
                       selection->relations.size() <= kTimelineLimit;
  Json view{{"authority", texts::kTemporalAuthority},
            {"bounded_selection", bounded},
            {"claims", Json::array()},
            {"processed_at", processed_at},
            {"relations", Json::array()},
            {"version", 1}};
  if (!bounded) return view;
  const auto& ids = exchange.exchange_turn_ids;
  // Per claim, what the relation checks read: its source check and its applicable period.
  std::vector<bool> valid;
  // Both vectors get one entry per claim, even a failed one, so index i means the same claim in
  // each and relations can look up id - 1.
  std::vector<std::optional<periods::Period>> applicable;
  for (std::size_t i = 0; i < selection->claims.size(); ++i) {
    const Claim& claim = selection->claims[i];
    const PacketTurn* source = find_quote_turn(turns, ids, claim.source);
    // A claim without a time witness passes, but one whose time quote can't be placed is invalid
    // as a whole, even if its source quote checks.
    const bool time_checks = !claim.valid_time || find_quote_turn(turns, ids, *claim.valid_time);
    const bool source_valid = source && time_checks;
    std::optional<periods::Period> period;
    // The period can remain empty for a valid claim, when the quote is found but its words give no
    // period.
    if (source_valid && claim.valid_time) period = witness_period(turns, exchange, utc_offset, *claim.valid_time);
    valid.push_back(source_valid);
    applicable.push_back(period);
    const auto spoken = source ? spoken_at(*source) : std::nullopt;
    // Failed claims are listed too, so an id is always the claim's position: if the second of
    // three fails, the third still has id 3. Speaker, time and stable id depend on the source turn
    // alone and can appear on a claim marked invalid.
    view["claims"].push_back(Json{
        {"applicable_period", period ? periods::period_json(*period) : Json(nullptr)},
        {"id", i + 1},
        {"source", witness_json(claim.source)},
        {"source_valid", source_valid},
        {"speaker", source && source->speaker ? Json(*source->speaker) : Json(nullptr)},
        {"spoken_at", spoken ? Json(*spoken) : Json(nullptr)},
        {"stable_id", source ? Json(source->stable_id) : Json(nullptr)},
        {"valid_time_quote", optional_witness_json(claim.valid_time)},
    });
  }
  const std::size_t count = selection->claims.size();
  for (const Relation& relation : selection->relations) {
    // The range tests must come before the lookups: an end of 0 would wrap around when 1 is
    // subtracted, and with two claims an end of 3 would read past the vector. A relation from a
    // claim to itself, or touching an invalid claim, fails.
    const bool ends_valid = relation.from >= 1 && relation.to >= 1 && relation.from != relation.to &&
                            relation.from <= count && relation.to <= count && valid[relation.from - 1] &&
                            valid[relation.to - 1];
    const bool source_valid =
        ends_valid && find_quote_turn(turns, ids, relation.source) &&
        (!relation.effective_time || find_quote_turn(turns, ids, *relation.effective_time));
    // A failed relation stays in the view with a null effect. The effect is computed only when
    // source_valid holds, which also proves that from - 1 is in range.
    view["relations"].push_back(Json{
        {"hypothetical_effect",
         source_valid ? hypothetical_effect(relation, applicable[relation.from - 1], turns, exchange, utc_offset)
                      : Json(nullptr)},
        {"relation", relation_json(relation)},
        {"source_valid", source_valid},
    });
  }
  return view;
}

std::string checked_view_text(const nlohmann::json& view) {
  // Works on a copy, so the caller's view keeps processed_at, the stable ids and the failed
  // entries.
  Json checked = view;
  checked.erase("processed_at");
  for (const char* list : {"claims", "relations"}) {
    auto found = checked.find(list);
    if (found == checked.end() || !found->is_array()) continue;
    Json kept = Json::array();
    for (auto& entry : *found) {
      const auto flag = entry.find("source_valid");
      // Only a JSON boolean true passes; a missing flag, the number 1 or the string "true" drops
      // the entry.
      if (flag == entry.end() || *flag != true) continue;
      entry.erase("stable_id");
      kept.push_back(std::move(entry));
    }
    *found = std::move(kept);
  }
  std::string text = base::json::to_compact_string(checked);
  // An oversized view is replaced as a whole, because cutting the text would leave broken JSON.
  // The limit counts bytes: 6000 passes and 6001 doesn't.
  if (text.size() > kCheckedViewLimit)
    text = base::json::to_compact_string(Json{{"authority", "unresolved"}, {"reason", texts::kOversizedViewReason}});
  return text;
}

// Ids are taken from the entries and not counted again, so when claim 2 of 3 fails the result is 1
// and 3, the same ids that checked_view_text leaves in its text.
std::vector<std::uint64_t> checked_claim_ids(const nlohmann::json& claims) {
  std::vector<std::uint64_t> out;
  if (!claims.is_array()) return out;
  for (const auto& claim : claims) {
    if (!claim.is_object()) continue;
    const auto flag = claim.find("source_valid");
    const auto id = claim.find("id");
    if (flag == claim.end() || *flag != true || id == claim.end()) continue;
    // extract_claims writes ids as unsigned, but a number held as a signed integer is also taken
    // when it isn't negative. Other id types are skipped.
    if (id->is_number_unsigned())
      out.push_back(id->get<std::uint64_t>());
    else if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
      out.push_back(static_cast<std::uint64_t>(id->get<std::int64_t>()));
  }
  return out;
}

nlohmann::json links_schema(std::span<const std::uint64_t> ids) {
  Json schema = claims_schema();
  schema["required"] = Json::array({"relations"});
  schema["properties"].erase("claims");
  // Refers into `schema`, so the assignments below edit it in place. operator[] creates missing
  // keys, so this path must follow the layout of claims_schema or the limits would land where no
  // relation is described.
  Json& relation = schema["properties"]["relations"]["items"]["properties"];
  const Json end{{"type", "integer"}, {"enum", Json(std::vector<std::uint64_t>(ids.begin(), ids.end()))}};
  relation["from"] = end;
  relation["to"] = end;
  return schema;
}

std::string links_message(std::string_view turns_json, std::string_view view_text) {
  return "Complete canonical exchange: " + std::string(turns_json) + "\nImmutable checked claims: " +
         std::string(view_text);
}

}  // namespace corvalune::discover::dialogue_graph::timeline
