#pragma once
// The timeline of a candidate's supporting exchange: the literal claims the conversation makes with the
// literal words that say when each applies ("verify-dialogue-timeline"), and the explicit relations
// between checked claims ("verify-dialogue-timeline-links"). The model only points at words: the host
// checks every quote against the canonical turns, resolves every time witness to local days itself, and
// labels the result as source-linked hypotheses in a bounded temporal view.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"
#include "discover/dialogue_graph/periods.h"

namespace corvalune::discover::dialogue_graph::timeline {

inline constexpr std::size_t kTimelineLimit = 16;  // claims and relations a view takes
inline constexpr std::size_t kWitnessQuoteLimit = 1200;
inline constexpr std::size_t kCheckedViewLimit = 6000;

// Reply records: extra keys are skipped, a key given twice or a missing required one fails the reply.
struct Witness {
  std::string turn_id;
  std::string quote;
  bool operator==(const Witness&) const = default;
};
struct Claim {
  Witness source;
  std::optional<Witness> valid_time;  // absent or null: none
  bool operator==(const Claim&) const = default;
};
struct ClaimsSelection {
  std::vector<Claim> claims;
  bool operator==(const ClaimsSelection&) const = default;
  static Result<ClaimsSelection> from_json(std::string_view text);
};
// What a later claim does to an earlier one.
enum class RelationKind : std::uint8_t { changes_from, corrects_claim, confirms, proposes, disputes, unknown };
inline constexpr Vocabulary<RelationKind, 6> kRelationKindWords{{{
    {RelationKind::changes_from, "changes_from"},
    {RelationKind::corrects_claim, "corrects_claim"},
    {RelationKind::confirms, "confirms"},
    {RelationKind::proposes, "proposes"},
    {RelationKind::disputes, "disputes"},
    {RelationKind::unknown, "unknown"},
}}};

// `kind` is one of the six relation kinds (any other word fails the reply); from and to are one-based
// claim ids, from the earlier (target) claim to the new one.
struct Relation {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  VocabularyWord<kRelationKindWords> kind;
  Witness source;
  std::optional<Witness> effective_time;
  bool operator==(const Relation&) const = default;
};
struct LinksSelection {
  std::vector<Relation> relations;
  bool operator==(const LinksSelection&) const = default;
  static Result<LinksSelection> from_json(std::string_view text);
};

// The claims of the timeline stage with the relations of the links stage (empty until it succeeds).
struct TimelineState {
  std::vector<Claim> claims;
  std::vector<Relation> relations;
  bool operator==(const TimelineState&) const = default;
  // {"claims": [...], "relations": [...]} as the audit record keeps it.
  nlohmann::json to_json() const;
};

// The stage's user message: [{"text", "turn_id"}] for each packet turn among the exchange's turns.
std::string exchange_turns_json(std::span<const PacketTurn> turns, const SupportingExchange& exchange);

// The first exchange turn named by the witness whose text holds its quote (1 to 1,200 bytes).
const PacketTurn* find_quote_turn(std::span<const PacketTurn> turns, std::span<const std::string> exchange_ids,
                                  const Witness& witness);
// The witness's words read as a period from the local date its turn was spoken at the run's offset.
std::optional<periods::Period> witness_period(std::span<const PacketTurn> turns,
                                              const SupportingExchange& exchange, std::int32_t utc_offset,
                                              const Witness& witness);

// The temporal view {"authority", "bounded_selection", "claims", "processed_at", "relations", "version"}.
// Without a selection, or with more than 16 claims or relations, the lists are empty and
// bounded_selection is false.
nlohmann::json extract_claims(std::span<const PacketTurn> turns, const SupportingExchange& exchange,
                              const TimelineState* selection, std::int64_t processed_at,
                              std::int32_t utc_offset);

// The first view as the links stage reads it: without processed_at, only source-valid claims (without
// stable_id) and relations, compact; the fixed "unresolved" object when longer than 6,000 bytes.
std::string checked_view_text(const nlohmann::json& view);
// The ids of the source-valid claims of a view's "claims" array, in order.
std::vector<std::uint64_t> checked_claim_ids(const nlohmann::json& claims);

// The links stage's reply schema: the claims schema asking for relations only, their ends among `ids`.
nlohmann::json links_schema(std::span<const std::uint64_t> ids);
// "Complete canonical exchange: …\nImmutable checked claims: …".
std::string links_message(std::string_view turns_json, std::string_view view_text);

}  // namespace corvalune::discover::dialogue_graph::timeline
