#pragma once
// The frozen state contract of a Discover branch: which statement state (agreed, refused, proposed …)
// and which applicable time its answer must have. Planning freezes it; the statement status and time
// audit compares the dialogue against it. Also the shared verdict of a quoted span.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "discover/words/vocabulary.h"

namespace corvalune::discover::dialogue_graph {

// What a check decides about a quoted span.
enum class SpanDecision : std::uint8_t { keep, replace, reject, unknown };

// The statement state an answer must have.
enum class RequestedState : std::uint8_t {
  any,
  agreed,
  factual,
  refused,
  proposed,
  disputed,
  confirmed,
  corrected,
  cancelled,
  conditional,
  unresolved
};
inline constexpr Vocabulary<RequestedState, 11> kRequestedStateWords{{{
    {RequestedState::any, "any"},
    {RequestedState::agreed, "agreed"},
    {RequestedState::factual, "factual"},
    {RequestedState::refused, "refused"},
    {RequestedState::proposed, "proposed"},
    {RequestedState::disputed, "disputed"},
    {RequestedState::confirmed, "confirmed"},
    {RequestedState::corrected, "corrected"},
    {RequestedState::cancelled, "cancelled"},
    {RequestedState::conditional, "conditional"},
    {RequestedState::unresolved, "unresolved"},
}}};
// The time the answer must apply to.
enum class RequestedTime : std::uint8_t { unspecified, current, historical, future, change, unresolved };
inline constexpr Vocabulary<RequestedTime, 6> kRequestedTimeWords{{{
    {RequestedTime::unspecified, "unspecified"},
    {RequestedTime::current, "current"},
    {RequestedTime::historical, "historical"},
    {RequestedTime::future, "future"},
    {RequestedTime::change, "change"},
    {RequestedTime::unresolved, "unresolved"},
}}};
// What the requested time restricts: the fact itself or the recordings searched.
enum class TimeScope : std::uint8_t { fact, recording, unspecified, unresolved };
inline constexpr Vocabulary<TimeScope, 4> kTimeScopeWords{{{
    {TimeScope::fact, "fact"},
    {TimeScope::recording, "recording"},
    {TimeScope::unspecified, "unspecified"},
    {TimeScope::unresolved, "unresolved"},
}}};

// The three words are kept as written (a stored contract reads back the same, a word outside its table
// included) with their values.
struct StateContract {
  VocabularyWord<kRequestedStateWords> requested_state = RequestedState::unresolved;
  std::string state_span;
  VocabularyWord<kRequestedTimeWords> requested_time = RequestedTime::unresolved;
  std::string time_span;
  VocabularyWord<kTimeScopeWords> time_scope = TimeScope::unresolved;

  // The neutral contract of a branch before its contract stages run.
  static StateContract unresolved() { return {}; }
  bool operator==(const StateContract&) const = default;
  // An object (state/time accepted for the long names; unknown or repeated keys fail) or an array of the
  // four or five strings; a missing time scope reads as empty.
  static Result<StateContract> from_json(std::string_view text);
  // The compact object with the five keys in order.
  std::string to_json() const;

  // A resolved state, a specified time that restricts the fact itself, and time words to read.
  bool requests_fact_time() const;
  // Nothing is unresolved, and the contract asks for a state other than "any" or for a fact period.
  bool constrains() const;
  // The time scope is the fact's and the requested time is specified.
  bool fact_period() const;
};

}  // namespace corvalune::discover::dialogue_graph
