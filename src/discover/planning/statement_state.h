#pragma once
// The statement state and time each passage branch asks for ("which limit did the committee approve"
// asks for agreed terms; "which fee applied last year" for a historical fact), frozen before any
// transcript is read; a time that restricts the fact rather than the recordings lifts the branch's
// recording window.

#include <optional>
#include <string_view>

#include "discover/run/branch_record.h"
#include "discover/planning/contract_planner.h"

namespace corvalune::discover {

// The candidate with its time scope normalised, or none when it breaks an invariant.
std::optional<StateContract> validate_state_contract(const StateContract& candidate,
                                                     std::string_view question);

void run_statement_stages(ContractWork& work);

}  // namespace corvalune::discover
