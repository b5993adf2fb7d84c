#include "discover/words/claim_vocabulary.h"

#include <array>

#include "base/text.h"

namespace corvalune::discover {
namespace {

constexpr std::array<std::string_view, 13> kAnswerKinds{
    "date",   "plan",   "price",   "count",    "cause",    "other",       "person",
    "effect", "status", "setting", "duration", "decision", "confirmation"};

constexpr std::array<std::string_view, 17> kClaimActs{"other",
                                                      "recording_time",
                                                      "blocker_or_risk",
                                                      "status_or_report",
                                                      "recording_people",
                                                      "entity_description",
                                                      "recording_identity",
                                                      "overview_or_summary",
                                                      "cause_or_explanation",
                                                      "person_qualification",
                                                      "objection_or_pushback",
                                                      "decision_or_agreement",
                                                      "commitment_or_promise",
                                                      "quantity_or_attribute",
                                                      "discovery_or_observation",
                                                      "preference_or_requirement",
                                                      "proposal_or_recommendation"};

template <std::size_t N>
std::optional<std::string_view> find_word(const std::array<std::string_view, N>& table,
                                          std::string_view text) {
  const auto trimmed = base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string folded = base::ascii_lower(trimmed);
  for (const auto word : table)
    if (word.size() == folded.size() && word == folded) return word;
  return std::nullopt;
}

}  // namespace

std::optional<AnswerKind> AnswerKind::parse(std::string_view text) {
  if (auto word = find_word(kAnswerKinds, text)) return AnswerKind{*word};
  return std::nullopt;
}

std::optional<ClaimAct> ClaimAct::parse(std::string_view text) {
  if (auto label = find_word(kClaimActs, text)) return ClaimAct{*label};
  return std::nullopt;
}

bool ClaimAct::is_briefing() const {
  return label == "status_or_report" || label == "entity_description" || label == "overview_or_summary";
}
bool ClaimAct::is_overview() const {
  return label == "overview_or_summary";
}
bool ClaimAct::is_recording() const {
  return label == "recording_time" || label == "recording_identity" || label == "recording_people";
}

bool claim_act_needs_passage(std::string_view text) {
  const auto act = ClaimAct::parse(text);
  return act && act->label != "other" && !act->is_recording();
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
