/*
 * Carries out the support commands of the pages: reporting the last capture problem, telling
 * whether tickets can be sent, sending one and opening its page. The command functions read
 * arguments and wrap results, while problem_details, post_ticket and ticket_page_url do most of
 * the work. An empty base address means that the support service isn't configured, which is tested
 * before a ticket is sent or a link opened. A ticket id has to pass is_ticket_id both when the
 * server returns it and when a page asks to open it.
 */
#include "support/support.h"

#include <exception>

#include "base/environment.h"
#include "base/json.h"
#include "base/text.h"
#include "command/args.h"
#include "maker_services/endpoints.h"
#include "shell/open_link.h"
#include "telemetry/device_profile.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"

namespace corvalune::support {
namespace {

using command::CommandCall;
using command::CommandValue;

Result<CommandValue> capture_problem_details(Services& services, const CommandCall&) {
  return CommandValue{problem_details(services.telemetry.get().get()).dump()};
}

Result<CommandValue> create_support_ticket(Services& services, const CommandCall& call) {
  command::Args args(call);
  const std::string subject = TRY(args.string("subject"));
  const std::string body = TRY(args.string("body"));
  // The command already runs on a worker of the task runtime; a failure that escapes the request is the
  // task's failure.
  try {
    // TRY returns ordinary failures as they are; only a thrown exception gets the prefix. One
    // source is dump() in post_ticket, which throws on text that isn't valid UTF-8.
    return CommandValue{TRY(post_ticket(services.environment, subject, body))};
  } catch (const std::exception& error) {
    return fail(uncoded, std::string(kTaskFailedPrefix) + error.what());
  }
}

// Whether this build can send a ticket at all, so the card says so before anybody writes one.
Result<CommandValue> support_state(Services& services, const CommandCall&) {
  const bool configured =
      !maker_services::base_address(services.environment, maker_services::Service::support).empty();
  return CommandValue{nlohmann::json{{"configured", configured}}.dump()};
}

Result<CommandValue> open_support_ticket(Services& services, const CommandCall& call) {
  command::Args args(call);
  const std::string ticket = TRY(args.string("ticketId"));
  const std::string url = TRY(ticket_page_url(services.environment, ticket));
  // Reached only with a well-formed id and a configured address, since ticket_page_url fails
  // otherwise.
  shell::open_link(services.shell(), url);
  return CommandValue{};
}

}  // namespace

// The length is 3 for the prefix plus 32 lower-case hex digits; upper-case ones are refused. With
// only these characters the id can go into a URL path without escaping.
bool is_ticket_id(std::string_view text) {
  if (text.size() != 35 || !text.starts_with("st_")) return false;
  for (char c : text.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The limit counts bytes after trimming, so an accented letter can take two, and a text of exactly
// `limit` bytes passes. The label opens the message, as in "Subject is too long."
Result<std::string> clean_field(std::string_view text, std::string_view label, std::size_t limit) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return fail(uncoded, std::string(label) + " cannot be empty.");
  if (trimmed.size() > limit) return fail(uncoded, std::string(label) + " is too long.");
  return std::string(trimmed);
}

// A null manager is allowed and, like one without a recorded problem, gives the base properties.
// An unknown system version adds no osVersion here.
nlohmann::json problem_details(const telemetry::TelemetryManager* telemetry) {
  std::optional<nlohmann::json> last;
  if (telemetry) last = telemetry->last_capture_problem();
  nlohmann::json details = last ? *last : telemetry::base_properties();
  details["architecture"] = telemetry::machine_architecture();
  if (auto version = telemetry::os_version()) details["osVersion"] = *version;
  return details;
}

Result<std::string> post_ticket(const base::Environment& environment, std::string_view subject,
                                std::string_view body) {
  // Both fields are checked before the address, so an empty subject is reported even where no
  // service is configured.
  const std::string cleaned_subject = TRY(clean_field(subject, "Subject", kSubjectLimit));
  const std::string cleaned_body = TRY(clean_field(body, "Description", kBodyLimit));
  if (maker_services::base_address(environment, maker_services::Service::support).empty()) {
    return fail(uncoded, std::string(kNotConfiguredText));
  }
  const nlohmann::json request{{"subject", cleaned_subject}, {"body", cleaned_body}};
  auto response = TRY(maker_services::post_json(environment, maker_services::Service::support, kTicketsPath,
                                                request.dump(), kReplyCap));
  // A refused or unreadable reply is a failure with the server's own status, never a ticket.
  if (!response.success()) return fail(uncoded, "The support server answered " + response.status_text() + ".");
  if (response.read_error) return fail(uncoded, "Read the support server's reply: " + *response.read_error);
  auto reply = base::json::parse(response.body);
  if (!reply || !reply->is_object()) return fail(uncoded, std::string(kInvalidReplyText));
  auto id = reply->find("id");
  // The order of the tests matters: the end iterator must not be read, and get_ref throws unless
  // the value is a string.
  if (id == reply->end() || !id->is_string() || !is_ticket_id(id->get_ref<const std::string&>())) {
    return fail(uncoded, std::string(kInvalidReplyText));
  }
  auto status = reply->find("status");
  // Only the exact string "closed" counts; a missing status, a number or "pending" reads as open.
  const bool closed = status != reply->end() && status->is_string() && status->get_ref<const std::string&>() == "closed";
  nlohmann::ordered_json result;
  result["id"] = id->get<std::string>();
  result["status"] = closed ? "closed" : "open";
  return result.dump();
}

Result<std::string> ticket_page_url(const base::Environment& environment, std::string_view ticket_id) {
  if (!is_ticket_id(ticket_id)) return fail(uncoded, std::string(kInvalidTicketText));
  const std::string base = maker_services::base_address(environment, maker_services::Service::support);
  if (base.empty()) return fail(uncoded, std::string(kNotConfiguredText));
  return base + std::string(kSupportPagePath) + "/" + std::string(ticket_id);
}

Result<void> install_support_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"capture_problem_details", capture_problem_details},
                           {"create_support_ticket", create_support_ticket},
                           {"open_support_ticket", open_support_ticket},
                           {"support_state", support_state}});
}

}  // namespace corvalune::support
