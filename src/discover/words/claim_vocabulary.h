#pragma once
// The closed vocabulary of a branch's frozen evidence contract: its answer kind, its claim act and its
// claim template. Every reader of a contract (planning, the controller, verification, the run's status
// and the resume of a saved run) parses the stored texts here; none interprets them itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discover/words/vocabulary.h"

namespace corvalune::discover {

// The kind of value a branch's answer must be.
enum class AnswerKind : std::uint8_t {
  date,
  plan,
  price,
  count,
  cause,
  other,
  person,
  effect,
  status,
  setting,
  duration,
  decision,
  confirmation,
};
inline constexpr Vocabulary<AnswerKind, 13> kAnswerKindWords{{{
    {AnswerKind::date, "date"},
    {AnswerKind::plan, "plan"},
    {AnswerKind::price, "price"},
    {AnswerKind::count, "count"},
    {AnswerKind::cause, "cause"},
    {AnswerKind::other, "other"},
    {AnswerKind::person, "person"},
    {AnswerKind::effect, "effect"},
    {AnswerKind::status, "status"},
    {AnswerKind::setting, "setting"},
    {AnswerKind::duration, "duration"},
    {AnswerKind::decision, "decision"},
    {AnswerKind::confirmation, "confirmation"},
}}};

// What kind of statement a branch looks for.
enum class ClaimAct : std::uint8_t {
  other,
  recording_time,
  blocker_or_risk,
  status_or_report,
  recording_people,
  entity_description,
  recording_identity,
  overview_or_summary,
  cause_or_explanation,
  person_qualification,
  objection_or_pushback,
  decision_or_agreement,
  commitment_or_promise,
  quantity_or_attribute,
  discovery_or_observation,
  preference_or_requirement,
  proposal_or_recommendation,
};
inline constexpr Vocabulary<ClaimAct, 17> kClaimActWords{{{
    {ClaimAct::other, "other"},
    {ClaimAct::recording_time, "recording_time"},
    {ClaimAct::blocker_or_risk, "blocker_or_risk"},
    {ClaimAct::status_or_report, "status_or_report"},
    {ClaimAct::recording_people, "recording_people"},
    {ClaimAct::entity_description, "entity_description"},
    {ClaimAct::recording_identity, "recording_identity"},
    {ClaimAct::overview_or_summary, "overview_or_summary"},
    {ClaimAct::cause_or_explanation, "cause_or_explanation"},
    {ClaimAct::person_qualification, "person_qualification"},
    {ClaimAct::objection_or_pushback, "objection_or_pushback"},
    {ClaimAct::decision_or_agreement, "decision_or_agreement"},
    {ClaimAct::commitment_or_promise, "commitment_or_promise"},
    {ClaimAct::quantity_or_attribute, "quantity_or_attribute"},
    {ClaimAct::discovery_or_observation, "discovery_or_observation"},
    {ClaimAct::preference_or_requirement, "preference_or_requirement"},
    {ClaimAct::proposal_or_recommendation, "proposal_or_recommendation"},
}}};

// Trimmed (Unicode white space), ASCII-lower-cased, then compared exactly with the words.
std::optional<AnswerKind> parse_answer_kind(std::string_view text);
std::optional<ClaimAct> parse_claim_act(std::string_view text);
// The canonical word, as a contract stores it.
std::string_view word_of(AnswerKind kind);
std::string_view word_of(ClaimAct act);

// A date, count, price, setting or duration: a value the answer states.
bool is_scalar(AnswerKind kind);
bool is_briefing(ClaimAct act);   // status_or_report, entity_description, overview_or_summary
bool is_recording(ClaimAct act);  // about the recording itself: recording_time, recording_identity, recording_people

// Whether the act needs a passage to answer from: every act but other and those about the recording itself.
bool needs_passage(ClaimAct act);

inline constexpr std::string_view kAnswerSlot = "[ANSWER]";
inline constexpr std::size_t kMostTemplateCharacters = 280;

// White-space runs collapsed to one blank and trimmed; none when empty, longer than 280 characters
// (Unicode scalar values) or without exactly one "[ANSWER]".
std::optional<std::string> normalize_claim_template(std::string_view text);

}  // namespace corvalune::discover
