#pragma once
// The statement status of a matched candidate: the reply schemas and records of the two status stages
// ("verify-dialogue-status" for a dated fact, "verify-dialogue-status-undated" otherwise) and the host's
// checks of a reply. Nothing the model says is trusted as given: every turn a statement or link names
// must be a turn of the candidate's exchange, every quote a literal span of its turn, the statements'
// source words are attached by the host, and a support verdict must rest on the candidate's own words
// or on an explicit confirmation bridge. The checks answer false, none or an empty list; they never
// raise.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"
#include "discover/dialogue_graph/replies.h"
#include "discover/dialogue_graph/state_contract.h"

namespace corvalune::discover::dialogue_graph::source_status {

inline constexpr std::size_t kStatusTurnLimit = 4;
inline constexpr std::size_t kStatementLimit = 8;
inline constexpr std::size_t kLinkLimit = 8;
inline constexpr std::size_t kWitnessLimit = 8;
inline constexpr std::size_t kCitedQuoteLimit = 12'000;

// --- Reply records (every one refuses a key it does not declare, except FactSpan) ---
struct FactSpan {
  std::string turn_id;
  std::string quote;
  bool operator==(const FactSpan&) const = default;
};

struct StateStatement {
  std::string turn_id;
  VocabularyWord<kStatementStateWords> state;  // also read from `terms_state`; kept as written
  std::string value_quote;  // empty when absent
  std::string valid_time_quote;
  bool operator==(const StateStatement&) const = default;
};
// What a link says about its target statement. A canonical link's kinds other than same_terms
// (different_terms, different_subject, unresolved) are outside the table: such a link never passes.
enum class LinkKind : std::uint8_t { changes, cancels, confirms, corrects, contradicts, conditions, same_terms };
inline constexpr Vocabulary<LinkKind, 7> kLinkKindWords{{{
    {LinkKind::changes, "changes"},
    {LinkKind::cancels, "cancels"},
    {LinkKind::confirms, "confirms"},
    {LinkKind::corrects, "corrects"},
    {LinkKind::contradicts, "contradicts"},
    {LinkKind::conditions, "conditions"},
    {LinkKind::same_terms, "same_terms"},
}}};

struct StateLink {
  std::uint64_t from = 0;  // one-based statement positions
  std::uint64_t to = 0;
  VocabularyWord<kLinkKindWords> kind;  // kept as written
  std::string turn_id;
  std::string quote;  // empty when absent
  bool operator==(const StateLink&) const = default;
};
// What the other statements do to the candidate for the requested period.
enum class LaterEffect : std::uint8_t {
  no_change,
  later_change,
  same_period_correction,
  same_period_conflict,
  unknown,
};
inline constexpr Vocabulary<LaterEffect, 5> kLaterEffectWords{{{
    {LaterEffect::no_change, "no_change"},
    {LaterEffect::later_change, "later_change"},
    {LaterEffect::same_period_correction, "same_period_correction"},
    {LaterEffect::same_period_conflict, "same_period_conflict"},
    {LaterEffect::unknown, "unknown"},
}}};
struct PeriodSelection {
  SelectedCheck check;
  VocabularyWord<kLaterEffectWords> later_effect;  // kept as written
  std::vector<FactSpan> witnesses;
  bool operator==(const PeriodSelection&) const = default;
};
// The dated reply, and the form both stages' replies take once read (the undated one converted).
struct StatusSelection {
  std::optional<PeriodSelection> period;  // absent or null: none
  SelectedCheck status;
  std::vector<StateStatement> statements;
  std::vector<StateLink> links;
  // Set once the host attached every statement's source words.
  bool host_quotes = false;
  bool operator==(const StatusSelection&) const = default;

  static Result<StatusSelection> from_value(const nlohmann::json& value);
  // {"links", "period" (when given), "statements", "status"} as the audit record keeps it.
  nlohmann::json to_json(bool with_period) const;
};
struct CanonicalLink {
  std::string from_turn_id;
  std::string to_turn_id;
  std::string kind;
  bool operator==(const CanonicalLink&) const = default;
};
// The undated reply: states keyed by turn id (held in ascending key order).
struct CanonicalSelection {
  SelectedCheck status;
  std::map<std::string, std::string> states;
  std::vector<CanonicalLink> links;
  bool operator==(const CanonicalSelection&) const = default;

  static Result<CanonicalSelection> from_value(const nlohmann::json& value);
  // One statement per state in key order (empty quotes); one link per canonical link, its ends the
  // positions of the statements on its two turns (0 when there is none), on the target turn, unquoted.
  StatusSelection converted() const;
};

// --- Schemas ---
// The undated stage's schema for this exchange: states keyed by the exchange's turns that exist among
// `turns` (in the order of `turns`), a state required for each of them that holds the candidate, and
// link ends among the same ids.
nlohmann::json undated_statements_schema(std::span<const PacketTurn> turns, const SupportingExchange& exchange);

// --- Checks ---
// Gives every statement its source words: the candidate on a candidate turn (which must hold it
// literally), the whole turn text elsewhere; false, leaving the selection unchanged, when a statement
// names no turn of the exchange.
bool attach_value_quotes(std::span<const PacketTurn> turns, StatusSelection& selection,
                         const SupportingExchange& exchange);
// The undated stage's confirmation links (same_terms between two different exchange turns) quote their
// target turn's whole text; every other link's quote is emptied.
void quote_canonical_links(std::span<const PacketTurn> turns, StatusSelection& selection,
                           const SupportingExchange& exchange);
// Every statement on an exchange turn; no statements only with "unresolved"; a "support" needs a
// statement on a candidate turn whose value quote lies inside the candidate.
bool statements_support_candidate(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                  const SupportingExchange& exchange);

struct CheckedStatus {
  std::optional<CheckVerdict> verdict;  // none: a word outside the table
  std::string verdict_word;             // as written, stored word for word
  std::string reason;
  std::vector<std::pair<std::string, std::string>> cited;  // (turn id, turn text)
  bool operator==(const CheckedStatus&) const = default;
  // {"factor": "status", "reason", "spans": [{"quote", "turn_id"}], "verdict"}.
  nlohmann::json to_json() const;
};
// The check's record when the reply keeps within its limits and every statement is well formed; with
// `dated` false a non-empty valid-time quote must be literal in its turn too.
std::optional<CheckedStatus> checked_status(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                            bool dated);
// Any record made from a check object (the period check is read the same way); none for repeated ids
// or ids that name no turn.
std::optional<CheckedStatus> checked_record(std::span<const PacketTurn> turns, const SelectedCheck& check);

enum class Outcome : std::uint8_t { support, refute, unresolved, invalid };
Outcome status_outcome(std::span<const PacketTurn> turns, std::span<const CheckedStatus> records,
                       std::span<const std::string> exchange_turn_ids);

bool any_candidate_turn(std::span<const std::string> turn_ids, std::span<const PacketTurn> turns);
// The links that pass the link checks, in order (none unless the statements support the candidate and
// the checked status can be built). `quote_flag` lets a link quote its target statement's own words.
std::vector<StateLink> checked_links(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                     const SupportingExchange& exchange, bool dated, bool quote_flag);
nlohmann::json checked_links_json(std::span<const StateLink> links);
// A "confirms" link from a statement on a turn holding the candidate to an "accepted" statement on a turn
// the check cites.
bool confirms_bridge(std::span<const StateLink> links, const StatusSelection& selection,
                     std::span<const PacketTurn> turns, const SelectedCheck& check);
// One-based positions of the statements on candidate turns whose value quote lies inside the candidate.
std::vector<std::size_t> candidate_statements(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                              const SupportingExchange& exchange);
// [{"quote", "statement", "turn_id"}] for each statement whose non-empty valid-time quote is literal in its
// exchange turn.
nlohmann::json checked_statement_times(std::span<const PacketTurn> turns, const StatusSelection& selection,
                                       const SupportingExchange& exchange);
// Whether a statement state gives the requested state.
bool state_satisfies(std::optional<RequestedState> requested_state, std::optional<StatementState> state);

}  // namespace corvalune::discover::dialogue_graph::source_status
