#include "connected_import/mcp_client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace corvalune::connected_import {
namespace {

constexpr std::string_view kUserAgent = "Corvalune/0.1";
constexpr std::string_view kAppVersion = "0.1.4";
#ifndef CORVALUNE_BUILD_ID
#define CORVALUNE_BUILD_ID "local"
#endif

// The HTTP status, and the JSON-RPC error code, of a server that asks the client to slow down.
constexpr int kRateLimited = 429;

// The access token was refused: HTTP 401, with nothing more to say.
McpError refused() {
  return McpError(McpFailure::unauthorized, std::string());
}
McpError failed(std::string text) {
  return McpError(McpFailure::other, std::move(text));
}

bool header_value_is_plain(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool is_event_stream(const base::http::Response& head) {
  auto type = head.header("Content-Type");
  return type && header_value_is_plain(*type) && type->size() >= 17 && type->compare(0, 17, "text/event-stream") == 0;
}

// How one reply's body is taken as it arrives.
struct ReplyReader {
  enum class Mode { error_body, json, events } mode = Mode::json;
  std::string body;
  EventScan events;
  std::size_t event_bytes = 0;
  std::optional<nlohmann::json> reply;
  std::optional<std::string> event_error;
  bool too_large = false;
  bool error_body_dropped = false;

  explicit ReplyReader(std::uint64_t id) : events(id) {}

  bool take(std::string_view piece) {
    switch (mode) {
      case Mode::error_body:
        if (body.size() + piece.size() > kMaxErrorBodyBytes) {
          error_body_dropped = true;
          return false;
        }
        body.append(piece);
        return true;
      case Mode::json:
        if (body.size() + piece.size() > kMaxMcpReplyBytes) {
          too_large = true;
          return false;
        }
        body.append(piece);
        return true;
      case Mode::events: {
        event_bytes += piece.size();
        auto found = events.take(piece);
        if (!found) {
          event_error = found.error().text();
          return false;
        }
        if ((reply = std::move(*found))) return false;
        // Events read and dropped still count: a stream that never answers ends at the reply cap.
        if (event_bytes > kMaxMcpReplyBytes) {
          too_large = true;
          return false;
        }
        return true;
      }
    }
    return false;
  }
};

McpResult<nlohmann::json> evaluated(const nlohmann::json& reply, std::string_view method) {
  auto result = evaluate_reply(reply, method);
  if (result) return std::move(*result);
  const auto kind = rpc_error_code(reply) == kRateLimited ? McpFailure::rate_limited : McpFailure::other;
  return std::unexpected(McpError(kind, std::move(result.error())));
}

}  // namespace

nlohmann::json mcp_initialize_params() {
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "Corvalune"}, {"version", fmt::format("{}+{}", kAppVersion, CORVALUNE_BUILD_ID)}}}};
}

McpConnection::McpConnection(std::string endpoint, std::string access_token, McpClientOptions options,
                             std::unique_ptr<base::http::Client> client)
    : endpoint_(std::move(endpoint)),
      access_token_(std::move(access_token)),
      options_(std::move(options)),
      client_(std::move(client)) {}
McpConnection::McpConnection(McpConnection&&) noexcept = default;
McpConnection& McpConnection::operator=(McpConnection&&) noexcept = default;
McpConnection::~McpConnection() = default;

base::http::Request McpConnection::message_request(const nlohmann::json& message) const {
  base::http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = base::json::to_compact_string(message);
  request.content_type = "application/json";
  request.headers = {"Authorization: Bearer " + access_token_, "Accept: application/json, text/event-stream",
                     "MCP-Protocol-Version: " + protocol_version_, "User-Agent: " + std::string(kUserAgent)};
  if (session_id_) request.headers.push_back("Mcp-Session-Id: " + *session_id_);
  request.total_timeout = options_.timeout;
  request.connect_timeout = options_.timeout;
  request.max_redirects = 0;
  request.stop = options_.stop;
  if (options_.ca_file) request.ca_file = options_.ca_file->string();
  return request;
}

McpResult<McpConnection> McpConnection::connect(std::string endpoint, std::string access_token,
                                                const McpClientOptions& options) {
  auto client = base::http::Client::create();
  if (!client) return std::unexpected(failed(client.error().text()));
  McpConnection connection(std::move(endpoint), std::move(access_token), options,
                           std::make_unique<base::http::Client>(std::move(*client)));
  auto initialized = connection.request("initialize", mcp_initialize_params());
  if (!initialized) return std::unexpected(std::move(initialized.error()));
  if (initialized->is_object()) {
    auto version = initialized->find("protocolVersion");
    if (version != initialized->end() && version->is_string()) connection.protocol_version_ = version->get<std::string>();
  }
  if (auto notified = connection.notify_initialized(); !notified) return std::unexpected(std::move(notified.error()));
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMostToolPages; ++page) {
    nlohmann::json params = nlohmann::json::object();
    if (cursor) params["cursor"] = *cursor;
    auto listed = connection.request("tools/list", std::move(params));
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!listed->is_object()) break;
    if (auto list = listed->find("tools"); list != listed->end() && list->is_array()) {
      for (const auto& tool : *list) {
        if (!tool.is_object()) continue;
        auto name = tool.find("name");
        if (name == tool.end() || !name->is_string()) continue;
        auto schema = tool.find("inputSchema");
        tools.push_back({name->get<std::string>(), schema != tool.end() ? *schema : nlohmann::json()});
      }
    }
    auto next = listed->find("nextCursor");
    if (next == listed->end() || !next->is_string() || next->get_ref<const std::string&>().empty() ||
        (cursor && *cursor == next->get_ref<const std::string&>()))
      break;
    cursor = next->get<std::string>();
  }
  connection.tools_ = std::move(tools);
  return connection;
}

McpResult<void> McpConnection::notify_initialized() {
  const nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  base::http::BodyReader reader{.on_head = [](const base::http::Response&) { return false; },
                                .on_body = [](std::string_view) { return false; }};
  auto sent = client_->send(message_request(message), &reader);
  if (!sent)
    return std::unexpected(failed(fmt::format("reach the server: {}", sent.error().text())));
  if (sent->status == 401) return std::unexpected(refused());
  if (!sent->success())
    return std::unexpected(
        failed(fmt::format("the server answered notifications/initialized with HTTP {}", sent->status)));
  return {};
}

McpResult<nlohmann::json> McpConnection::request(std::string_view method, nlohmann::json params) {
  const std::uint64_t id = next_id_++;
  const nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  ReplyReader body(id);
  std::optional<base::http::Response> head;
  base::http::BodyReader reader{.on_head =
                                    [&](const base::http::Response& response) {
                                      head = response;
                                      if (response.status == 401) return false;
                                      if (!response.success()) body.mode = ReplyReader::Mode::error_body;
                                      else if (is_event_stream(response)) body.mode = ReplyReader::Mode::events;
                                      return true;
                                    },
                                .on_body = [&](std::string_view piece) { return body.take(piece); }};
  auto sent = client_->send(message_request(message), &reader);
  if (!sent)
    return std::unexpected(failed(fmt::format("reach the server: {}", sent.error().text())));
  if (sent->status == 401) return std::unexpected(refused());
  if (auto session = sent->header("mcp-session-id"); session && !session->empty() && header_value_is_plain(*session))
    session_id_ = *session;
  if (!sent->success()) {
    std::string detail = fmt::format("HTTP {}", sent->status);
    bool rate_limited = sent->status == kRateLimited;
    if (!body.error_body_dropped && !sent->read_error) {
      if (auto parsed = parse_remote_json(body.body)) {
        if (auto text = rpc_error_message(*parsed)) detail = *text;
        rate_limited = rate_limited || rpc_error_code(*parsed) == kRateLimited;
      }
    }
    return std::unexpected(McpError(rate_limited ? McpFailure::rate_limited : McpFailure::other,
                                    fmt::format("{}: {}", method, detail)));
  }
  if (body.too_large) return std::unexpected(failed("the reply was too large"));
  if (body.event_error)
    return std::unexpected(failed(fmt::format("{}: {}", method, *body.event_error)));
  if (body.mode == ReplyReader::Mode::events) {
    // A stream that ended without a blank line after its last event still ended that event.
    if (!body.reply && !sent->read_error) body.reply = body.events.finish();
    if (!body.reply) {
      if (sent->read_error) return std::unexpected(failed(fmt::format("read the event stream: {}", *sent->read_error)));
      return std::unexpected(failed("the event stream ended before the reply"));
    }
    return evaluated(*body.reply, method);
  }
  if (sent->read_error) return std::unexpected(failed(fmt::format("read the reply: {}", *sent->read_error)));
  auto parsed = parse_remote_json(body.body);
  if (!parsed)
    return std::unexpected(
        failed(fmt::format("{}: unreadable reply ({})", method, parsed.error().text())));
  const nlohmann::json* reply = &*parsed;
  if (parsed->is_array()) {
    reply = nullptr;
    for (const auto& element : *parsed)
      if (matches_id(element, id)) {
        reply = &element;
        break;
      }
    if (!reply) return std::unexpected(failed(fmt::format("{}: no reply in the batch", method)));
  }
  return evaluated(*reply, method);
}

McpResult<ToolCallOutput> McpConnection::call_tool(std::string_view name, nlohmann::json arguments) {
  auto result = request("tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
  if (!result) return std::unexpected(std::move(result.error()));
  return read_tool_result(*result);
}

std::string tool_name_key(std::string_view name) {
  std::string key;
  for (char c : name)
    if (base::is_ascii_alnum(c)) key += base::ascii_lower(c);
  return key;
}

std::optional<McpTool> find_tool(std::span<const McpTool> tools, std::span<const std::string_view> candidates) {
  for (const McpTool& tool : tools) {
    const std::string key = tool_name_key(tool.name);
    for (std::string_view candidate : candidates)
      if (key.ends_with(tool_name_key(candidate))) return tool;
  }
  return std::nullopt;
}

Result<std::string> read_body_limited(const base::http::Response& response, std::size_t limit) {
  if (response.over_cap || response.body.size() > limit) return fail(uncoded, std::string("the reply was too large"));
  if (response.read_error) return fail(uncoded, fmt::format("read the reply: {}", *response.read_error));
  return response.body;
}

}  // namespace corvalune::connected_import
