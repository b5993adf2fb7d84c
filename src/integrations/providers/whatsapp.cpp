#include "integrations/providers/whatsapp.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/providers/requests.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::whatsapp {
namespace {

using Json = nlohmann::json;

using base::json::find_text;

bool word(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The number of a placeholder's inside ("1", "+2"), or none.
std::optional<std::size_t> placeholder_number(std::string_view inside) {
  if (inside.starts_with('+')) inside.remove_prefix(1);
  if (inside.empty() || inside.size() > 6 ||
      !std::all_of(inside.begin(), inside.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const std::size_t number = std::stoul(std::string(inside));
  if (number == 0) return std::nullopt;
  return number;
}

// The highest placeholder of a body, or none when one is malformed or unclosed.
std::optional<std::size_t> highest_placeholder(std::string_view text) {
  std::size_t highest = 0;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
    const auto close = text.find("}}", at + 2);
    if (close == std::string_view::npos) return std::nullopt;
    auto number = placeholder_number(text.substr(at + 2, close - at - 2));
    if (!number) return std::nullopt;
    highest = std::max(highest, *number);
    at = close + 2;
  }
  return highest;
}

std::optional<std::string> origin(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  return std::string(url.substr(0, url.find_first_of("/?#", separator + 3)));
}

}  // namespace

bool is_number_id(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

Result<std::vector<PhoneNumber>> list_phone_numbers(const Endpoints& endpoints, const std::string& token,
                                                      std::string_view business_id) {
  if (!is_number_id(business_id)) return errors::failed(errors::kInvalidInput);
  const HttpClient client = TRY(http_client(endpoints));
  const Json reply =
      TRY(providers::get_json(client,
                              endpoints.whatsapp_api + "/" + std::string(business_id) +
                                  "/phone_numbers?fields=id,display_phone_number,verified_name",
                              token));
  std::vector<PhoneNumber> numbers;
  const Json* data = base::json::find_member(reply, "data");
  if (!data || !data->is_array()) return numbers;
  for (const Json& element : *data) {
    if (!element.is_object()) continue;
    const std::string* id = find_text(element, "id");
    const std::string* display = find_text(element, "display_phone_number");
    if (!id || !is_number_id(*id) || !display) continue;
    const std::string shown(base::trim(*display));
    if (!checked_text(shown, 40, false)) continue;
    std::string name;
    if (const std::string* verified = find_text(element, "verified_name")) {
      const std::string trimmed(base::trim(*verified));
      if (checked_text(trimmed, 120, false)) name = trimmed;
    }
    numbers.push_back(PhoneNumber{.id = *id, .display = shown, .name = std::move(name)});
  }
  return numbers;
}

bool is_graph_link(const Endpoints& endpoints, std::string_view link) {
  if (link.size() > 4096 || !link.starts_with("https://")) return false;
  const auto link_origin = origin(link);
  const auto api_origin = origin(endpoints.whatsapp_api);
  if (!link_origin || !api_origin || link_origin->find('@') != std::string::npos) return false;
  return base::ascii_lower(*link_origin) == base::ascii_lower(*api_origin);
}

Result<Destinations> list_destinations(const Endpoints& endpoints, const std::string& token,
                                         std::string_view business_id) {
  Destinations out;
  out.numbers = TRY(list_phone_numbers(endpoints, token, business_id));
  const HttpClient client = TRY(http_client(endpoints));
  std::string page = endpoints.whatsapp_api + "/" + std::string(business_id) +
                     "/message_templates?fields=name,status,language,components,parameter_format&limit=50";
  for (int read = 0; read < kMaxTemplatePages; ++read) {
    const Json reply = TRY(providers::get_json(client, page, token));
    if (const Json* data = base::json::find_member(reply, "data"); data && data->is_array()) {
      for (const Json& element : *data) {
        if (auto entry = next_template(element)) out.templates.push_back(std::move(*entry));
      }
    }
    const Json* paging = base::json::find_member(reply, "paging");
    const std::string* next = paging && paging->is_object() ? find_text(*paging, "next") : nullptr;
    if (!next || !is_graph_link(endpoints, *next)) break;
    page = *next;
  }
  std::stable_sort(out.templates.begin(), out.templates.end(), [](const Template& a, const Template& b) {
    return std::tie(a.name, a.language) < std::tie(b.name, b.language);
  });
  return out;
}

Result<PhoneNumber> find_phone_number(const Endpoints& endpoints, const std::string& token,
                                        std::string_view business_id, std::string_view phone_id) {
  if (!is_number_id(phone_id)) return errors::failed(errors::kInvalidInput);
  for (auto& number : TRY(list_phone_numbers(endpoints, token, business_id))) {
    if (number.id == phone_id) return number;
  }
  return errors::failed(errors::kInvalidInput);
}

std::vector<Json> find_templates(const Json& data, std::string_view name, std::string_view language) {
  std::vector<Json> found;
  if (!data.is_array()) return found;
  for (const Json& element : data) {
    if (!element.is_object()) continue;
    const std::string* entry_name = find_text(element, "name");
    const std::string* entry_language = find_text(element, "language");
    if (entry_name && entry_language && *entry_name == name && *entry_language == language)
      found.push_back(element);
  }
  return found;
}

std::optional<Template> next_template(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const std::string* name = find_text(element, "name");
  const std::string* language = find_text(element, "language");
  if (!name || !language || !word(*name, 512) || !word(*language, 20)) return std::nullopt;
  const Json* components = base::json::find_member(element, "components");
  if (!components || !components->is_array()) return std::nullopt;
  const std::string* body = nullptr;
  for (const Json& component : *components) {
    if (!component.is_object()) continue;
    const std::string* type = find_text(component, "type");
    if (type && *type == "BODY") {
      body = find_text(component, "text");
      break;
    }
  }
  if (!body) return std::nullopt;
  const auto count = highest_placeholder(*body);
  if (!count || *count > kMaxParameters) return std::nullopt;
  if (!render_template(element, std::vector<std::string>(*count, "x"))) return std::nullopt;
  return Template{.name = *name, .language = *language, .body = *body, .parameters = *count};
}

Result<std::string> render_template(const Json& entry, const std::vector<std::string>& values) {
  const auto unsupported = [] { return errors::failed(errors::kTemplateUnsupported); };
  const auto wrong_parameters = [] { return errors::failed(errors::kTemplateParameters); };
  const std::string* status = find_text(entry, "status");
  if (!status || *status != "APPROVED") return unsupported();
  if (const Json* format = base::json::find_member(entry, "parameter_format");
      format && format->is_string() && format->get_ref<const std::string&>() != "POSITIONAL") {
    return unsupported();
  }
  if (values.size() > kMaxParameters) return errors::failed(errors::kInvalidInput);
  for (const auto& value : values) TRY(checked_text(value, 1024, false));
  const Json* components = base::json::find_member(entry, "components");
  if (!components || !components->is_array() || components->empty()) return unsupported();
  std::vector<std::string> parts;
  bool had_body = false;
  for (const Json& component : *components) {
    if (!component.is_object()) return unsupported();
    const std::string* type = find_text(component, "type");
    const std::string* text = find_text(component, "text");
    if (!type || !text) return unsupported();
    TRY(checked_text(*text, 4096, true));
    if (*type == "HEADER") {
      const std::string* format = find_text(component, "format");
      if (!format || *format != "TEXT" || text->find("{{") != std::string::npos) return unsupported();
      parts.push_back(*text);
    } else if (*type == "FOOTER") {
      if (text->find("{{") != std::string::npos) return unsupported();
      parts.push_back(*text);
    } else if (*type == "BODY" && !had_body) {
      had_body = true;
      std::string rendered;
      std::vector<bool> used(values.size(), false);
      std::string_view rest = *text;
      for (auto at = rest.find("{{"); at != std::string_view::npos; at = rest.find("{{")) {
        rendered += rest.substr(0, at);
        const auto close = rest.find("}}", at + 2);
        if (close == std::string_view::npos) return unsupported();
        auto number = placeholder_number(rest.substr(at + 2, close - at - 2));
        if (!number) return unsupported();
        if (*number > values.size()) return wrong_parameters();
        rendered += values[*number - 1];
        used[*number - 1] = true;
        rest = rest.substr(close + 2);
      }
      rendered += rest;
      if (std::find(used.begin(), used.end(), false) != used.end()) return wrong_parameters();
      TRY(checked_text(rendered, 4096, true));
      parts.push_back(std::move(rendered));
    } else {
      return unsupported();
    }
  }
  if (!had_body) return unsupported();
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "\n\n") + part;
  return out;
}

Json text_parameters(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(Json{{"text", value}, {"type", "text"}});
  return out;
}

}  // namespace corvalune::integrations::whatsapp
