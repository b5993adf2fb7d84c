#pragma once
// The question road of a candidate that occurs only inside questions: a question does not assert its
// premise. A stage names the question turns (the witness); the host builds the question-only reading;
// the reply turns that visibly follow the questions are read on their own by a second stage, and a third
// compares the question with those independent propositions. The host accepts a confirmation only when
// every quote is literal, the reply follows the question and its own proposition asserts or affirms.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"
#include "discover/dialogue_graph/replies.h"

namespace corvalune::discover::dialogue_graph {

inline constexpr std::size_t kQuestionIdLimit = 4;
inline constexpr std::size_t kPropositionLimit = 4;
inline constexpr std::size_t kPropositionBytes = 1'000;
inline constexpr std::size_t kConfirmationInputLimit = 16'000;

// The rendered question-only reading (kind "question_only"), or none.
std::optional<SupportingExchange> question_only_reading(const TurnPacket& packet,
                                                        std::span<const std::string> question_turn_ids,
                                                        std::string_view candidate);

// The packet turns that may answer the witnessed questions, in packet order.
std::vector<const PacketTurn*> reply_turns(const TurnPacket& packet, const QuestionWitness& witness);
// {"replies":[{"id","text"}…]}: what the reply-proposition stage reads.
std::string replies_message(std::span<const PacketTurn* const> replies);

// The user message of the confirmation stage, or none when the propositions do not check.
std::optional<std::string> confirmation_input(const TurnPacket& packet, const QuestionWitness& witness,
                                              const ReplyPropositions& propositions);
// The four-line confirmation note, or none when the confirmation does not hold.
std::optional<std::string> check_question_confirmation(const TurnPacket& packet,
                                                       const QuestionWitness& witness,
                                                       const ReplyPropositions& propositions,
                                                       const QuestionConfirmation& confirmation,
                                                       std::string_view candidate);

}  // namespace corvalune::discover::dialogue_graph
