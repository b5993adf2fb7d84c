#pragma once
// The statement status and time audit of one matched candidate: when a branch's frozen contract asks
// for more than a bare fact (a state such as agreed or refused, or a fact that must hold in a stated
// period), the candidate must show that state and that time in the recorded conversation. The model
// is asked about the exchange's statements (and, for a period, its time claims) without the question;
// every reply is checked on the host, each attempt is recorded as one research_statement_audits row,
// and at most two attempts decide. Superseded, moved or cancelled values therefore never pass as the
// current one: a later change refutes or leaves unresolved a requested period it does not cover.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "discover/dialogue_graph/dialogue_run.h"
#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"
#include "discover/dialogue_graph/state_contract.h"

namespace corvalune::discover::dialogue_graph {

// Above this many model calls the timeline stages are skipped (the status stages still run).
inline constexpr std::uint32_t kTimelineCallLimit = 33;

// The host's status message of the status stages (without the undated note or a repair note);
// `annotations` is the calendar annotations object, or null.
std::string status_message(const DialogueRun& run, const TurnPacket& packet, const SupportingExchange& exchange,
                           const StateContract& contract, const nlohmann::json& annotations);

// The calendar annotations of a fact-period contract: the requested period read from the contract's time
// words at the question's local date, and each exchange turn's calendar mentions read at its
// recording's local date.
nlohmann::json calendar_annotations(const TurnPacket& packet, const SupportingExchange& exchange,
                                    const StateContract& contract, std::int64_t question_time,
                                    std::int32_t utc_offset);

// Keep, reject or unknown. Without a store (a test double) the rows are not written; with one, a row
// that cannot be written ends the audit with unknown.
SpanDecision audit_statement_status(DialogueRun& run, const TurnPacket& packet, const SupportingExchange& exchange,
                                    const StateContract& contract, std::optional<std::int64_t> branch_index);

}  // namespace corvalune::discover::dialogue_graph
