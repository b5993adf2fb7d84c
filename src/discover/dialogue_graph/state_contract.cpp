/*
 * Reads a state contract from JSON, writes it back, and answers the three questions the audit asks
 * of it. Both accepted input shapes fill the same five string slots, and the contract is built
 * from them only after every check has passed, so a failure never yields a half-filled contract.
 * The writer uses the long key names, which the reader also accepts. The predicates only compare
 * stored words and keep no state of their own.
 */
#include "discover/dialogue_graph/state_contract.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace corvalune::discover::dialogue_graph {

Result<StateContract> StateContract::from_json(std::string_view text) {
  auto value = TRY(base::json::parse(text));
  std::string fields[5];  // state, state span, time, time span, time scope (optional: absent reads as empty)
  const auto contract = [&] { return StateContract{fields[0], fields[1], fields[2], fields[3], fields[4]}; };
  if (value.is_array()) {
    if (value.size() < 4 || value.size() > 5)
      return fail(uncoded, std::string("invalid length: expected 4 or 5"));
    // Position alone decides the meaning here. With four strings the loop ends at index 3, so
    // fields[4], the time scope, stays empty.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) return fail(uncoded, std::string("invalid type: expected a string"));
      fields[i] = value[i].get<std::string>();
    }
    return contract();
  }
  if (!value.is_object()) return fail(uncoded, std::string("invalid type: expected a state contract"));
  bool seen[5] = {};
  for (const auto& [key, member] : value.items()) {
    int slot = -1;
    // The short and the long name share one slot, so an object holding both "state" and
    // "requested_state" fails as a duplicate even if the values agree.
    if (key == "requested_state" || key == "state")
      slot = 0;
    else if (key == "state_span")
      slot = 1;
    else if (key == "requested_time" || key == "time")
      slot = 2;
    else if (key == "time_span")
      slot = 3;
    else if (key == "time_scope")
      slot = 4;
    if (slot < 0) return fail(uncoded, "unknown field `" + key + "`");
    if (seen[slot]) return fail(uncoded, "duplicate field `" + key + "`");
    // Null is not a string either: a time scope may be left out, but "time_scope": null fails.
    if (!member.is_string()) return fail(uncoded, "invalid type for `" + key + "`: expected a string");
    seen[slot] = true;
    fields[slot] = member.get<std::string>();
  }
  static constexpr std::string_view kNames[] = {"requested_state", "state_span", "requested_time",
                                                "time_span"};
  // Stops before slot 4 because the time scope is optional. The error gives the long name even
  // where the short one would do.
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return fail(uncoded, "missing field `" + std::string(kNames[i]) + "`");
  return contract();
}

std::string StateContract::to_json() const {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and change
  // the stored text.
  nlohmann::ordered_json out;
  out["requested_state"] = requested_state.text();
  out["state_span"] = state_span;
  out["requested_time"] = requested_time.text();
  out["time_span"] = time_span;
  out["time_scope"] = time_scope.text();
  return base::json::to_compact_string(out);
}

bool StateContract::requests_fact_time() const {
  // Stricter than fact_period(): with scope "fact", time "current" and a time span of spaces,
  // fact_period() is true but this is false. The audit then runs its dated stage without asking
  // the checks for fact time.
  return requested_state != RequestedState::unresolved && requested_time != RequestedTime::unresolved &&
         requested_time != RequestedTime::unspecified && time_scope == TimeScope::fact &&
         !base::is_blank(time_span);
}

bool StateContract::constrains() const {
  if (requested_state == RequestedState::unresolved || requested_time == RequestedTime::unresolved ||
      time_scope == TimeScope::unresolved)
    return false;
  // With state "any" and time "current", scope "recording" gives false and the audit keeps the
  // candidate unasked; scope "fact" gives true.
  return requested_state != RequestedState::any || fact_period();
}

bool StateContract::fact_period() const {
  return time_scope == TimeScope::fact && requested_time != RequestedTime::unspecified;
}

}  // namespace corvalune::discover::dialogue_graph
