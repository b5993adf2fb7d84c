#pragma once
// The integrations' error codes: short snake_case texts that every integration operation reports and the
// frontend turns into sentences. The same code always means the same thing. A failure carries its code
// beside the message a person reads and the service's own words as its detail; nothing reads a code back
// out of a message.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "base/sentence.h"

namespace corvalune::integrations::errors {

inline constexpr std::string_view kStorageUnavailable = "storage_unavailable";
inline constexpr std::string_view kNotConnected = "not_connected";
inline constexpr std::string_view kInvalidInput = "invalid_input";
inline constexpr std::string_view kConnectionFailed = "connection_failed";
inline constexpr std::string_view kConnectionRejected = "connection_rejected";
inline constexpr std::string_view kInvalidResponse = "invalid_response";
inline constexpr std::string_view kAuthorizationBusy = "authorization_busy";
inline constexpr std::string_view kAuthorizationFailed = "authorization_failed";
inline constexpr std::string_view kAuthorizationCancelled = "authorization_cancelled";
inline constexpr std::string_view kJiraPermission = "jira_permission";
inline constexpr std::string_view kJiraUnavailable = "jira_unavailable";
inline constexpr std::string_view kJiraNoSites = "jira_no_sites";
inline constexpr std::string_view kProviderUnavailable = "provider_unavailable";
inline constexpr std::string_view kSlackUnavailable = "slack_unavailable";
inline constexpr std::string_view kSlackPermission = "slack_permission";
inline constexpr std::string_view kSlackMissingScope = "slack_missing_scope";
inline constexpr std::string_view kSlackNotInChannel = "slack_not_in_channel";
inline constexpr std::string_view kTelegramWebhook = "telegram_webhook";
inline constexpr std::string_view kTelegramChanged = "telegram_changed";
inline constexpr std::string_view kGoogleUnavailable = "google_unavailable";
inline constexpr std::string_view kAuthorizationPermission = "authorization_permission";
inline constexpr std::string_view kReviewExpired = "review_expired";
inline constexpr std::string_view kTooManyReviews = "too_many_reviews";
inline constexpr std::string_view kPreviewFailed = "preview_failed";
inline constexpr std::string_view kOutcomeUnknown = "outcome_unknown";
inline constexpr std::string_view kOutcomeNotSaved = "outcome_not_saved";
inline constexpr std::string_view kReferenceUnavailable = "reference_unavailable";
inline constexpr std::string_view kCrmAccountChanged = "crm_account_changed";
inline constexpr std::string_view kCrmRecordUnavailable = "crm_record_unavailable";
inline constexpr std::string_view kTemplateNotFound = "template_not_found";
inline constexpr std::string_view kTemplateUnsupported = "template_unsupported";
inline constexpr std::string_view kTemplateParameters = "template_parameters";
inline constexpr std::string_view kTeamsForbidden = "teams_forbidden";
inline constexpr std::string_view kMicrosoftUnavailable = "microsoft_unavailable";
inline constexpr std::string_view kMicrosoftAdminRequired = "microsoft_admin_required";
inline constexpr std::string_view kMicrosoftPermission = "microsoft_permission";

// The workflow side's refusals of an action a workflow proposed; each is shown as its sentence.
inline constexpr std::string_view kAlreadyDispatched = "already_dispatched";
inline constexpr std::string_view kAlreadyDispatchedText =
    "This action was already dispatched. Check its delivery result before creating another action.";
inline constexpr std::string_view kActionNotWaiting = "action_not_waiting";
inline constexpr std::string_view kActionChanged = "action_changed";
inline constexpr std::string_view kRunRemoved = "run_removed";
inline constexpr std::string_view kRunChanged = "run_changed";

}  // namespace corvalune::integrations::errors

namespace corvalune::integrations::errors {

// A refused integration operation: the code a page acts on (one of the k… above, or the code a helper's
// failure came with), the message a person reads, and the outside service's own words when it explained
// the refusal (the failure's detail).
inline Failure failure(std::string_view code, std::string message, std::string words = {}) {
  return Failure(base::Sentence{std::move(message), {}}, std::string(code)).with_detail(std::move(words));
}

// A failure that carries one of the codes above; the code is also its message, which is what a page that
// shows only the message has always shown.
inline std::unexpected<Failure> failed(std::string_view code) {
  return std::unexpected(failure(code, std::string(code)));
}

// A failure with its code and the sentence a person reads.
inline std::unexpected<Failure> failed(std::string_view code, std::string_view sentence) {
  return std::unexpected(failure(code, std::string(sentence)));
}

}  // namespace corvalune::integrations::errors
