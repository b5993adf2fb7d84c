#pragma once
// From a model's description of one fact to checked fields, the rendered supporting exchange and the
// memory proposal. A model cites packet turns; the host attaches the turns' own words (the candidate
// itself for the value), checks every quote against its turn, and renders the block of field lines and
// canonical turns that later stages and the memory read. Pure functions: "none" skips the fact.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/dialogue_graph/packet.h"
#include "discover/dialogue_graph/replies.h"
#include "memory/proposal.h"

namespace corvalune::discover::dialogue_graph {

inline constexpr std::size_t kExchangeTextLimit = 12'000;
inline constexpr std::size_t kSupportingTurnLimit = 8;
inline constexpr std::size_t kCitedTurnLimit = 4;
inline constexpr std::string_view kStatusNotice =
    "Status retained in canonical source witnesses; not summarized.";

// The six fields of a fact, in their fixed order.
enum class FactField : std::uint8_t { subject, property, value, unit, status, timeframe };
inline constexpr Vocabulary<FactField, 6> kFactFieldWords{{{
    {FactField::subject, "subject"},
    {FactField::property, "property"},
    {FactField::value, "value"},
    {FactField::unit, "unit"},
    {FactField::status, "status"},
    {FactField::timeframe, "timeframe"},
}}};

struct FieldSource {
  std::string turn_id;
  std::string quote;
  bool operator==(const FieldSource&) const = default;
};

struct ClaimField {
  VocabularyWord<kFactFieldWords> name;
  std::string text;
  std::vector<FieldSource> sources;
  bool operator==(const ClaimField&) const = default;
};

// A speech act of the exchange: on the turn `turn_id`, about the candidate in `candidate_turn_id`.
struct SelectedEvent {
  std::string turn_id;
  std::string candidate_turn_id;
  VocabularyWord<source_status::kStatementStateWords> state;
  std::string quote;
  bool operator==(const SelectedEvent&) const = default;
};

// What kind of source the supporting exchange is: a statement, a question only asked, or one the
// conversation confirmed; the reader's own label of a fact is kept as written.
enum class ExchangeKind : std::uint8_t { statement, unresolved, question_only, confirmed_question };
inline constexpr Vocabulary<ExchangeKind, 4> kExchangeKindWords{{{
    {ExchangeKind::statement, "statement"},
    {ExchangeKind::unresolved, "unresolved"},
    {ExchangeKind::question_only, "question_only"},
    {ExchangeKind::confirmed_question, "confirmed_question"},
}}};

struct AssertionLabel {
  VocabularyWord<kExchangeKindWords> label;
  std::vector<std::string> turn_ids;
  bool operator==(const AssertionLabel&) const = default;
};

struct FactFields {
  std::vector<ClaimField> fields;  // one per name, in the fixed order
  std::vector<SelectedEvent> events;
  std::optional<AssertionLabel> assertion;
  bool operator==(const FactFields&) const = default;

  ClaimField* field(FactField name);
};

struct SupportingExchange {
  std::string text;                            // at most 12,000 bytes
  std::vector<std::string> exchange_turn_ids;  // the canonical turns shown, in packet order
  std::vector<std::string> value_turn_ids;     // turns whose value quote lies inside the candidate
  VocabularyWord<kExchangeKindWords> kind;     // statement or the assertion label
  std::string candidate;
  std::int64_t session_id = 0;
  bool operator==(const SupportingExchange&) const = default;
};

// The sources' quotes joined by "; ", or the fixed notice when that is longer than 640 bytes.
std::string status_text(std::span<const FieldSource> sources);

std::optional<FactFields> derive_fact_fields(const TurnPacket& packet, const FactSelection& selection,
                                             std::string_view candidate);
std::optional<SupportingExchange> render_supporting_exchange(const TurnPacket& packet,
                                                             const FactFields& fields,
                                                             std::string_view candidate);
std::optional<memory::Proposal> assemble_fact_proposal(std::span<const PacketTurn> turns,
                                                       const FactFields& fields,
                                                       const SupportingExchange& exchange,
                                                       const memory::Provenance& provenance);

// The proposal's field `name` against the source turns (a source's index is its turn's position there).
std::optional<memory::Field> field_from_selection(std::span<const ClaimField> fields,
                                                  std::span<const PacketTurn> source_turns,
                                                  std::string_view candidate, FactField name);
std::optional<std::vector<memory::SourceEvent>> events_from_selection(
    std::span<const SelectedEvent> events, std::span<const PacketTurn> source_turns);

}  // namespace corvalune::discover::dialogue_graph
