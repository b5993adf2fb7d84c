/*
 * Gives the Discover commands their fixed user sentences, error prefixes, display labels, one
 * request path and the numeric limits of a chat's attachments, all as compile-time constants in a
 * header that holds no logic and can be included anywhere.
 */
#pragma once
// The sentences of the Discover commands, threads, chat documents, the selected-context ledger and
// feedback, in one place so tests can name them.

#include <cstdint>
#include <string_view>

namespace corvalune::discover {

// Threads and their deletion.
inline constexpr std::string_view kInvalidConversationText = "Invalid meeting conversation.";
inline constexpr std::string_view kStillAnsweredText =
    "This conversation is still being answered. Stop it first.";
// Each prefix ends with a colon and a space so that the text of the failure can be appended
// directly; dropping the space would run the two together.
inline constexpr std::string_view kNewestQuestionPrefix = "find the newest question: ";
inline constexpr std::string_view kOpenDeletePrefix = "open a delete: ";
inline constexpr std::string_view kForgetConversationPrefix = "forget the conversation: ";
inline constexpr std::string_view kForgetQuestionPrefix = "forget a question: ";
inline constexpr std::string_view kWalkConversationPrefix = "walk the conversation: ";

// Chat documents.
inline constexpr std::string_view kInvalidChatText = "Invalid chat identity.";
inline constexpr std::string_view kChooseLocalFileText = "Choose a local file.";
// The three numbers are written by hand and must agree with kChatDocumentLimit, kChatOriginalBytes
// and kChatMarkdownBytes; changing a limit alone would tell the user the wrong one.
inline constexpr std::string_view kChatLimitsText =
    "Use up to 8 files, 40 MB total, and 2 MB of converted text per chat.";
inline constexpr std::string_view kChangeWorkspaceText = "Start a new chat to change its document workspace.";
inline constexpr std::string_view kChatDocumentsFilter = "Chat documents";
inline constexpr std::string_view kAgendaName = "Agenda (planned, not spoken)";
inline constexpr std::size_t kChatDocumentLimit = 8;
// Binary megabytes: 40 × 1,048,576 = 41,943,040, so files of 40,000,000 bytes together still fit
// under what the sentence calls 40 MB.
inline constexpr std::uint64_t kChatOriginalBytes = 41'943'040;  // 40 MiB
// Counted the same way, 2 × 1,048,576, but for converted text, so it is a separate limit from the
// one on the original bytes.
inline constexpr std::uint64_t kChatMarkdownBytes = 2'097'152;   // 2 MiB

// The selected-context ledger.
inline constexpr std::string_view kMeetingDocumentsChangedText =
    "Meeting documents changed. Ask again with the updated sources.";
inline constexpr std::string_view kChatDeletedText = "This chat was deleted.";
inline constexpr std::string_view kAttachedFilesChangedText =
    "Attached files changed. Ask again using the remaining files.";
inline constexpr std::string_view kAttachmentRemovedText = "An attached file was removed. Ask again.";

// Feedback.
inline constexpr std::string_view kInvalidRatingText = "Choose a valid Discover rating and reason.";
inline constexpr std::string_view kInvalidFeedbackScopeText =
    "The Discover run has an invalid feedback scope.";
inline constexpr std::string_view kFeedbackTaskPrefix = "Discover feedback task failed: ";
inline constexpr std::string_view kRandomPrefix = "Generate secure random value: ";
inline constexpr std::string_view kFeedbackPath = "/v1/corvalune/ask-feedback";

}  // namespace corvalune::discover
