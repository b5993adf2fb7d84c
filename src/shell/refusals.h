#pragma once
// The shell's own refusals of a page's call, with the codes a page tells them apart by; the command's
// name fills the sentence, so a page translates the refusal by its template.

#include <string>
#include <string_view>

#include "base/sentence.h"
#include "command/call.h"

namespace corvalune::shell {

inline constexpr base::SentenceKey kNotAllowedByAcl = "Command {0} not allowed by ACL";
inline constexpr std::string_view kNotAllowedByAclCode = "window_not_allowed";
inline constexpr base::SentenceKey kCommandNotFound = "Command {0} not found";
inline constexpr std::string_view kCommandNotFoundCode = "command_not_found";
inline constexpr base::SentenceKey kCommandNotHandled = "Command {0} not handled";
inline constexpr std::string_view kCommandNotHandledCode = "command_not_handled";
inline constexpr base::SentenceKey kCommandFailed = "Command {0} failed";
inline constexpr std::string_view kCommandFailedCode = "command_failed";
// A call frame the bridge cannot take: its command name or its arguments, or the subscription a listen
// or unlisten names. Fixed sentences, read by their text.
inline constexpr std::string_view kInvalidBridgeMessageCode = "invalid_bridge_message";
inline constexpr std::string_view kInvalidCommandNameCode = "invalid_command_name";
inline constexpr std::string_view kInvalidArgumentCode = "invalid_argument";
inline constexpr std::string_view kInvalidEventNameCode = "invalid_event_name";
inline constexpr std::string_view kInvalidSubscriptionCode = "invalid_subscription_id";
inline constexpr std::string_view kShuttingDownCode = "shutting_down";

// A refusal as the page receives it: its code, its English and its sentence.
inline command::CommandError shell_refusal(std::string_view code, base::Sentence said) {
  command::CommandError error(std::string(code), said.text());
  error.sentence = std::move(said);
  return error;
}
inline command::CommandError shell_refusal(std::string_view code, std::string_view text) {
  return command::CommandError(std::string(code), std::string(text));
}

}  // namespace corvalune::shell
