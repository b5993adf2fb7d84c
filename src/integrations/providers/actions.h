#pragma once
// Reviewed actions from preview to sending: the preview prepares exactly what will be sent and keeps it
// as a pending review for five minutes; executing takes that review (once: taking removes it, and its
// history row is written with the outcome "unknown" before anything leaves), sends the stored request
// unchanged and records what the service answered. Also the lookups that help pick a destination (CRM
// records, WhatsApp numbers and templates, Teams channels and chats) and opening a sent action's link.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/handler.h"
#include "integrations/commands.h"

namespace corvalune::integrations::providers {

inline constexpr std::chrono::seconds kReviewLifetime{300};
inline constexpr std::size_t kMaxPendingReviews = 8;
// An origin longer than this, or with a higher step, is not kept with the review.
inline constexpr std::size_t kMaxOriginBytes = 128;
inline constexpr std::uint64_t kMaxOriginStep = 15;

// The `ActionPreview` JSON of a new review. `draft` is the argument as written.
Result<std::string> preview_action(Services& services, const nlohmann::ordered_json& draft,
                                     std::optional<ActionOrigin> origin);
// The saved `ActionRecord` as JSON; a refused request also carries "reason", the service's own words.
Result<std::string> execute_action(Services& services, const std::string& id);
Result<void> open_action_reference(Services& services, const std::string& id);

Result<std::string> crm_search(Services& services, std::string_view provider, std::string_view record_type,
                                 std::string_view query);
Result<std::string> whatsapp_destinations(Services& services);
Result<std::string> teams_destinations(Services& services);
// Signs in to Microsoft in the browser and saves the Teams connection; the state snapshot.
Result<std::string> connect_teams(Services& services);

// How a sent request's HTTP reply is classified before its body is read.
enum class ReplyClass { read_body, rejected, unknown };
ReplyClass classify_status(int status);

Result<void> install_action_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::integrations::providers
