#pragma once
// An outside action between its preview and its sending: the exact request that will deliver it, the
// lines the user reviews, and how the provider's reply becomes an outcome. The bearer token inside is a
// live credential: it stays in memory with the pending review and is never written anywhere.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "integrations/records.h"

namespace corvalune::integrations {

struct PreviewField {
  std::string label;
  std::string value;
  bool operator==(const PreviewField&) const = default;
};

// How the execute step reads a successful reply; variants in this order.
struct ReplyKind {
  enum class Kind {
    slack,
    telegram,
    jira_create,
    jira_comment,
    calendar,
    gmail,
    docs,
    whatsapp,
    teams,
    google_chat,
    hubspot,
    salesforce_task,
    salesforce_note,
  };
  Kind kind = Kind::slack;
  std::string site_url;   // jira_create, jira_comment: the site's link base
  std::string issue_key;  // jira_comment
  std::string event_id;   // calendar: the id the event was created under
  std::string space;      // google_chat: "spaces/…"
};

struct PreCheck {
  std::string url;
  // Held apart so this header, which much of the module includes, needs only nlohmann's declarations.
  std::shared_ptr<const nlohmann::json> expected;
};

struct PreparedRequest {
  std::string destination_label;
  std::vector<PreviewField> fields;
  std::string url;
  std::string content_type = "application/json";
  std::string body;
  std::optional<std::string> bearer_token;
  std::optional<PreCheck> pre_check;
  ReplyKind reply_kind;
};

// A preview awaiting execution: valid while the configuration revision and the manager generation it
// recorded still hold and its expiry (monotonic) has not passed.
struct PendingReview {
  std::string id;
  IntegrationProvider provider = IntegrationProvider::slack;
  std::string action;
  std::optional<ActionOrigin> origin;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point expires_at;
  PreparedRequest request;
};

}  // namespace corvalune::integrations
