#pragma once
// Every sentence of Discover's stage calls, evidence and prompt rendering, in one place so tests can
// name them.

#include <string_view>

namespace corvalune::discover {

// The budgeted stage call.
inline constexpr std::string_view kExtendedBudgetText =
    "This question needed more reasoning steps than one run allows.";
inline constexpr std::string_view kOrdinaryBudgetText =
    "The remaining reasoning steps are reserved for writing and checking the answer.";
inline constexpr std::string_view kOverlongReplyText =
    "The model's reply was far longer than this step allows.";
inline constexpr std::string_view kTwoRequestsText =
    "A Discover run tried to start two model requests at once.";

// The evidence index.
inline constexpr std::string_view kLostInternedChunkText = "Discover evidence index lost an interned chunk";
inline constexpr std::string_view kReplaceEvidencePrefix = "replace Discover evidence: ";
inline constexpr std::string_view kRecordEvidencePrefix = "record Discover evidence: ";
inline constexpr std::string_view kUntitledRecording = "Untitled recording";
inline constexpr std::string_view kUntitled = "Untitled";

// Passage notes by how a passage was found (a lexical hit has none).
inline constexpr std::string_view kVariantNote = " [another form of a searched word]";
inline constexpr std::string_view kBridgedNote =
    " [reached through nearby wording; its matched words are its own, not the question's]";
inline constexpr std::string_view kSimilarNote = " [similar wording, no search term matched]";
inline constexpr std::string_view kRecordingNote = " [from the recording you asked about]";

// Reading a stage reply against its schema.
inline constexpr std::string_view kNoJsonObjectText = "no JSON object in reply";
inline constexpr std::string_view kNoSchemaFormat = "no reply schema for stage {}";
inline constexpr std::string_view kMissingFieldFormat = "missing field `{}`";
inline constexpr std::string_view kUnknownFieldFormat = "unknown field `{}`";
inline constexpr std::string_view kInvalidTypeFormat = "invalid type at `{}`: expected {}";
inline constexpr std::string_view kInvalidValueFormat = "invalid value at `{}`: {}";

}  // namespace corvalune::discover
