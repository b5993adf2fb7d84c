#pragma once
// The integrations' error codes: short snake_case texts that every integration operation reports and the
// frontend turns into sentences. The same code always means the same thing.

#include <expected>
#include <string>
#include <string_view>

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

// A failure that carries one of the codes above.
inline std::unexpected<std::string> failed(std::string_view code) {
  return std::unexpected(std::string(code));
}

}  // namespace corvalune::integrations::errors
