#pragma once
// The action item an action node leaves in its step output: a title, its content and its type, and for a
// service action the provider and an unfilled draft of the service's kind for the user's review.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "role_workflows/graph.h"

namespace corvalune::role_workflows {

inline constexpr std::string_view kActionItemBounds =
    "An action item needs a title of 1–200 characters and content of 1–8000 characters. Shorten its draft "
    "before "
    "running again.";

// The provider id that sends a service's actions ("slack", "jira", "hubspot" …).
std::string_view provider_of(ServiceKind service);

Result<nlohmann::json> validate_action_item(std::string_view title, std::string_view text, ItemType type,
                                            std::optional<ServiceKind> service);

}  // namespace corvalune::role_workflows
