/*
 * Turns one parsed JSON-RPC message into its reply, or into nothing for a notification.
 * dispatch_message checks the envelope, then the handshake flags in ServerState, and only then
 * passes the request to a tools or resources handler. Those ask the application through call_app,
 * except for the help search, and wrap the outcome as a result or an error. ServerState also
 * carries the client revision from tools/list into later calls, and stop_after_reply, raised when
 * the application denies permission. A client must send initialize and then
 * notifications/initialized before tools or resources; ping works at any time.
 */
#include "mcp_protocol/dispatch.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <vector>

#include "mcp_protocol/app_client.h"
#include "mcp_protocol/argument_validation.h"
#include "mcp_protocol/help_guides.h"
#include "mcp_protocol/help_search.h"
#include "mcp_protocol/texts.h"
#include "mcp_protocol/tool_catalogue.h"
#include "mcp_protocol/tool_results.h"

namespace corvalune::mcp_protocol {
namespace {

using nlohmann::json;

json success_reply(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The string reached through the members `path`, or none.
const std::string* string_at(const json& message, std::initializer_list<const char*> path) {
  // Walks by pointer without copying, so the returned string lives inside `message` and must not
  // outlive it. A wrong type anywhere on the way gives null: {"params": {"uri": 3}} has no string
  // at params, uri.
  const json* value = &message;
  for (const char* name : path) {
    if (!value->is_object()) return nullptr;
    const auto found = value->find(name);
    if (found == value->end()) return nullptr;
    value = &*found;
  }
  return value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

json initialize_result(const std::string& requested) {
  // An unsupported requested version is not an error: the reply then offers kProtocolVersion and
  // leaves the choice to the client.
  std::string_view version = kProtocolVersion;
  for (const std::string_view supported : kSupportedProtocolVersions) {
    if (supported == requested) version = supported;
  }
  return {
      {"protocolVersion", version},
      {"capabilities",
       {{"tools", {{"listChanged", false}}}, {"resources", {{"subscribe", false}, {"listChanged", false}}}}},
      {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
      {"instructions", texts::kInstructions}};
}

bool is_permission_denied(const ApplicationError& error) {
  return error.code == codes::kPermissionDenied;
}

// A failed application call on tools/list or the resources: -32000 with the application's message and
// error; the server ends after this reply when access was refused.
json application_failure(ServerState& state, const json& id, const ApplicationError& error) {
  if (is_permission_denied(error)) state.stop_after_reply = true;
  const json data = error_object(error);
  return error_reply(id, rpc::kApplicationError, error.message, &data);
}

json tools_list(ServerState& state, const json& id) {
  const AppReply reply = call_app(Operation::list_tools(), state.client_revision);
  if (!reply) return application_failure(state, id, reply.error());
  // Cleared only after a successful call, so a failed one keeps the earlier revision, while a
  // success without a string client_revision leaves none.
  state.client_revision.reset();
  std::vector<std::string> names;
  if (reply->is_object()) {
    if (const auto revision = reply->find("client_revision");
        revision != reply->end() && revision->is_string()) {
      state.client_revision = revision->get<std::string>();
    }
    if (const auto tools = reply->find("tools"); tools != reply->end() && tools->is_array()) {
      for (const json& name : *tools) {
        if (!name.is_string()) {
          // Names gathered before the bad entry go too: ["a", 3, "b"] leaves only the help search
          // added below.
          names.clear();  // not a list of names at all
          break;
        }
        names.push_back(name.get<std::string>());
      }
    }
  }
  // tools_call answers the help search without the application, so it is listed even when the
  // application leaves it out; the search avoids listing it twice.
  if (std::find(names.begin(), names.end(), kSearchHelp) == names.end()) names.emplace_back(kSearchHelp);
  return success_reply(id, {{"tools", tool_schemas(names)}});
}

// The tool result of a help search: its sections, or the refusal of its arguments.
json help_search_result(const json& arguments) {
  if (auto valid = validate_tool_arguments(kSearchHelp, arguments); !valid) return tool_error_result(valid.error());
  const auto limit = arguments.find("limit");
  // Relies on the validation above having run: the typed reads here and of "query" below throw on
  // a missing or mistyped member.
  const std::uint64_t count = limit == arguments.end() ? 5 : limit->get<std::uint64_t>();
  return tool_success_result(search_help(arguments.at("query").get_ref<const std::string&>(), count));
}

// Only a missing or non-string tool name, or params that are no object, gives a JSON-RPC error.
// Rejected arguments and application failures come back as successful replies holding a tool error
// result.
json tools_call(ServerState& state, const json& id, const json& message) {
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object() || !params->contains("name") ||
      !params->at("name").is_string()) {
    return error_reply(id, rpc::kInvalidParams, texts::kToolNameRequired);
  }
  const auto name_member = params->find("name");
  const std::string& name = name_member->get_ref<const std::string&>();
  const auto arguments_member = params->find("arguments");
  // Absent arguments count as an empty object, but a present null does not and goes on to
  // validation. Validation and the application both get this same converted value.
  const json arguments = arguments_member == params->end()
                             ? json::object()
                             : mcp::wire::with_recording_ids_as_text(*arguments_member);

  // The help search runs here alone, from the built-in guides: with or without a token or a running
  // application, and never reported to it.
  if (name == kSearchHelp) return success_reply(id, help_search_result(arguments));
  if (auto valid = validate_tool_arguments(name, arguments); !valid) {
    // Report the rejection; only a rate limit from the application replaces the validation error.
    const AppReply audit =
        call_app(Operation::audit_rejected(name, valid.error().code), state.client_revision);
    if (!audit && audit.error().code == codes::kRateLimited) {
      return success_reply(id, tool_error_result(audit.error()));
    }
    // The client still sees the validation error here, though the server stops afterwards; other
    // audit failures are dropped.
    if (!audit && is_permission_denied(audit.error())) state.stop_after_reply = true;
    return success_reply(id, tool_error_result(valid.error()));
  }
  const AppReply reply = call_app(Operation::call_tool(name, arguments), state.client_revision);
  if (!reply) {
    if (is_permission_denied(reply.error())) state.stop_after_reply = true;
    return success_reply(id, tool_error_result(reply.error()));
  }
  return success_reply(id, tool_success_result(*reply));
}

json resources_list(ServerState& state, const json& id) {
  // Called only to learn whether access is granted: the returned tools and revision are ignored,
  // and state.client_revision stays as it was.
  const AppReply access = call_app(Operation::list_tools(), state.client_revision);
  if (!access) return application_failure(state, id, access.error());
  return success_reply(id, {{"resources", help_resources()}});
}

json resources_read(ServerState& state, const json& id, const json& message) {
  // Access is settled before the address is looked at, so a refused client cannot learn which
  // guides exist.
  const AppReply access = call_app(Operation::list_tools(), state.client_revision);
  if (!access) return application_failure(state, id, access.error());
  const std::string* given = string_at(message, {"params", "uri"});
  // A missing or non-string uri becomes empty, fails the prefix test and is reported as not found
  // with an empty "uri".
  const std::string uri = given != nullptr ? *given : std::string();
  if (uri.size() > kHelpUriPrefix.size() && uri.starts_with(kHelpUriPrefix)) {
    if (const auto guide = help_guide(std::string_view(uri).substr(kHelpUriPrefix.size()))) {
      // json::array makes the list explicit, because braces around a single json value can also be
      // read as a copy of that value.
      const json content = {{"uri", uri}, {"mimeType", "text/markdown"}, {"text", guide->markdown}};
      return success_reply(id, {{"contents", json::array({content})}});
    }
  }
  const json data = {{"uri", uri}};
  return error_reply(id, rpc::kNotReady, texts::kResourceNotFound, &data);
}

}  // namespace

json error_reply(const json& id, std::int64_t code, std::string_view message, const json* data) {
  json error = {{"code", code}, {"message", message}};
  if (data != nullptr) error["data"] = *data;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

std::optional<json> dispatch_message(ServerState& state, const json& message) {
  // A batch array ends here too: one error with a null id, and none of its elements handled.
  if (!message.is_object()) return error_reply(nullptr, rpc::kInvalidRequest, texts::kInvalidRequest);
  const auto id_member = message.find("id");
  // Presence decides, not value: a message with "id": null counts as a request and is answered.
  const bool has_id = id_member != message.end();
  const json id = has_id ? *id_member : json(nullptr);

  const auto method_member = message.find("method");
  const auto version = message.find("jsonrpc");
  if (method_member == message.end() || !method_member->is_string() || version == message.end() ||
      !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return error_reply(id, rpc::kInvalidRequest, texts::kInvalidRequest);  // even without an id
  }
  const std::string& method = method_member->get_ref<const std::string&>();

  if (method == "notifications/initialized") {
    // Ignored before a successful initialize, so the handshake cannot be completed out of order.
    if (state.initialize_received) state.initialized = true;
    return std::nullopt;
  }
  if (!has_id) return std::nullopt;  // any other notification is ignored

  if (method == "ping") return success_reply(id, json::object());
  if (method == "initialize") {
    if (state.initialize_received) return error_reply(id, rpc::kInvalidRequest, texts::kAlreadyInitialized);
    if (string_at(message, {"params", "protocolVersion"}) == nullptr ||
        string_at(message, {"params", "clientInfo", "name"}) == nullptr ||
        string_at(message, {"params", "clientInfo", "version"}) == nullptr) {
      return error_reply(id, rpc::kInvalidParams, texts::kInitializeParams);
    }
    // Set only once the parameters pass, so a client whose initialize was rejected may try again.
    state.initialize_received = true;
    return success_reply(id, initialize_result(*string_at(message, {"params", "protocolVersion"})));
  }
  // Stands before the method names are compared, so even an unknown method gets kNotReady until
  // the handshake is complete.
  if (!state.initialized) return error_reply(id, rpc::kNotReady, texts::kNotInitialized);
  if (method == "tools/list") return tools_list(state, id);
  if (method == "tools/call") return tools_call(state, id, message);
  if (method == "resources/list") return resources_list(state, id);
  if (method == "resources/read") return resources_read(state, id, message);
  return error_reply(id, rpc::kMethodNotFound, texts::kMethodNotFound);
}

}  // namespace corvalune::mcp_protocol
