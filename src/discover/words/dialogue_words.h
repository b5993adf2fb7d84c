#pragma once
// The closed vocabularies the planning audits, the controller, the exhaustive readers and the meeting
// tools read from the model's replies, from stored run rows and from requests (the dialogue checks' own
// are beside their reply records). Each table pairs an enum value with the word as written; a word is
// parsed once where it is read and the stages switch on the value.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "discover/words/vocabulary.h"

namespace corvalune::discover {

// --- The planning audits ---

// Where a branch's answer comes from.
enum class AnswerSource : std::uint8_t { passage, recording };
inline constexpr Vocabulary<AnswerSource, 2> kAnswerSourceWords{{{
    {AnswerSource::passage, "passage"},
    {AnswerSource::recording, "recording"},
}}};

// Whether a branch answers from one fact or from every matching one.
enum class Coverage : std::uint8_t { one, all };
inline constexpr Vocabulary<Coverage, 2> kCoverageWords{{{
    {Coverage::one, "one"},
    {Coverage::all, "all"},
}}};

// The recording's own field a recording answer reads, or none for a passage answer.
enum class AnswerField : std::uint8_t { none, people, recording, time };
inline constexpr Vocabulary<AnswerField, 4> kAnswerFieldWords{{{
    {AnswerField::none, "none"},
    {AnswerField::people, "people"},
    {AnswerField::recording, "recording"},
    {AnswerField::time, "time"},
}}};

// How a branch's answer relates to a person.
enum class PersonRelation : std::uint8_t { none, attendance, qualification };
inline constexpr Vocabulary<PersonRelation, 3> kPersonRelationWords{{{
    {PersonRelation::none, "none"},
    {PersonRelation::attendance, "attendance"},
    {PersonRelation::qualification, "qualification"},
}}};

// Whether a status branch asks about one statement or the overall state.
enum class StatusBreadth : std::uint8_t { atomic, overall };
inline constexpr Vocabulary<StatusBreadth, 2> kStatusBreadthWords{{{
    {StatusBreadth::atomic, "atomic"},
    {StatusBreadth::overall, "overall"},
}}};

// Whether a branch's answer must be said by a named speaker. A run stores the word, and "unavailable"
// for a branch the audit could not decide.
enum class SpeakerBinding : std::uint8_t { none, required, unavailable };
inline constexpr Vocabulary<SpeakerBinding, 3> kSpeakerBindingWords{{{
    {SpeakerBinding::none, "none"},
    {SpeakerBinding::required, "required"},
    {SpeakerBinding::unavailable, "unavailable"},
}}};

// The plan audit's action on a branch; the model writes it in capitals, the log line in small letters.
enum class PlanAction : std::uint8_t { keep, drop_redundant, drop_unasked };
inline constexpr Vocabulary<PlanAction, 3> kPlanActionWords{{{
    {PlanAction::keep, "keep"},
    {PlanAction::drop_redundant, "drop_redundant"},
    {PlanAction::drop_unasked, "drop_unasked"},
}}};

// --- The controller ---

// Whether the question names recordings that can be searched, or is ambiguous about which.
enum class ReferenceScope : std::uint8_t { searchable, ambiguous };
inline constexpr Vocabulary<ReferenceScope, 2> kReferenceScopeWords{{{
    {ReferenceScope::searchable, "searchable"},
    {ReferenceScope::ambiguous, "ambiguous"},
}}};

// What a question's reference means: the recordings at large, one recording, or (for chosen recordings)
// an overview of them or one fact from them.
enum class ReferenceIntent : std::uint8_t { corpus, recording, overview, fact };
inline constexpr Vocabulary<ReferenceIntent, 4> kReferenceIntentWords{{{
    {ReferenceIntent::corpus, "corpus"},
    {ReferenceIntent::recording, "recording"},
    {ReferenceIntent::overview, "overview"},
    {ReferenceIntent::fact, "fact"},
}}};

// The target stage's action on a candidate recording (written in capitals by the model).
enum class TargetAction : std::uint8_t { inspect, skip };
inline constexpr Vocabulary<TargetAction, 2> kTargetActionWords{{{
    {TargetAction::inspect, "inspect"},
    {TargetAction::skip, "skip"},
}}};

// How a candidate recording relates to the question: plausible for an inspected one, a reason otherwise.
enum class TargetRelationship : std::uint8_t {
  plausible,
  unrelated,
  different_actor,
  different_predicate,
  different_population,
  different_value_role,
};
inline constexpr Vocabulary<TargetRelationship, 6> kTargetRelationshipWords{{{
    {TargetRelationship::plausible, "plausible"},
    {TargetRelationship::unrelated, "unrelated"},
    {TargetRelationship::different_actor, "different_actor"},
    {TargetRelationship::different_predicate, "different_predicate"},
    {TargetRelationship::different_population, "different_population"},
    {TargetRelationship::different_value_role, "different_value_role"},
}}};

// The action of a row in a run's trail of controller decisions, as the row stores it.
enum class StepAction : std::uint8_t {
  scope_searchable,
  scope_targeted,
  scope_unresolved,
  retrieve,
  invalid,
  answer,
  clarify,
  exhausted,
  abstain,
};
inline constexpr Vocabulary<StepAction, 9> kStepActionWords{{{
    {StepAction::scope_searchable, "scope-searchable"},
    {StepAction::scope_targeted, "scope-targeted"},
    {StepAction::scope_unresolved, "scope-unresolved"},
    {StepAction::retrieve, "retrieve"},
    {StepAction::invalid, "invalid"},
    {StepAction::answer, "answer"},
    {StepAction::clarify, "clarify"},
    {StepAction::exhausted, "exhausted"},
    {StepAction::abstain, "abstain"},
}}};

// --- The exhaustive readers ---

// A passage reader's decision on one passage (written in capitals by the model).
enum class PassageDecision : std::uint8_t { keep, drop };
inline constexpr Vocabulary<PassageDecision, 2> kPassageDecisionWords{{{
    {PassageDecision::keep, "keep"},
    {PassageDecision::drop, "drop"},
}}};

// Whether a span is one requested member, and when it is not, what it is instead.
enum class Membership : std::uint8_t { member, not_member, heading, transition, related };
inline constexpr Vocabulary<Membership, 5> kMembershipWords{{{
    {Membership::member, "member"},
    {Membership::not_member, "not_member"},
    {Membership::heading, "heading"},
    {Membership::transition, "transition"},
    {Membership::related, "related"},
}}};

// --- The meeting tools ---

// The meeting action the model chooses for a request about one recording. replace_summary_text and
// choose_rename_scope are read as a rename, of the summary or (in the transcript) of a speaker.
enum class MeetingAction : std::uint8_t {
  research,
  rename_summary,
  rename_speaker,
  revise_summary,
  create_followups,
  update_followups,
  replace_summary_text,
  choose_rename_scope,
};
inline constexpr Vocabulary<MeetingAction, 8> kMeetingActionWords{{{
    {MeetingAction::research, "research"},
    {MeetingAction::rename_summary, "rename_summary"},
    {MeetingAction::rename_speaker, "rename_speaker"},
    {MeetingAction::revise_summary, "revise_summary"},
    {MeetingAction::create_followups, "create_followups"},
    {MeetingAction::update_followups, "update_followups"},
    {MeetingAction::replace_summary_text, "replace_summary_text"},
    {MeetingAction::choose_rename_scope, "choose_rename_scope"},
}}};

// A meeting request's state as its row stores it (meeting_chat_turns.state).
enum class ChatTurnState : std::uint8_t {
  pending,
  applied,
  draft,
  choice,
  kept,
  cancelled,
  failed,
  interrupted
};
inline constexpr Vocabulary<ChatTurnState, 8> kChatTurnStateWords{{{
    {ChatTurnState::pending, "pending"},
    {ChatTurnState::applied, "applied"},
    {ChatTurnState::draft, "draft"},
    {ChatTurnState::choice, "choice"},
    {ChatTurnState::kept, "kept"},
    {ChatTurnState::cancelled, "cancelled"},
    {ChatTurnState::failed, "failed"},
    {ChatTurnState::interrupted, "interrupted"},
}}};

// A follow-up's status in a stored request's reply.
enum class FollowupStatus : std::uint8_t { open, done, cancelled };
inline constexpr Vocabulary<FollowupStatus, 3> kFollowupStatusWords{{{
    {FollowupStatus::open, "open"},
    {FollowupStatus::done, "done"},
    {FollowupStatus::cancelled, "cancelled"},
}}};

// Where a meeting request was written: beside the summary or in the transcript.
enum class EditContext : std::uint8_t { summary, transcript };
inline constexpr Vocabulary<EditContext, 2> kEditContextWords{{{
    {EditContext::summary, "summary"},
    {EditContext::transcript, "transcript"},
}}};

// --- The run's request ---

// The scope a request names; "current" is the recording in progress or the last finished one.
enum class RequestedScope : std::uint8_t { all, sessions, about, selected, current };
inline constexpr Vocabulary<RequestedScope, 5> kRequestedScopeWords{{{
    {RequestedScope::all, "all"},
    {RequestedScope::sessions, "sessions"},
    {RequestedScope::about, "about"},
    {RequestedScope::selected, "selected"},
    {RequestedScope::current, "current"},
}}};

}  // namespace corvalune::discover
