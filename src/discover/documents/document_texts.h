/*
 * Names the sentences shown while attached files are read, as compile-time constants with no logic
 * of their own. They are string views over literals, except the progress line: that one is a
 * SentenceKey whose two slots take the current section number and the section total. The closing
 * words tell the reader what comes next, so wording and behaviour have to change together.
 */
#pragma once
// The sentences of document reading (the plan, the reading steps and the phase's outcomes), in one place
// so tests can name them.

#include <string_view>

#include "base/sentence.h"

namespace corvalune::discover {

// Opening and plan.
inline constexpr std::string_view kAttachedChangedAskNewText = "Attached files changed. Ask a new question.";
inline constexpr std::string_view kInvalidPlanText = "The document reading plan was invalid. Try again.";

// Requests.
inline constexpr std::string_view kSectionTooLargeText =
    "This source section does not fit the selected model. Choose a model with a larger context window.";
inline constexpr std::string_view kReadingCancelledText = "Document reading cancelled.";
// Offers no Continue, unlike the reading-step sentences below.
inline constexpr std::string_view kSegmentBudgetText = "Document reading reached its segment budget.";

// Reading steps.
inline constexpr std::string_view kTooManyExcerptsText = "Too many document excerpts. Continue to retry.";
// Like the other reading-step failures, this one ends by offering a retry through Continue.
inline constexpr std::string_view kUnavailableSpanText =
    "The reader selected an unavailable source span. Continue to retry.";
inline constexpr std::string_view kNoProgressText = "The document reader made no progress. Continue to retry.";
inline constexpr std::string_view kOmittedExcerptText = "The document reader omitted an excerpt. Continue to retry.";
inline constexpr std::string_view kRelationIncompleteText =
    "The document relation check was incomplete. Continue to retry.";

// The phase's outcomes.
inline constexpr base::SentenceKey kReadingProgress = "Reading attached files: section {0} of {1}";
inline constexpr std::string_view kReadingPausedText = "Document reading paused. Continue to resume.";
inline constexpr std::string_view kSectionsRemainText = "More file sections remain. Continue to read them.";
// Reading has finished in this case, so the sentence warns about the findings and does not offer
// Continue, as the two before it do.
inline constexpr std::string_view kUnresolvedFindingsText =
    "File reading finished with unresolved evidence; findings may be incomplete.";
inline constexpr std::string_view kNoFindingsText = "No supported document findings were found in the sections read.";
inline constexpr std::string_view kFindingsSupportedText = "Document findings are supported by the quoted file text.";

}  // namespace corvalune::discover
