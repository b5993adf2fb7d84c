#pragma once
// Dialogue verification of a quoted candidate: what the conversation around an exact quote really
// establishes, asked of stages that never see the user's question. A candidate found only inside
// questions takes the question road first (witness, independent reply propositions, confirmation); then
// the fact road describes the fact in six fields with cited turns, the host checks and renders them, a
// second stage annotates the speech acts around the candidate, and the checked fact is offered to the
// memory when the run learns claims.

#include <optional>
#include <string>
#include <string_view>

#include "discover/dialogue_graph/dialogue_run.h"
#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"
#include "memory/proposal.h"

namespace corvalune::discover::dialogue_graph {

// The supporting exchange of the candidate: of kind "question_only" for an unconfirmed question,
// "confirmed_question" for a confirmed one whose fact was described, else the fact road's kind; none when
// nothing could be checked.
std::optional<SupportingExchange> verify_dialogue_candidate(DialogueRun& run, const TurnPacket& packet,
                                                            std::string_view candidate);

// "Supplied exact candidate: {candidate}\nCanonical dialogue:\n{canonical dialogue}".
std::string base_message(const TurnPacket& packet, std::string_view candidate);
// "Candidate: {candidate}\nOrdered source turns:\n" and one "T1 [speaker]: text" line per turn.
std::string events_message(const TurnPacket& packet, std::string_view candidate);
// The provenance of a fact the fact road learns: its protocol digest and the run's model.
memory::Provenance fact_provenance(const DialogueRun& run);

}  // namespace corvalune::discover::dialogue_graph
