/*
 * Works out, for each branch answered from passages, which state and which time the question asks
 * about, and stores the result in run.contracts under the branch's position. State and time are
 * asked in separate model stages, so one can fail without losing the other. An answer counts only
 * if validate_state_contract accepts it, which ties the quoted spans to the question's own words.
 * When the time stage fails, a smaller witness stage may still establish that no period was named.
 * Last, the fact rule may lift the branch's limit on recording dates.
 */
#include "discover/planning/statement_state.h"

#include <fmt/format.h>

#include "discover/run/model_call.h"
#include "discover/words/planning_json.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"
#include "discover/words/texts.h"
#include "discover/planning/timeframe.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;

using dialogue_graph::RequestedState;
using dialogue_graph::RequestedTime;
using dialogue_graph::TimeScope;

// Counted in bytes of UTF-8, not characters: 240 bytes hold 240 ASCII letters but only 120
// Cyrillic ones.
constexpr std::size_t kSpanBytes = 240;

// Reads the named members, all required; a repeated member is refused by the reader.
Result<std::vector<std::string>> required_texts(std::string_view text,
                                                std::initializer_list<std::string_view> names) {
  // The values come back in the order of names, and callers pick them by position, so the two
  // lists must stay in step.
  auto object = TRY(planning_json::parse_object(text));
  std::vector<std::string> values;
  for (auto name : names) {
    if (!object.contains(std::string(name))) return fail(uncoded, fmt::format(kMissingFieldFormat, name));
    values.push_back(TRY(planning_json::text(object, name)));
  }
  return values;
}

// "" for an empty string, none for null, missing or unreadable.
std::optional<std::string> witness_words(std::string_view reply) {
  // There are two levels of none here: the outer one means the reply could not be read, the inner
  // one means null or missing. Both end up as none, so the caller can act on an explicit empty
  // string alone.
  auto read = read_reply_value<std::optional<std::string>>(
      reply, [](std::string_view text) -> Result<std::optional<std::string>> {
        auto object = TRY(planning_json::parse_object(text));
        auto found = object.find("period_words");
        if (found == object.end() || found->is_null()) return std::optional<std::string>();
        if (!found->is_string()) return fail(uncoded, "invalid type at `period_words`: expected a string or null");
        return std::optional<std::string>(found->get<std::string>());
      });
  if (!read) return std::nullopt;
  return *read;
}

// One requirement stage: two attempts; the accepted fields, or none.
std::optional<StateContract> requirement_stage(ContractWork& work, std::string_view label,
                                               std::string_view instruction, const std::string& user,
                                               bool state_axis) {
  // A failed call, unreadable fields and a contract that does not validate each use up one
  // attempt. The second attempt wraps the same user text in the retry wording.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = call_model(work.run, label, instruction,
                              attempt == 0 ? user : fmt::format(fmt::runtime(kStatementRetryFormat), user),
                              180, 0.1f, reply_schema(label, work.run.switches));
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    StateContract candidate;
    if (state_axis) {
      auto fields = read_reply_value<std::vector<std::string>>(outcome.text, [](std::string_view text) {
        return required_texts(text, {"requested_state", "state_span"});
      });
      if (!fields) continue;
      // Only half of the contract was asked for. The time half is filled with values that pass
      // validation, unspecified with an empty span, so that one validator serves both stages.
      candidate = {(*fields)[0], (*fields)[1], RequestedTime::unspecified, "", TimeScope::unspecified};
    } else {
      auto fields = read_reply_value<std::vector<std::string>>(outcome.text, [](std::string_view text) {
        return required_texts(text, {"requested_time", "time_span", "time_scope"});
      });
      if (!fields) continue;
      // Here the state half is the filler: "any" is accepted without a quoted span.
      candidate = {RequestedState::any, "", (*fields)[0], (*fields)[1], (*fields)[2]};
    }
    if (auto valid = validate_state_contract(candidate, work.question)) return valid;
  }
  return std::nullopt;
}

// Branch k must already have its contract, because the rule reads it; both callers make sure of
// that.
void apply_fact_rule(ContractWork& work, std::uint64_t k) {
  auto& contracts = work.run.contracts;
  if (contracts.state_contracts[k].time_scope != TimeScope::fact) return;
  // A fact restricted to a period may be reported in a later recording: the recordings stay unrestricted.
  auto act = work.run.branch_claim_acts.find(k);
  // Entity descriptions and overviews keep the timeframe they have. A branch without a recorded
  // claim act counts as not broad, so its timeframe is opened.
  const bool broad = act != work.run.branch_claim_acts.end() &&
                     (act->second == ClaimAct::entity_description || act->second == ClaimAct::overview_or_summary);
  if (!broad) contracts.branch_timeframes[k] = BranchTimeframe::any();
}

}  // namespace

// Returns a corrected copy or none; the candidate itself is not changed. Scope is checked against
// time first, then each span against its length limit and the question.
std::optional<StateContract> validate_state_contract(const StateContract& candidate,
                                                     std::string_view question) {
  StateContract contract = candidate;
  const auto state = contract.requested_state.value();
  const auto time = contract.requested_time.value();
  const auto scope = contract.time_scope.value();
  // A word outside the known vocabulary has no value, which rejects the whole candidate.
  if (!state || !time || !scope) return std::nullopt;
  switch (*time) {
    case RequestedTime::current:
    case RequestedTime::historical:
    case RequestedTime::future:
    case RequestedTime::change:
      // A definite time must say what it applies to, the fact or the recording; an unspecified or
      // unresolved scope is refused.
      if (scope != TimeScope::fact && scope != TimeScope::recording) return std::nullopt;
      break;
    case RequestedTime::unspecified:
      // A quoted period contradicts "unspecified", so the pair is refused. A leftover scope is
      // merely reset: unspecified with scope "recording" is accepted and comes out with scope
      // unspecified.
      if (!contract.time_span.empty()) return std::nullopt;
      contract.time_scope = TimeScope::unspecified;
      break;
    // An open time is accepted with any known scope, and with or without a span.
    case RequestedTime::unresolved:
      break;
  }
  if (contract.state_span.size() > kSpanBytes) return std::nullopt;
  // A span that is given must match the question; an empty one is allowed only where no definite
  // state is claimed. This keeps the model from asserting a state the user did not express.
  if (!contract.state_span.empty()
          ? !quote_matches_source(contract.state_span, question)
          : state != RequestedState::any && state != RequestedState::unresolved)
    return std::nullopt;
  if (contract.time_span.size() > kSpanBytes) return std::nullopt;
  // The same rule for time. For "What did we decide last year?", historical with the span "last
  // year" can pass, while historical with an empty span is refused.
  if (!contract.time_span.empty() ? !quote_matches_source(contract.time_span, question)
                                  : time != RequestedTime::unspecified && time != RequestedTime::unresolved)
    return std::nullopt;
  return contract;
}

void run_statement_stages(ContractWork& work) {
  auto& contracts = work.run.contracts;
  for (std::uint64_t k = 0; k < work.branches.size(); ++k) {
    const ResearchBranch& branch = work.branches[k];
    if (branch.answer_from_recording) continue;
    // The fact rule still runs for a frozen contract because it changes the branch's timeframe,
    // which is kept apart from the contract.
    if (contracts.state_contracts.contains(k)) {  // planned before: the contract stays frozen
      apply_fact_rule(work, k);
      continue;
    }
    // The date is given in the run's own UTC offset, so that words such as "yesterday" can be
    // placed.
    const std::string user =
        fmt::format("Question date: {}\nQuestion: {}\nBranch: {}",
                    local_date_text(work.run.utc_offset_seconds, work.run.now), work.question, branch.label);
    // Starting from unresolved means that a stage without an accepted answer leaves its half open
    // instead of claiming that nothing was asked.
    StateContract contract = StateContract::unresolved();
    if (auto state = requirement_stage(work, "contract-statement-state", kStateInstruction, user, true)) {
      // Only the state half is copied. The time half of this result is filler, and taking it over
      // would turn an unresolved time into an unspecified one.
      contract.requested_state = state->requested_state;
      contract.state_span = state->state_span;
    }
    if (auto time = requirement_stage(work, "contract-statement-time", kTimeInstruction, user, false)) {
      contract.requested_time = time->requested_time;
      contract.time_span = time->time_span;
      contract.time_scope = time->time_scope;
    } else {
      // Allowing null lets the model decline to answer, which is kept distinct from the empty
      // string that says no period is named.
      Json schema = {{"type", "object"},
                     {"additionalProperties", false},
                     {"required", {"period_words"}},
                     {"properties", {{"period_words", {{"type", {"string", "null"}}}}}}};
      auto outcome = call_model(work.run, "contract-time-witness", kTimeWitnessInstruction,
                                fmt::format("Question: {}\nBranch: {}", work.question, branch.label), 128,
                                0.1f, std::move(schema));
      if (outcome.kind == StageOutcome::Kind::reply) {
        auto words = witness_words(outcome.text);
        // Only the empty string settles the time. Period words, null or an unreadable reply leave
        // it unresolved, since the words alone do not say which time is meant.
        if (words && words->empty()) {
          contract.requested_time = RequestedTime::unspecified;
          contract.time_span.clear();
          contract.time_scope = TimeScope::unspecified;
        }
      }
    }
    // Stored even if both halves are still unresolved, so a later pass over the same contracts
    // finds the entry and does not ask the model again.
    contracts.state_contracts[k] = contract;
    // Must follow the assignment above, because the rule reads the stored time scope.
    apply_fact_rule(work, k);
  }
}

}  // namespace corvalune::discover
