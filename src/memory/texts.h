/*
 * Fixed wording for refused proposals and sources, which validate_proposal copies into its errors
 * in the order of its checks.
 */
#pragma once
// The ledger's sentences: every failure of learning, validation and reloading a claim's sources.

#include <string_view>

namespace corvalune::memory::texts {

// Covers a source count of zero or above the limit, a blank or overlong candidate or protocol, an
// overlong model and an unknown assertion basis.
inline constexpr std::string_view kBounds = "Invalid memory proposal bounds or provenance.";
inline constexpr std::string_view kDuplicateSource = "Duplicate memory source.";
// Text without spans, spans without text, or too much of either.
inline constexpr std::string_view kFieldWitnesses = "Memory fields need bounded source witnesses.";
inline constexpr std::string_view kUnknownWitness = "Unknown memory source witness.";
// Also answers a witness quote that is blank or longer than kQuoteLimit.
inline constexpr std::string_view kWitnessNotInSource = "Memory witness is not in its canonical source.";
inline constexpr std::string_view kTooManyEvents = "Too many memory source events.";
inline constexpr std::string_view kUnknownEventSource = "Unknown event source.";
inline constexpr std::string_view kUnknownEventCandidate = "Unknown event candidate.";
// Also answers a second event on one source, an unknown state, and an event in another recording
// or before its candidate.
inline constexpr std::string_view kEventWitnesses =
    "Memory event needs canonical candidate and event witnesses.";
inline constexpr std::string_view kValueWitness = "Memory value must retain the literal candidate witness.";
inline constexpr std::string_view kValueEqualsCandidate =
    "Memory value must equal its source-checked candidate.";
inline constexpr std::string_view kSourceBudget = "Memory proposal exceeds its source budget.";
inline constexpr std::string_view kHistoryChanged =
    "Transcript history changed while reading memory sources.";
inline constexpr std::string_view kSourceUnavailable = "Memory source is no longer available.";
inline constexpr std::string_view kSourceChanged =
    "Memory source changed or is not a finalized canonical passage.";

}  // namespace corvalune::memory::texts
