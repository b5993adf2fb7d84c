#pragma once
// Problem details and support tickets: the shareable description of this computer and of the last
// failure to start the capture service, filing a ticket with the maker's support service (exactly the
// subject and text the person saw, nothing attached), and opening a ticket's page in the browser.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "shell/shell.h"

namespace corvalune::telemetry {
class TelemetryManager;
}

namespace corvalune::support {

inline constexpr std::string_view kTicketsPath = "/v1/support/tickets";
inline constexpr std::string_view kSupportPagePath = "/support";
inline constexpr std::string_view kInvalidReplyText = "The support server returned an invalid ticket number.";
inline constexpr std::string_view kInvalidTicketText = "The support ticket number is invalid.";
inline constexpr std::string_view kTaskFailedPrefix = "Support task failed: ";
inline constexpr std::string_view kNotConfiguredText = "Support is not configured in this build.";
// The field errors clean_field gives for the two labels.
inline constexpr std::string_view kSubjectEmptyText = "Subject cannot be empty.";
inline constexpr std::string_view kSubjectTooLongText = "Subject is too long.";
inline constexpr std::string_view kDescriptionEmptyText = "Description cannot be empty.";
inline constexpr std::string_view kDescriptionTooLongText = "Description is too long.";
inline constexpr std::size_t kSubjectLimit = 200;
inline constexpr std::size_t kBodyLimit = 8000;
// A ticket reply is a small object; anything larger is not one.
inline constexpr std::size_t kReplyCap = 65536;

struct Services {
  const shell::ShellRef& shell;
  base::Slot<telemetry::TelemetryManager>& telemetry;
  const base::Environment& environment;  // the support service's address
};

// "st_" and 32 lowercase hexadecimal digits.
bool is_ticket_id(std::string_view text);
// The trimmed text, or "<label> cannot be empty." / "<label> is too long." (bytes of UTF-8).
Result<std::string> clean_field(std::string_view text, std::string_view label, std::size_t limit);
// The problem details: the last capture problem (or the base properties), the architecture and the
// system version.
nlohmann::json problem_details(const telemetry::TelemetryManager* telemetry);
// Files a ticket with the support service `environment` places and returns {"id","status"} as JSON text.
Result<std::string> post_ticket(const base::Environment& environment, std::string_view subject,
                                std::string_view body);
// The ticket's page in the maker's support console.
Result<std::string> ticket_page_url(const base::Environment& environment, std::string_view ticket_id);

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"capture_problem_details", 1, command::kSync},
    {"create_support_ticket", 1, command::kTask},
    {"open_support_ticket", 1, command::kTask},
    {"support_state", 1, command::kSync},
};

Result<void> install_support_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::support
