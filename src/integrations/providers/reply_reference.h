#pragma once
// Reading the reply of a sent action (every reply kind but slack and the two Jira ones): whether it proves
// that the provider created what was asked, and the reference to it (a message or event id, a document
// link, a CRM record id). Works on the body alone and never fails: anything unexpected is "not read",
// which the execute step records as the outcome "unknown".

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "integrations/prepared_request.h"

namespace corvalune::integrations::providers {

struct ReplySettings {
  std::string google_docs = "https://docs.google.com";
  std::string teams_web_host = "teams.microsoft.com";
  std::string teams_cloud_host = "teams.cloud.microsoft";
};

struct ReplyReading {
  bool read = false;                     // the reply proves delivery
  std::optional<std::string> reference;  // only when read
  bool operator==(const ReplyReading&) const = default;
};

ReplyReading reply_reference(const ReplyKind& kind, std::string_view body,
                             const ReplySettings& settings = {});

struct Outcome {
  std::string status;
  std::optional<std::string> reference;
};
// The outcome of a reply that could not be read: "unknown" without a reference.
Outcome unknown_outcome();

// 1 to 256 bytes of ASCII letters, digits, "_" and "-".
bool is_plain_id(std::string_view text);
// 1 to 512 bytes of ASCII letters, digits and "_-.:+=/".
bool is_whatsapp_message_id(std::string_view text);

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {

// The "id" of a Salesforce create reply whose "success" is true and "errors" empty, when it is 15 or 18
// letters or digits beginning with `prefix`.
std::optional<std::string> salesforce_created_id(const nlohmann::json& value, std::string_view prefix);
// Every element is an object whose "httpStatusCode" is the integer 201 (true for an empty array).
bool salesforce_all_created(const nlohmann::json& entries);

}  // namespace corvalune::integrations::providers::crm
