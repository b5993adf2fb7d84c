#pragma once
// Action preparation: one `Draft` turned into the exact request that will deliver it, with the lines the
// user reviews and the reader of the provider's reply. Runs when an action is previewed; the destination
// is looked up and checked here, so sending later needs nothing but the stored request.

#include <optional>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "integrations/draft.h"
#include "integrations/http.h"
#include "integrations/prepared_request.h"
#include "integrations/records.h"

namespace corvalune::integrations::providers {

// Checks and builds the request of every kind. `access_token` is the Jira or Teams token the preview
// obtained (none for the other kinds). Errors: "invalid_input", "not_connected" and the lookups' codes.
Result<PreparedRequest> build_request(const Endpoints& endpoints, const Draft& draft,
                                        const Connection& connection,
                                        const std::optional<std::string>& access_token,
                                        std::string_view action_id);

// build_request, then for the Google kinds the grant's token and scope check.
Result<PreparedRequest> prepare_action(const Endpoints& endpoints, const base::Environment& environment,
                                         const Draft& draft, const Connection& connection,
                                         const std::optional<GoogleGrant>& grant,
                                         const std::optional<std::string>& access_token,
                                         std::string_view action_id);

}  // namespace corvalune::integrations::providers
