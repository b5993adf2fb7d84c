#include "discover/dialogue_graph/question_road.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "discover/dialogue_graph/dialogue_view.h"
#include "discover/dialogue_graph/texts.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover::dialogue_graph {
namespace {

using Json = nlohmann::json;  // keys in byte order
using source_validation::quote_matches_source;


bool contains(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool has_key(const PacketTurn& turn, const std::string& key) {
  return std::find(turn.evidence_keys.begin(), turn.evidence_keys.end(), key) != turn.evidence_keys.end();
}

// A key every listed turn holds.
bool common_key(std::span<const PacketTurn* const> turns, const PacketTurn& with) {
  for (const auto& key : with.evidence_keys) {
    if (std::all_of(turns.begin(), turns.end(), [&](const PacketTurn* turn) { return has_key(*turn, key); }))
      return true;
  }
  return false;
}

const PacketTurn* find_reply(std::span<const PacketTurn* const> replies, std::string_view id) {
  for (const PacketTurn* turn : replies)
    if (turn->id == id) return turn;
  return nullptr;
}

}  // namespace

std::optional<SupportingExchange> question_only_reading(const TurnPacket& packet,
                                                        std::span<const std::string> question_turn_ids,
                                                        std::string_view candidate) {
  // 1. Asked only, by one to four named questions.
  if (!candidate_only_in_questions(packet.turns, candidate) || question_turn_ids.empty() ||
      question_turn_ids.size() > kQuestionIdLimit)
    return std::nullopt;
  // 2. Every turn bearing the candidate is named.
  for (const auto& turn : packet.turns)
    if (bears_candidate(turn, candidate) && !contains(question_turn_ids, turn.id)) return std::nullopt;
  // 3, 4. Every name is a distinct packet turn bearing the candidate.
  std::vector<const PacketTurn*> questions;
  std::set<std::string_view> seen;
  for (const auto& id : question_turn_ids) {
    const PacketTurn* turn = packet.find(id);
    if (!turn || !bears_candidate(*turn, candidate) || !seen.insert(id).second) return std::nullopt;
    questions.push_back(turn);
  }
  // 5. One recording and one passage.
  for (const PacketTurn* turn : questions)
    if (turn->session_id != questions.front()->session_id) return std::nullopt;
  if (!common_key(questions, *questions.front())) return std::nullopt;
  // 6. The question-only description, rendered.
  std::vector<FieldSource> asked;
  const PacketTurn* first = nullptr;
  for (const auto& turn : packet.turns) {
    if (!contains(question_turn_ids, turn.id)) continue;
    asked.push_back(FieldSource{turn.id, turn.text});
    if (!first) first = &turn;
  }
  if (!first) return std::nullopt;
  FactFields fields;
  fields.fields = {
      ClaimField{FactField::subject, "", {}},
      ClaimField{FactField::property, std::string(texts::kQuestionOnlyProperty), asked},
      ClaimField{FactField::value, std::string(candidate), {FieldSource{first->id, std::string(candidate)}}},
      ClaimField{FactField::unit, "", {}},
      ClaimField{FactField::status, std::string(kExchangeKindWords.word(ExchangeKind::question_only)), asked},
      ClaimField{FactField::timeframe, "", {}},
  };
  fields.assertion = AssertionLabel{ExchangeKind::question_only, {question_turn_ids.begin(), question_turn_ids.end()}};
  auto exchange = render_supporting_exchange(packet, fields, candidate);
  if (!exchange) return std::nullopt;
  // 7. Every question is shown in the exchange.
  for (const auto& id : question_turn_ids)
    if (!contains(exchange->exchange_turn_ids, id)) return std::nullopt;
  return exchange;
}

std::vector<const PacketTurn*> reply_turns(const TurnPacket& packet, const QuestionWitness& witness) {
  std::vector<const PacketTurn*> questions;
  for (const auto& turn : packet.turns)
    if (contains(witness.question_turn_ids, turn.id)) questions.push_back(&turn);
  std::vector<const PacketTurn*> replies;
  if (questions.empty() || witness.confirmation_turn_ids.size() > kQuestionIdLimit) return replies;
  for (const auto& turn : packet.turns) {
    if (!contains(witness.confirmation_turn_ids, turn.id) || contains(witness.question_turn_ids, turn.id))
      continue;
    const bool same_recording =
        std::all_of(questions.begin(), questions.end(),
                    [&](const PacketTurn* question) { return question->session_id == turn.session_id; });
    if (!same_recording || !common_key(questions, turn)) continue;
    const bool follows = std::any_of(questions.begin(), questions.end(), [&](const PacketTurn* question) {
      return visibly_precedes(packet.order, question->id, turn.id);
    });
    if (follows) replies.push_back(&turn);
  }
  return replies;
}

std::string replies_message(std::span<const PacketTurn* const> replies) {
  Json list = Json::array();
  for (const PacketTurn* turn : replies) list.push_back(Json{{"id", turn->id}, {"text", turn->text}});
  return base::json::to_compact_string(Json{{"replies", list}});
}

std::optional<std::string> confirmation_input(const TurnPacket& packet, const QuestionWitness& witness,
                                              const ReplyPropositions& propositions) {
  const auto replies = reply_turns(packet, witness);
  // 1, 2. One to four propositions, each on its own reply turn, quoting it literally.
  if (propositions.replies.empty() || propositions.replies.size() > kPropositionLimit) return std::nullopt;
  std::set<std::string_view> named;
  Json independent = Json::array();
  for (const auto& reply : propositions.replies) {
    const PacketTurn* turn = find_reply(replies, reply.turn_id);
    if (!turn || !named.insert(reply.turn_id).second || base::is_blank(reply.quote) ||
        base::is_blank(reply.proposition) || reply.proposition.size() > kPropositionBytes ||
        !reply.act.value() ||
        !quote_matches_source(reply.quote, turn->text))
      return std::nullopt;
    independent.push_back(Json{{"act", reply.act.text()},
                               {"proposition", reply.proposition},
                               {"quote", reply.quote},
                               {"turn_id", reply.turn_id}});
  }
  // 3. The request.
  Json questions = Json::array();
  for (const auto& turn : packet.turns)
    if (contains(witness.question_turn_ids, turn.id))
      questions.push_back(Json{{"id", turn.id}, {"text", turn.text}});
  Json reply_list = Json::array();
  for (const PacketTurn* turn : replies) reply_list.push_back(Json{{"id", turn->id}, {"text", turn->text}});
  const std::string text =
      base::json::to_compact_string(Json{{"canonical_context", canonical_dialogue_json(packet)},
                                         {"independent_reply_propositions", independent},
                                         {"questions", questions},
                                         {"replies", reply_list},
                                         {"visible_order", order_links_value(packet.order)}});
  if (text.size() > kConfirmationInputLimit) return std::nullopt;
  return text;
}

std::optional<std::string> check_question_confirmation(const TurnPacket& packet,
                                                       const QuestionWitness& witness,
                                                       const ReplyPropositions& propositions,
                                                       const QuestionConfirmation& confirmation,
                                                       std::string_view candidate) {
  // 1. The reading and the request still stand.
  if (!question_only_reading(packet, witness.question_turn_ids, candidate) ||
      !confirmation_input(packet, witness, propositions))
    return std::nullopt;
  // 2. Confirmed.
  if (confirmation.relation != ConfirmationRelation::confirms) return std::nullopt;
  // 3. A witnessed question turn.
  if (!contains(witness.question_turn_ids, confirmation.question_turn_id)) return std::nullopt;
  const PacketTurn* question = packet.find(confirmation.question_turn_id);
  if (!question) return std::nullopt;
  // 4. A reply turn.
  const auto replies = reply_turns(packet, witness);
  const PacketTurn* reply = find_reply(replies, confirmation.reply_turn_id);
  if (!reply) return std::nullopt;
  // 5. Whose own proposition asserts or affirms.
  const ReplyProposition* read = nullptr;
  for (const auto& proposition : propositions.replies) {
    if (proposition.turn_id == reply->id) {
      read = &proposition;
      break;
    }
  }
  if (!read || (read->act != ReplyAct::assertion && read->act != ReplyAct::affirmation)) return std::nullopt;
  // 6. The reply follows the question.
  if (!visibly_precedes(packet.order, question->id, reply->id)) return std::nullopt;
  // 7, 8. Literal quotes.
  if (!quote_matches_source(candidate, confirmation.question_quote) ||
      !quote_matches_source(confirmation.question_quote, question->text) ||
      base::is_blank(confirmation.reply_quote) ||
      !quote_matches_source(confirmation.reply_quote, read->quote))
    return std::nullopt;
  // 9. The note.
  return std::string(texts::kConfirmationLead) + "\nQuestion " + question->id + ": " + question->text +
         "\nReply " + reply->id + ": " + reply->text +
         "\nIndependent reply proposition: " + read->proposition;
}

}  // namespace corvalune::discover::dialogue_graph
