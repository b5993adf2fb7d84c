/*
 * Holds the fixed wording of Discover planning: short texts are constants defined here, while the
 * long model instructions are only declared. Texts with {} are templates whose slots are filled by
 * position, so the number and order of slots is a contract with each caller. Nothing in this
 * header ties a template to its arguments; a change to the slots must go together with the code
 * that fills them.
 */
#pragma once
// Every sentence of Discover planning: the instructions and notes of its model stages, its errors and its
// diagnostics. The instructions are golden files in tests/discover/golden/prompts (rebaselined on purpose
// with tests/discover/rebaseline_prompts.sh).

#include <string_view>

namespace corvalune::discover {

// --- Errors and progress ---
inline constexpr std::string_view kPlanningDetail = "Planning what to look for";
inline constexpr std::string_view kRunCancelledText = "The Discover run was cancelled.";
// From here to kSetRunStateFormat each template names the step that failed and ends in one slot
// for the cause: kUpdateBranchFormat filled with "disk full" reads "update Discover branch: disk
// full".
inline constexpr std::string_view kRecordRestatedFormat = "record the restated question: {}";
inline constexpr std::string_view kRecordScopeStateFormat = "record Discover scope state: {}";
inline constexpr std::string_view kRecordBranchFormat = "record Discover branch: {}";
inline constexpr std::string_view kEncodeClaimRelationsFormat = "encode Discover claim relations: {}";
inline constexpr std::string_view kEncodeAssessmentFormat = "encode Discover evidence assessment: {}";
inline constexpr std::string_view kUpdateBranchFormat = "update Discover branch: {}";
inline constexpr std::string_view kClearBranchEvidenceFormat = "clear branch evidence: {}";
inline constexpr std::string_view kBindBranchEvidenceFormat = "bind branch evidence: {}";
inline constexpr std::string_view kSetRunStateFormat = "update Discover run state: {}";
inline constexpr std::string_view kDirectSearchLabel = "Direct search";
inline constexpr std::string_view kOneSavedRecording = "one saved recording";

// --- Diagnostics (counts, ids and closed words, except where a line names the model's own words) ---
inline constexpr std::string_view kPlanFallbackFormat =
    "[corvalune] Discover plan stage failed ({}); planning run {} with the default plan";
// The audit's reason, trimmed and cut short, is the one part of the line the model wrote.
inline constexpr std::string_view kPlanBranchRemovedFormat =
    "[corvalune] Discover plan branch {} removed as {}: {}";
// Caps the reason in the last slot of kPlanBranchRemovedFormat, so long model output cannot flood
// the diagnostic line.
inline constexpr std::size_t kPlanRemovalReasonLimit = 160;
inline constexpr std::string_view kContractFallbackLine =
    "[corvalune] Discover evidence contract review failed twice; using compact evidence-blind recovery";
// The first slot takes the kind of question, the second the reading the audit gave it. Adjacent
// literals join into one string, so the spaces before the closing quotes keep the words apart.
inline constexpr std::string_view kSourceNoticeFormat =
    "[corvalune] Discover contract: the source audit read a time-limited {} question as {}; the period "
    "locates "
    "recordings and does not change the act";
inline constexpr std::string_view kSubjectFallbackLine =
    "[corvalune] Discover focused subject contract failed twice";
inline constexpr std::string_view kSpeakerFallbackLine =
    "[corvalune] Discover focused speaker contract failed twice; speaker binding remains unavailable";
// The timeframe lines quote the span, kind and value the model wrote (trimmed), so a misread period can
// be traced to the words it was read from.
inline constexpr std::string_view kTimeframeRejectedFormat =
    "[corvalune] Discover timeframe: rejected {}/{}/{}: {}";
inline constexpr std::string_view kTimeframeMonthFormat =
    "[corvalune] Discover timeframe: the question names month {} but the pass froze {} from {} ({}/{})";
// Span first, then kind and value, then the resolved period. kTimeframeRejectedFormat starts with
// the same three but ends in a reason.
inline constexpr std::string_view kTimeframeReadFormat =
    "[corvalune] Discover timeframe: {} read as {}/{} -> {}";

// --- Timeframe rejections ---
inline constexpr std::string_view kTimeframeUnreadable =
    "the reply was not one JSON object with span, kind and value";
// A span must be one unbroken piece of the question. In "what changed since early May", "since
// early May" qualifies, while "since May" skips a word and does not.
inline constexpr std::string_view kSpanNotCopied = "span is not copied contiguously from the question";
inline constexpr std::string_view kMonthNotName = "month value is not an English month name";
inline constexpr std::string_view kSinceNotValue = "since value is neither a month name nor YYYY-MM-DD";
// Unlike kSinceNotValue, this concerns a year the model added: a question that says only "since 3
// May" gives no ground for 2024-05-03. kDateYear and kRangeYear state the same rule for their
// kinds.
inline constexpr std::string_view kSinceYear = "since carries a year the question does not state";
inline constexpr std::string_view kDateNotValue = "date value is not YYYY-MM-DD";
inline constexpr std::string_view kDateYear = "date carries a year the question does not state";
// Both ends are required, joined by two dots without spaces: 2024-03-01..2024-03-31 has this form,
// 2024-03-01 alone does not.
inline constexpr std::string_view kRangeNotValue = "range value is not YYYY-MM-DD..YYYY-MM-DD";
inline constexpr std::string_view kRangeYear = "range carries a year the question does not state";
inline constexpr std::string_view kRelativeNotWord = "relative value is not one of the listed words";
inline constexpr std::string_view kKindNotListed = "kind is not one of the listed kinds";
inline constexpr std::string_view kNoPeriod = "the value does not resolve to a period";

// --- Templates of user texts ---
inline constexpr std::string_view kAboutParagraphFormat =
    "This question is about {}, and that recording is already                  given to you in full. Write "
    "queries only for what it cannot                  answer on its own \u2014 something said in a different "
    "meeting. If                  the recording answers the question by itself, return an empty              "
    "    "
    "branches list.\n\n";

// --- Stage instructions and retry notes ---
extern const std::string_view kPlanInstruction;
// The extern is needed because a const at namespace scope is otherwise local to its own source
// file; the definition must see this declaration or repeat extern to link.
extern const std::string_view kPlanRetryNote;
extern const std::string_view kPlanAuditInstruction;
extern const std::string_view kContractInstruction;
extern const std::string_view kContractRetryNote;
extern const std::string_view kCoreRecoveryInstruction;
extern const std::string_view kSourceAuditInstruction;
extern const std::string_view kSourceAuditRetryNote;
extern const std::string_view kKindAuditInstruction;
extern const std::string_view kCoverageAuditInstruction;
extern const std::string_view kStatusBreadthInstruction;
extern const std::string_view kSubjectAuditInstruction;
extern const std::string_view kSubjectAuditRetryNote;
extern const std::string_view kSpeakerAuditInstruction;
extern const std::string_view kSpeakerAuditRetryNote;
extern const std::string_view kSpeakerReviewInstruction;
extern const std::string_view kSpeakerReviewRetryNote;
extern const std::string_view kTimeframeInstruction;
// The text is not visible to including files, so its slots cannot be checked against the arguments
// at compile time there.
extern const std::string_view kTimeframeRetryFormat;
extern const std::string_view kStateInstruction;
extern const std::string_view kTimeInstruction;
extern const std::string_view kStatementRetryFormat;
extern const std::string_view kTimeWitnessInstruction;

}  // namespace corvalune::discover
