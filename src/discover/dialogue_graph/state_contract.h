#pragma once
// The frozen state contract of a Discover branch: which statement state (agreed, refused, proposed …)
// and which applicable time its answer must have. Planning freezes it; the statement status and time
// audit compares the dialogue against it. Also the shared verdict of a quoted span.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::discover::dialogue_graph {

// What a check decides about a quoted span.
enum class SpanDecision : std::uint8_t { keep, replace, reject, unknown };

struct StateContract {
  std::string requested_state = "unresolved";
  std::string state_span;
  std::string requested_time = "unresolved";
  std::string time_span;
  std::string time_scope = "unresolved";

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
