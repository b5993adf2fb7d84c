/*
 * Finds the exchange that supports a candidate by putting narrow questions to the model and
 * checking the answers against the packet. verify_dialogue_candidate takes the question road first
 * when the candidate stands only in questions, then the fact road, handing over a Confirmation if
 * one was reached. A missing reply or failed check gives none, and the caller falls back to a
 * second attempt, unannotated fields, the question-only reading or no result. A fact attempt that
 * yields an exchange also offers it to the memory store through learn.
 */
#include "discover/dialogue_graph/verification.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/sha256.h"
#include "discover/dialogue_graph/dialogue_view.h"
#include "discover/dialogue_graph/endpoints.h"
#include "discover/dialogue_graph/question_road.h"
#include "discover/dialogue_graph/replies.h"
#include "discover/dialogue_graph/texts.h"
#include "memory/ledger.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover::dialogue_graph {
namespace {

using source_validation::quote_matches_source;

constexpr std::uint32_t kWitnessTokens = 220;
constexpr std::uint32_t kPropositionTokens = 650;
constexpr std::uint32_t kConfirmationTokens = 400;
// Shared by the fact selection and the source events requests.
constexpr std::uint32_t kFactTokens = 1024;
// Both bounds are inclusive: two, three or four events are accepted.
constexpr std::size_t kEventsMin = 2;
constexpr std::size_t kEventsMax = 4;

// A question confirmed by an independently read reply, carried into the fact road.
struct Confirmation {
  // Both turn ids must appear in the exchange of a fact attempt before it is marked as a confirmed
  // question.
  std::string question_turn_id;
  std::string reply_turn_id;
  // Put in front of the exchange text, where it counts toward kExchangeTextLimit.
  std::string note;
  // The reading returned if the fact road then finds no exchange.
  SupportingExchange question_only;
};

// The name carries a hash of both instruction texts, so editing either one gives newly learned
// facts a different protocol. The newline keeps the border between the texts part of the hash. The
// static local is built once, on first use.
const std::string& fact_protocol() {
  static const std::string protocol = [] {
    base::Sha256 digest;
    digest.update(texts::kFactInstruction);
    digest.update("\n");
    digest.update(texts::kSourceEventsInstruction);
    return std::string(texts::kFactProtocolLabel) + base::to_hex(digest.finish());
  }();
  return protocol;
}

bool has_id(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The exchange's canonical turns: the packet turns it shows, in packet order.
std::vector<CanonicalTurn> exchange_turns(const TurnPacket& packet, const SupportingExchange& exchange) {
  std::vector<CanonicalTurn> out;
  for (const auto& turn : packet.turns) {
    if (has_id(exchange.exchange_turn_ids, turn.id)) out.push_back(turn);
  }
  return out;
}

// The events of the annotation when every one of them checks against the exchange; none otherwise. Each
// checked event is held by its two packet positions (event turn, candidate turn) and resolved against the
// exchange's canonical turns: one position that names no turn of the exchange discards the whole list,
// never leaving a partial one.
std::optional<std::vector<SelectedEvent>> checked_events(const TurnPacket& packet,
                                                         const EventSelection& reply,
                                                         const SupportingExchange& exchange,
                                                         std::string_view candidate) {
  const auto& events = reply.events;
  if (events.size() < kEventsMin || events.size() > kEventsMax) return std::nullopt;
  // At least one event must give a known state in a turn other than its candidate turn; events
  // that merely restate the candidate turn don't count as an answer.
  const bool answered = std::any_of(events.begin(), events.end(), [](const Event& event) {
    return event.turn_id != event.candidate_turn_id && event.state.value() &&
           event.state != source_status::StatementState::unknown;
  });
  if (!answered) return std::nullopt;
  std::vector<UnresolvedEvent> held;
  std::optional<std::size_t> previous;
  bool on_candidate = false;
  for (const auto& event : events) {
    if (!event.state.value()) return std::nullopt;
    const auto at = packet.position(event.turn_id);
    // Positions must rise strictly, so events at 2, 5, 5 or at 5, 2 are refused, as is a turn id
    // missing from the packet. Two events can therefore never share a turn.
    if (!at || (previous && *at <= *previous)) return std::nullopt;
    previous = at;
    const auto candidate_at = packet.position(event.candidate_turn_id);
    if (!candidate_at) return std::nullopt;
    const PacketTurn& turn = packet.turns[*at];
    const PacketTurn& candidate_turn = packet.turns[*candidate_at];
    // The candidate turn must bear the candidate itself and belong to the same session as the
    // event, so an answer can't be borrowed from another session.
    if (!bears_candidate(candidate_turn, candidate) || turn.session_id != candidate_turn.session_id)
      return std::nullopt;
    // An event on the candidate turn needs no order check; any other must come visibly after the
    // turn that raised the candidate.
    if (turn.id != candidate_turn.id && !visibly_precedes(packet.order, candidate_turn.id, turn.id))
      return std::nullopt;
    // An empty quote is allowed and stands for the whole turn text, filled in below when the event
    // is held.
    if (!event.quote.empty() && !quote_matches_source(event.quote, turn.text)) return std::nullopt;
    // Tracks whether some event sits on its own candidate turn. Together with the answer test
    // above, a list must contain both such an event and one from another turn.
    on_candidate = on_candidate || *at == *candidate_at;
    held.push_back(
        UnresolvedEvent{event.state.text(), event.quote.empty() ? turn.text : event.quote, *at, *candidate_at});
  }
  if (!on_candidate) return std::nullopt;
  // Every event has passed against the packet by now, but its turns may still lie outside the
  // exchange, and that is settled here for the list as a whole.
  const auto resolved = resolve_event_endpoints(packet, exchange_turns(packet, exchange), held);
  if (!resolved) return std::nullopt;
  std::vector<SelectedEvent> out;
  for (const auto& event : *resolved)
    out.push_back(SelectedEvent{event.first_id, event.second_id, event.first, event.second});
  return out;
}

// The fields with the annotated events and a status re-grounded in the events' own words.
std::optional<FactFields> with_source_events(DialogueRun& run, const TurnPacket& packet,
                                             const FactFields& fields, const SupportingExchange& exchange,
                                             std::string_view candidate) {
  auto reply =
      ask_record<EventSelection>(run, {"verify-dialogue-source-events", texts::kSourceEventsInstruction,
                                       events_message(packet, candidate), kFactTokens});
  if (!reply) return std::nullopt;
  auto events = checked_events(packet, *reply, exchange, candidate);
  if (!events) return std::nullopt;
  // Edits a copy, so the caller can go on with the original fields if this returns none.
  FactFields out = fields;
  out.events = *events;
  ClaimField* status = out.field(FactField::status);
  if (!status) return std::nullopt;
  // Old sources must go first, or the new status text would mix them with the events' words.
  // Events with an unknown state remain in the event list but don't support the status.
  status->sources.clear();
  for (const auto& event : *events)
    if (event.state != source_status::StatementState::unknown)
      status->sources.push_back(FieldSource{event.turn_id, event.quote});
  status->text = status_text(status->sources);
  return out;
}

void learn(DialogueRun& run, const TurnPacket& packet, const FactFields& fields,
           const SupportingExchange& exchange) {
  const auto revision = run.memory_source_revision();
  store::StoreHandle* store = run.store();
  // Learning is optional: without a source revision or a store the exchange is still returned,
  // just not retained.
  if (!revision || !store) return;
  auto proposal = assemble_fact_proposal(packet.turns, fields, exchange, fact_provenance(run));
  if (!proposal) return;
  // A refused claim only prints a notice and doesn't affect the verification result. The explicit
  // length is needed because the text is printed from a pointer and a size.
  if (!memory::learn_claim(*store, *revision, *proposal))
    std::fprintf(stderr, "%.*s\n", static_cast<int>(texts::kNotRetained.size()), texts::kNotRetained.data());
}

// One attempt of the fact road.
std::optional<SupportingExchange> fact_attempt(DialogueRun& run, const TurnPacket& packet,
                                               std::string_view candidate, std::string_view label,
                                               std::string user,
                                               const std::optional<Confirmation>& confirmation) {
  auto selection =
      ask_record<FactSelection>(run, {label, texts::kFactInstruction, std::move(user), kFactTokens});
  if (!selection) return std::nullopt;
  auto first_fields = derive_fact_fields(packet, *selection, candidate);
  if (!first_fields) return std::nullopt;
  auto first = render_supporting_exchange(packet, *first_fields, candidate);
  if (!first) return std::nullopt;
  FactFields fields = *first_fields;
  // checked_events needs events in at least two different turns, so a one-turn exchange could not
  // pass and the extra request is skipped.
  if (first->exchange_turn_ids.size() >= 2) {
    // The annotation is adopted only if the exchange still renders with it; otherwise the attempt
    // goes on with the first fields instead of failing.
    if (auto annotated = with_source_events(run, packet, *first_fields, *first, candidate);
        annotated && render_supporting_exchange(packet, *annotated, candidate))
      fields = std::move(*annotated);
  }
  // Rendered again because the fields may now hold events and a new status; `first` only served to
  // check them.
  auto exchange = render_supporting_exchange(packet, fields, candidate);
  if (!exchange) return std::nullopt;
  // An exchange that lacks either the question or the reply keeps its own kind and text, and the
  // confirmation is left out without failing the attempt.
  if (confirmation && has_id(exchange->exchange_turn_ids, confirmation->question_turn_id) &&
      has_id(exchange->exchange_turn_ids, confirmation->reply_turn_id)) {
    exchange->kind = ExchangeKind::confirmed_question;
    exchange->text = confirmation->note + "\n" + exchange->text;
    // Tested again because the note lengthens the text. Returning here, before learn, means an
    // oversized exchange is not retained.
    if (exchange->text.size() > kExchangeTextLimit) return std::nullopt;
  }
  learn(run, packet, fields, *exchange);
  return exchange;
}

// Makes at most two attempts, and the second runs only when the first gives nothing. It repeats
// the same message with the review note added, under its own label. Both apply the same checks and
// the same confirmation.
std::optional<SupportingExchange> fact_road(DialogueRun& run, const TurnPacket& packet,
                                            std::string_view candidate, const std::string& base,
                                            const std::optional<Confirmation>& confirmation) {
  if (auto exchange = fact_attempt(run, packet, candidate, "verify-dialogue-fact", base, confirmation))
    return exchange;
  return fact_attempt(run, packet, candidate, "verify-dialogue-fact-review",
                      base + "\n" + std::string(texts::kFactReviewNote), confirmation);
}

// Steps 3 to 8: the witness, the question-only reading and, when a reply confirms it, the confirmation.
// Sets `question_only` whenever the reading exists.
std::optional<Confirmation> question_road(DialogueRun& run, const TurnPacket& packet,
                                          std::string_view candidate, const std::string& base,
                                          std::optional<SupportingExchange>& question_only) {
  auto witness = ask_record<QuestionWitness>(
      run, {"verify-dialogue-question-witness", texts::kQuestionWitnessInstruction, base, kWitnessTokens});
  if (!witness) return std::nullopt;
  // Set before any reply is examined, so the caller can tell a witnessed question without
  // confirmation from no witnessed question at all. In the second case the fact road still runs.
  question_only = question_only_reading(packet, witness->question_turn_ids, candidate);
  if (!question_only) return std::nullopt;
  const auto replies = reply_turns(packet, *witness);
  if (replies.empty()) return std::nullopt;
  // This request holds only the reply turns, without the base message, so the replies are read
  // before the model is asked to match them to the question.
  auto propositions = ask_record<ReplyPropositions>(
      run, {"verify-dialogue-reply-proposition", texts::kReplyPropositionInstruction,
            replies_message(replies), kPropositionTokens});
  if (!propositions) return std::nullopt;
  auto request = confirmation_input(packet, *witness, *propositions);
  if (!request) return std::nullopt;
  auto confirmation = ask_record<QuestionConfirmation>(
      run, {"verify-dialogue-question-confirmation", texts::kQuestionConfirmationInstruction,
            std::move(*request), kConfirmationTokens});
  if (!confirmation) return std::nullopt;
  // The model's confirmation is not taken at its word: it is checked against the packet, the
  // witness and the propositions, and only then yields a note.
  auto note = check_question_confirmation(packet, *witness, *propositions, *confirmation, candidate);
  if (!note) return std::nullopt;
  // The reading is copied, not moved, because the caller's optional still refers to it.
  return Confirmation{confirmation->question_turn_id, confirmation->reply_turn_id, std::move(*note),
                      *question_only};
}

}  // namespace

std::string base_message(const TurnPacket& packet, std::string_view candidate) {
  return "Supplied exact candidate: " + std::string(candidate) + "\nCanonical dialogue:\n" +
         canonical_dialogue_json(packet);
}

// Each turn takes the form "t2 [unattributed]: hello", with the speaker in the brackets when
// known. The ids let the model's events name turns that checked_events can look up.
std::string events_message(const TurnPacket& packet, std::string_view candidate) {
  std::string out = "Candidate: " + std::string(candidate) + "\nOrdered source turns:";
  for (const auto& turn : packet.turns)
    out += "\n" + turn.id + " [" + turn.speaker.value_or("unattributed") + "]: " + turn.text;
  return out;
}

// Ties a learned fact to the instruction texts and the model behind it; the last field is left
// empty.
memory::Provenance fact_provenance(const DialogueRun& run) {
  return memory::Provenance{fact_protocol(), run.model_descriptor(), std::nullopt};
}

std::optional<SupportingExchange> verify_dialogue_candidate(DialogueRun& run, const TurnPacket& packet,
                                                            std::string_view candidate) {
  const std::string base = base_message(packet, candidate);
  std::optional<Confirmation> confirmation;
  // When the candidate also stands outside questions, the question road is skipped and
  // `confirmation` stays empty for the fact road.
  if (candidate_only_in_questions(packet.turns, candidate)) {
    std::optional<SupportingExchange> question_only;
    confirmation = question_road(run, packet, candidate, base, question_only);
    // A witnessed question that no reply confirmed is the candidate's reading; the fact road is skipped.
    if (question_only && !confirmation) return question_only;
  }
  if (auto exchange = fact_road(run, packet, candidate, base, confirmation)) return exchange;
  // Reached when a reply confirmed the question but neither fact attempt gave an exchange; the
  // result is then the question-only reading, without the confirmation note.
  if (confirmation) return confirmation->question_only;
  return std::nullopt;
}

}  // namespace corvalune::discover::dialogue_graph
