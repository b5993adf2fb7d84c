#include "integrations/providers/crm.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/date_time.h"
#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/providers/fields.h"
#include "integrations/providers/requests.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::providers {

Result<std::string> required_field(const std::map<std::string, std::string>& fields, std::string_view key) {
  auto found = fields.find(std::string(key));
  if (found == fields.end() || found->second.empty()) return errors::failed(errors::kInvalidInput);
  return found->second;
}

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {
namespace {

using Json = nlohmann::json;

std::optional<std::string> string_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// POSTs JSON (or a form) and reads the reply as JSON, with the lookups' error codes.
Result<Json> post_json(const HttpClient& client, const std::string& url, std::string body,
                         std::string content_type, const std::optional<std::string>& token,
                         std::initializer_list<std::string_view> secrets) {
  base::http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.content_type = std::move(content_type);
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  auto response = client.send(std::move(request));
  if (!response) return errors::failed(errors::kConnectionFailed);
  if (!response->success()) return fail(refusal(errors::kConnectionRejected, response->body, secrets));
  const std::string text = TRY(read_body_limited(*response));
  auto parsed = base::json::parse(text);
  if (!parsed) return errors::failed(errors::kInvalidResponse);
  return std::move(*parsed);
}

Result<Connection> saved_connection(IntegrationManager& manager, IntegrationProvider provider) {
  return manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<Connection> {
    TRY(store.load(context));
    Connection connection = TRY(store.connection(provider));
    if (!connection.enabled) return errors::failed(errors::kNotConnected);
    return connection;
  });
}

Result<std::string> salesforce_instance_of(const Connection& connection) {
  const std::string site = TRY(required_field(connection.fields, "site"));
  return salesforce_instance(site);
}

bool hubspot_due(std::string_view due) {
  return base::parse_rfc3339(due, "Tt ").has_value();
}

}  // namespace

Result<CrmRecordType> record_type(bool is_salesforce, std::string_view type) {
  if (!is_salesforce) {
    if (type == "deal") return CrmRecordType{"deals", "dealname"};
    if (type == "contact") return CrmRecordType{"contacts", "firstname,lastname"};
    if (type == "company") return CrmRecordType{"companies", "name"};
  } else {
    if (type == "opportunity") return CrmRecordType{"Opportunity", "006"};
    if (type == "contact") return CrmRecordType{"Contact", "003"};
    if (type == "account") return CrmRecordType{"Account", "001"};
    if (type == "lead") return CrmRecordType{"Lead", "00Q"};
  }
  return errors::failed(errors::kInvalidInput);
}

std::string html_text(std::string_view text) {
  std::string out;
  for (const char c : base::escape_html(text)) {
    if (c == '\n')
      out += "<br>";
    else
      out += c;
  }
  return out;
}

Result<std::string> hubspot_portal_check(const HttpClient& client, const Endpoints& endpoints,
                                           const Connection& connection) {
  const std::string portal = TRY(required_field(connection.fields, "portal_id"));
  const Json reply =
      TRY(post_json(client, endpoints.hubspot_api + "/oauth/v2/private-apps/get/access-token-info",
                    base::json::to_compact_string(Json{{"tokenKey", connection.secret}}), "application/json",
                    std::nullopt, {connection.secret}));
  const Json* hub = base::json::find_member(reply, "hubId");
  if (!hub || !hub->is_number_unsigned() || std::to_string(hub->get<std::uint64_t>()) != portal)
    return errors::failed(errors::kCrmAccountChanged);
  return portal;
}

std::vector<CrmSearchResult> hubspot_search_results(const Json& reply, std::string_view object) {
  std::vector<CrmSearchResult> out;
  const Json* results = base::json::find_member(reply, "results");
  if (!results || !results->is_array()) return out;
  static const Json empty = Json::object();
  for (const Json& element : *results) {
    if (!element.is_object()) continue;
    if (const Json* archived = base::json::find_member(element, "archived");
        archived && archived->is_boolean() && archived->get<bool>()) {
      continue;
    }
    auto id = string_of(base::json::find_member(element, "id"));
    if (!id || !integrations::ascii_digits(*id, 1, 32)) continue;
    const Json* found = base::json::find_member(element, "properties");
    const Json& properties = found && found->is_object() ? *found : empty;
    const auto text = [&](std::string_view name) {
      return display_name(string_of(base::json::find_member(properties, name)));
    };
    std::optional<std::string> name;
    std::string detail;
    if (object == "deals") {
      name = text("dealname");
    } else if (object == "companies") {
      name = text("name");
      detail = text("domain").value_or("");
    } else {
      std::string joined;
      for (std::string_view part : {"firstname", "lastname"}) {
        if (auto value = string_of(base::json::find_member(properties, part))) {
          const std::string_view trimmed = base::trim(*value);
          if (!trimmed.empty()) joined += (joined.empty() ? "" : " ") + std::string(trimmed);
        }
      }
      name = display_name(joined);
      if (!name) name = text("email");
      detail = text("email").value_or("");
    }
    if (!name) continue;
    out.push_back(CrmSearchResult{.id = *id, .name = std::move(*name), .detail = std::move(detail)});
  }
  return out;
}

std::vector<std::string> hubspot_name_parts(const Json& reply, std::string_view key) {
  std::vector<std::string> parts;
  const Json* properties = base::json::find_member(reply, "properties");
  if (!properties || !properties->is_object()) return parts;
  std::size_t start = 0;
  while (true) {
    const auto comma = key.find(',', start);
    const std::string_view name = key.substr(start, comma - start);
    if (auto value = string_of(base::json::find_member(*properties, name)))
      parts.push_back(std::move(*value));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

Result<std::int64_t> hubspot_association_type(const Json& reply) {
  const Json* results = base::json::find_member(reply, "results");
  if (!results || !results->is_array()) return errors::failed(errors::kInvalidResponse);
  std::optional<std::int64_t> chosen;
  int qualifying = 0;
  for (const Json& element : *results) {
    if (!element.is_object()) continue;
    const Json* category = base::json::find_member(element, "category");
    const Json* label = base::json::find_member(element, "label");
    const Json* type = base::json::find_member(element, "typeId");
    if (!category || !category->is_string() || category->get_ref<const std::string&>() != "HUBSPOT_DEFINED")
      continue;
    if (!label || !label->is_null() || !type || !type->is_number_integer() || type->is_number_float())
      continue;
    const std::int64_t id = type->get<std::int64_t>();
    if (id < 1 || id > 99999) continue;
    ++qualifying;
    chosen = id;
  }
  if (qualifying != 1) return errors::failed(errors::kInvalidResponse);
  return *chosen;
}

Json hubspot_activity_body(std::string_view kind, std::string_view record_id, std::int64_t type_id,
                           std::string_view title, std::string_view text, std::string_view timestamp) {
  Json properties = Json::object();
  properties["hs_timestamp"] = std::string(timestamp);
  if (kind == "note") {
    properties["hs_note_body"] = html_text(std::string(title) + "\n\n" + std::string(text));
  } else {
    properties["hs_task_subject"] = std::string(title);
    properties["hs_task_body"] = html_text(text);
    properties["hs_task_status"] = "NOT_STARTED";
    properties["hs_task_priority"] = "NONE";
    properties["hs_task_type"] = "TODO";
  }
  Json association = Json::object();
  association["to"] = Json{{"id", std::string(record_id)}};
  association["types"] =
      Json::array({Json{{"associationCategory", "HUBSPOT_DEFINED"}, {"associationTypeId", type_id}}});
  return Json{{"properties", std::move(properties)}, {"associations", Json::array({std::move(association)})}};
}

std::string salesforce_base(const Endpoints& endpoints, std::string_view instance) {
  return endpoints.salesforce_override ? *endpoints.salesforce_override : std::string(instance);
}

Result<std::string> salesforce_token(const HttpClient& client, const Endpoints& endpoints,
                                       const Connection& connection, std::string_view instance) {
  const std::string client_id = TRY(required_field(connection.fields, "client_id"));
  const Json reply = TRY(post_json(client, salesforce_base(endpoints, instance) + "/services/oauth2/token",
                                   form_encode({{"grant_type", "client_credentials"},
                                                {"client_id", client_id},
                                                {"client_secret", connection.secret}}),
                                   "application/x-www-form-urlencoded", std::nullopt, {connection.secret}));
  auto token = string_of(base::json::find_member(reply, "access_token"));
  if (!token) return errors::failed(errors::kInvalidResponse);
  TRY(checked_text(*token, 4096, false));
  return *token;
}

std::vector<CrmSearchResult> salesforce_search_results(const Json& reply, std::string_view object,
                                                       std::string_view prefix) {
  std::vector<CrmSearchResult> out;
  const Json* records = base::json::find_member(reply, "searchRecords");
  if (!records || !records->is_array()) return out;
  for (const Json& element : *records) {
    if (!element.is_object()) continue;
    const Json* attributes = base::json::find_member(element, "attributes");
    if (!attributes || !attributes->is_object()) continue;
    auto type = string_of(base::json::find_member(*attributes, "type"));
    if (!type || *type != object) continue;
    auto id = salesforce_record_id(string_of(base::json::find_member(element, "Id")));
    if (!id || !id->starts_with(prefix)) continue;
    auto name = display_name(string_of(base::json::find_member(element, "Name")));
    if (!name) continue;
    out.push_back(CrmSearchResult{.id = *id, .name = *name, .detail = ""});
  }
  return out;
}

Json salesforce_activity_body(const Endpoints& endpoints, std::string_view kind, std::string_view object,
                              std::string_view record_id, std::string_view title, std::string_view text,
                              std::string_view due) {
  if (kind == "task") {
    Json body = Json::object();
    body["Subject"] = std::string(title);
    body["Description"] = std::string(text);
    body["ActivityDate"] = std::string(due);
    body["Status"] = "Not Started";
    body["Priority"] = "Normal";
    body[object == "Lead" || object == "Contact" ? "WhoId" : "WhatId"] = std::string(record_id);
    return body;
  }
  const std::string& api = endpoints.salesforce_api_path;
  Json note = Json::object();
  note["method"] = "POST";
  note["url"] = api + "/sobjects/ContentNote";
  note["referenceId"] = "note";
  note["body"] = Json{{"Title", std::string(title)}, {"Content", base::base64_encode(html_text(text))}};
  Json link = Json::object();
  link["method"] = "POST";
  link["url"] = api + "/sobjects/ContentDocumentLink";
  link["referenceId"] = "link";
  link["body"] = Json{{"ContentDocumentId", "@{note.id}"},
                      {"LinkedEntityId", std::string(record_id)},
                      {"ShareType", "V"},
                      {"Visibility", "InternalUsers"}};
  return Json{{"allOrNone", true}, {"compositeRequest", Json::array({std::move(note), std::move(link)})}};
}

std::string note_timestamp(std::int64_t unix_millis) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(unix_millis)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{at - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (time.subseconds().count() != 0) out += fmt::format(".{:03}", time.subseconds().count());
  return out + "+00:00";
}

bool is_plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  const std::chrono::year_month_day date{std::chrono::year(std::stoi(std::string(text.substr(0, 4)))),
                                         std::chrono::month(std::stoul(std::string(text.substr(5, 2)))),
                                         std::chrono::day(std::stoul(std::string(text.substr(8, 2))))};
  return date.ok();
}

Result<std::vector<CrmSearchResult>> search_records(IntegrationManager& manager, const Endpoints& endpoints,
                                                      IntegrationProvider provider, std::string_view type,
                                                      std::string_view query) {
  if (provider != IntegrationProvider::hubspot && provider != IntegrationProvider::salesforce)
    return errors::failed(errors::kInvalidInput);
  const Connection connection = TRY(saved_connection(manager, provider));
  const std::string trimmed(base::trim(query));
  const std::size_t characters = base::scalar_count(trimmed);
  if (characters < 2 || characters > 100) return errors::failed(errors::kInvalidInput);
  TRY(checked_text(trimmed, 100, false));
  const bool salesforce = provider == IntegrationProvider::salesforce;
  const CrmRecordType record = TRY(record_type(salesforce, type));
  const HttpClient client = TRY(http_client(endpoints));
  if (salesforce) {
    const std::string instance = TRY(salesforce_instance_of(connection));
    const std::string token = TRY(salesforce_token(client, endpoints, connection, instance));
    const std::string url = salesforce_base(endpoints, instance) + endpoints.salesforce_api_path +
                            "/parameterizedSearch/?" +
                            form_encode({{"q", trimmed},
                                         {"sobject", record.object},
                                         {record.object + ".fields", "Id,Name"},
                                         {record.object + ".limit", "10"}});
    const Json reply = TRY(get_json(client, url, token));
    return salesforce_search_results(reply, record.object, record.key);
  }
  TRY(hubspot_portal_check(client, endpoints, connection));
  Json properties = record.object == "companies"  ? Json::array({"name", "domain"})
                    : record.object == "contacts" ? Json::array({"firstname", "lastname", "email"})
                                                  : Json::array({"dealname"});
  const Json reply = TRY(post_json(
      client, endpoints.hubspot_api + "/crm/v3/objects/" + record.object + "/search",
      base::json::to_compact_string(Json{{"query", trimmed}, {"limit", 10}, {"properties", properties}}),
      "application/json", connection.secret, {connection.secret}));
  return hubspot_search_results(reply, record.object);
}

Result<void> prepare_activity(const Endpoints& endpoints, const Draft& draft, const Connection& connection,
                                PreparedRequest& request) {
  const std::string& title = draft.text("title");
  const std::string& text = draft.text("text");
  const std::string& kind = draft.text("kind");
  const bool salesforce = draft.text("provider") == "salesforce";
  TRY(checked_text(title, 255, false));
  TRY(checked_text(text, 12000, true));
  const CrmRecordType record = TRY(record_type(salesforce, draft.text("record_type")));
  std::string timestamp;
  if (kind == "note") {
    if (draft.due) return errors::failed(errors::kInvalidInput);
    timestamp = note_timestamp(base::clock().unix_millis());
  } else {
    if (!draft.due) return errors::failed(errors::kInvalidInput);
    if (salesforce ? !is_plain_date(*draft.due) : !hubspot_due(*draft.due))
      return errors::failed(errors::kInvalidInput);
    timestamp = *draft.due;
  }
  const HttpClient client = TRY(http_client(endpoints));
  const std::string& record_id = draft.text("record_id");
  Json body;
  if (salesforce) {
    if (!salesforce_record_id(record_id) || !record_id.starts_with(record.key))
      return errors::failed(errors::kInvalidInput);
    const std::string instance = TRY(salesforce_instance_of(connection));
    const std::string token = TRY(salesforce_token(client, endpoints, connection, instance));
    const std::string base = salesforce_base(endpoints, instance) + endpoints.salesforce_api_path;
    const Json reply = TRY(
        get_json(client, base + "/sobjects/" + record.object + "/" + record_id + "?fields=Id,Name", token));
    auto id = salesforce_record_id(string_of(base::json::find_member(reply, "Id")));
    if (!id || !(*id == record_id || (record_id.size() == 15 && id->starts_with(record_id))))
      return errors::failed(errors::kCrmRecordUnavailable);
    auto name = string_of(base::json::find_member(reply, "Name"));
    if (!name || !checked_text(*name, 1024, false)) return errors::failed(errors::kCrmRecordUnavailable);
    body = salesforce_activity_body(endpoints, kind, record.object, *id, title, text, draft.due.value_or(""));
    request.url = base + (kind == "task" ? "/sobjects/Task" : "/composite");
    request.bearer_token = token;
    request.reply_kind.kind =
        kind == "task" ? ReplyKind::Kind::salesforce_task : ReplyKind::Kind::salesforce_note;
    request.destination_label = fmt::format("{} \u00b7 {} ({})", instance, *name, *id);
  } else {
    if (!integrations::ascii_digits(record_id, 1, 32)) return errors::failed(errors::kInvalidInput);
    const std::string portal = TRY(hubspot_portal_check(client, endpoints, connection));
    const Json reply = TRY(get_json(client,
                                    endpoints.hubspot_api + "/crm/v3/objects/" + record.object + "/" +
                                        record_id + "?properties=" + record.key + "&archived=false",
                                    connection.secret));
    auto id = string_of(base::json::find_member(reply, "id"));
    const Json* archived = base::json::find_member(reply, "archived");
    if (!id || *id != record_id || !archived || !archived->is_boolean() || archived->get<bool>())
      return errors::failed(errors::kCrmRecordUnavailable);
    std::string name;
    for (const auto& part : hubspot_name_parts(reply, record.key)) name += (name.empty() ? "" : " ") + part;
    if (!checked_text(name, 1024, false)) return errors::failed(errors::kCrmRecordUnavailable);
    const std::string from = kind == "note" ? "notes" : "tasks";
    const Json labels = TRY(get_json(
        client, endpoints.hubspot_api + "/crm/v4/associations/" + from + "/" + record.object + "/labels",
        connection.secret));
    const std::int64_t type_id = TRY(hubspot_association_type(labels));
    body = hubspot_activity_body(kind, record_id, type_id, title, text, timestamp);
    request.url = endpoints.hubspot_api + "/crm/v3/objects/" + from;
    request.bearer_token = connection.secret;
    request.reply_kind.kind = ReplyKind::Kind::hubspot;
    request.destination_label = fmt::format("HubSpot {} \u00b7 {} ({})", portal, name, record_id);
  }
  request.fields = {{"Title", title}, {"Message", text}};
  if (kind == "task") request.fields.push_back({"Due", *draft.due});
  request.body = base::json::to_compact_string(body);
  return ok();
}

}  // namespace corvalune::integrations::providers::crm
