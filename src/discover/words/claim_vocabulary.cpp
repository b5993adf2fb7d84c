#include "discover/words/claim_vocabulary.h"

#include "base/text.h"

namespace corvalune::discover {

std::optional<AnswerKind> parse_answer_kind(std::string_view text) {
  return kAnswerKindWords.parse_folded(text);
}
std::optional<ClaimAct> parse_claim_act(std::string_view text) {
  return kClaimActWords.parse_folded(text);
}
std::string_view word_of(AnswerKind kind) {
  return kAnswerKindWords.word(kind);
}
std::string_view word_of(ClaimAct act) {
  return kClaimActWords.word(act);
}

bool is_scalar(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::date:
    case AnswerKind::count:
    case AnswerKind::price:
    case AnswerKind::setting:
    case AnswerKind::duration:
      return true;
    case AnswerKind::plan:
    case AnswerKind::cause:
    case AnswerKind::other:
    case AnswerKind::person:
    case AnswerKind::effect:
    case AnswerKind::status:
    case AnswerKind::decision:
    case AnswerKind::confirmation:
      return false;
  }
  return false;
}

namespace {

// The groups of acts the planner treats alike; every act is in one, so a new act must be placed.
enum class ActGroup { briefing, recording, other };

ActGroup act_group(ClaimAct act) {
  switch (act) {
    case ClaimAct::status_or_report:
    case ClaimAct::entity_description:
    case ClaimAct::overview_or_summary:
      return ActGroup::briefing;
    case ClaimAct::recording_time:
    case ClaimAct::recording_identity:
    case ClaimAct::recording_people:
      return ActGroup::recording;
    case ClaimAct::other:
    case ClaimAct::blocker_or_risk:
    case ClaimAct::cause_or_explanation:
    case ClaimAct::person_qualification:
    case ClaimAct::objection_or_pushback:
    case ClaimAct::decision_or_agreement:
    case ClaimAct::commitment_or_promise:
    case ClaimAct::quantity_or_attribute:
    case ClaimAct::discovery_or_observation:
    case ClaimAct::preference_or_requirement:
    case ClaimAct::proposal_or_recommendation:
      return ActGroup::other;
  }
  return ActGroup::other;
}

}  // namespace

bool is_briefing(ClaimAct act) {
  return act_group(act) == ActGroup::briefing;
}

bool is_recording(ClaimAct act) {
  return act_group(act) == ActGroup::recording;
}

bool needs_passage(ClaimAct act) {
  return act != ClaimAct::other && !is_recording(act);
}

std::optional<std::string> normalize_claim_template(std::string_view text) {
  std::string collapsed = base::collapse_white_space(text);
  if (collapsed.empty()) return std::nullopt;
  if (base::scalar_count(collapsed) > kMostTemplateCharacters) return std::nullopt;
  std::size_t slots = 0;
  for (auto at = collapsed.find(kAnswerSlot); at != std::string::npos;
       at = collapsed.find(kAnswerSlot, at + kAnswerSlot.size()))
    ++slots;
  if (slots != 1) return std::nullopt;
  return collapsed;
}

}  // namespace corvalune::discover
