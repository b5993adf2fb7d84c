#pragma once
// The WhatsApp Business client: the account's sending numbers and the message templates this system can
// send (approved, positional, text-only headers and footers, placeholders numbered without gaps), finding
// a template by name and language, rendering it with the draft's values into the text the recipient will
// read, and the body parameters of a template message.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/http.h"

namespace corvalune::integrations::whatsapp {

struct PhoneNumber {
  std::string id;
  std::string display;
  std::string name;  // empty when the number has no usable verified name
  bool operator==(const PhoneNumber&) const = default;
};

struct Template {
  std::string name;
  std::string language;
  std::string body;
  std::size_t parameters = 0;
  bool operator==(const Template&) const = default;
};

struct Destinations {
  std::vector<PhoneNumber> numbers;
  std::vector<Template> templates;
};

inline constexpr std::size_t kMaxParameters = 20;
inline constexpr int kMaxTemplatePages = 5;

// 1 to 32 ASCII digits.
bool is_number_id(std::string_view text);

Result<std::vector<PhoneNumber>> list_phone_numbers(const Endpoints& endpoints, const std::string& token,
                                                      std::string_view business_id);
Result<Destinations> list_destinations(const Endpoints& endpoints, const std::string& token,
                                         std::string_view business_id);
// The phone number of the business with this id. Errors: "invalid_input", the listing's.
Result<PhoneNumber> find_phone_number(const Endpoints& endpoints, const std::string& token,
                                        std::string_view business_id, std::string_view phone_id);

// The entries of a template list ("data" array) with this name and language, in list order.
std::vector<nlohmann::json> find_templates(const nlohmann::json& data, std::string_view name,
                                           std::string_view language);
// One listed template, or none when this system could not send it.
std::optional<Template> next_template(const nlohmann::json& element);
// The text the recipient reads. Errors: "template_unsupported", "template_parameters", "invalid_input".
Result<std::string> render_template(const nlohmann::json& entry, const std::vector<std::string>& values);
nlohmann::json text_parameters(const std::vector<std::string>& values);
// A paging link that may be followed: https on the Graph API host itself.
bool is_graph_link(const Endpoints& endpoints, std::string_view link);

}  // namespace corvalune::integrations::whatsapp
