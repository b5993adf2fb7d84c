#include "connected_import/mcp_replies.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace corvalune::connected_import {
namespace {

constexpr int kMostResultLevels = 4;

bool looks_like_tool_result(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto content = value.find("content");
  if (content == value.end() || !content->is_array() || content->empty()) return false;
  return std::all_of(content->begin(), content->end(), [](const nlohmann::json& item) {
    if (!item.is_object()) return false;
    auto type = item.find("type");
    return type != item.end() && type->is_string();
  });
}

nlohmann::json text_value(const std::string& text) {
  if (auto parsed = parse_json_leniently(text)) return std::move(*parsed);
  return nlohmann::json(text);
}

void append_records(std::vector<nlohmann::json>& into, std::vector<nlohmann::json> more) {
  for (auto& record : more) into.push_back(std::move(record));
}

bool is_unsigned_decimal(std::string_view text, std::uint64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (!base::is_ascii_digit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The message of an event's data that answers `id`: the message itself, or an element of a batch.
std::optional<nlohmann::json> answer_in(std::string_view data, std::uint64_t id) {
  auto message = parse_remote_json(data);
  if (!message) return std::nullopt;
  if (message->is_array()) {
    for (auto& element : *message)
      if (matches_id(element, id)) return std::move(element);
    return std::nullopt;
  }
  if (matches_id(*message, id)) return std::move(*message);
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> parse_remote_json(std::string_view text) {
  base::json::ReadOptions options;
  options.duplicates = base::json::ReadOptions::Duplicates::last_wins;
  options.replace_lone_surrogates = true;
  if (!base::is_valid_utf8(text)) return base::json::parse(base::to_valid_utf8(text, U'\uFDD0'), options);
  return base::json::parse(text, options);
}

std::optional<nlohmann::json> parse_json_leniently(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (auto whole = parse_remote_json(trimmed)) return std::move(*whole);
  std::string_view inside = trimmed;
  bool fenced = false;
  if (inside.starts_with("```json")) {
    inside.remove_prefix(7);
    fenced = true;
  } else if (inside.starts_with("```")) {
    inside.remove_prefix(3);
    fenced = true;
  }
  if (fenced) {
    if (inside.ends_with("```")) inside.remove_suffix(3);
    if (auto parsed = parse_remote_json(base::trim(inside))) return std::move(*parsed);
  }
  const std::size_t open = trimmed.find_first_of("{[");
  const std::size_t close = trimmed.find_last_of("}]");
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    if (auto parsed = parse_remote_json(trimmed.substr(open, close - open + 1))) return std::move(*parsed);
  }
  return std::nullopt;
}

bool matches_id(const nlohmann::json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto found = message.find("id");
  if (found == message.end()) return false;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
  if (found->is_number_integer()) return found->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(found->get<std::int64_t>()) == id;
  if (found->is_string()) {
    std::uint64_t value = 0;
    return is_unsigned_decimal(found->get_ref<const std::string&>(), value) && value == id;
  }
  return false;
}

std::optional<std::string> rpc_error_message(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  const std::string& text = message->get_ref<const std::string&>();
  auto code = error->find("code");
  if (code != error->end()) {
    if (code->is_number_integer() && !code->is_number_unsigned()) return fmt::format("{} ({})", text, code->get<std::int64_t>());
    if (code->is_number_unsigned() && code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return fmt::format("{} ({})", text, code->get<std::uint64_t>());
  }
  return text;
}

std::optional<std::int64_t> rpc_error_code(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end()) return std::nullopt;
  if (code->is_number_unsigned() && code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(code->get<std::uint64_t>());
  if (code->is_number_integer() && !code->is_number_unsigned()) return code->get<std::int64_t>();
  return std::nullopt;
}

Result<nlohmann::json> evaluate_reply(const nlohmann::json& reply, std::string_view method) {
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end()) {
      nlohmann::json only = nlohmann::json::object();
      only["error"] = *error;
      return fail(uncoded, fmt::format("{}: {}", method, rpc_error_message(only).value_or("error")));
    }
    if (auto result = reply.find("result"); result != reply.end()) return *result;
  }
  return fail(uncoded, fmt::format("{}: the reply had no result", method));
}

Result<std::optional<nlohmann::json>> EventScan::take(std::string_view piece) {
  const auto over_cap = [this] {
    over_cap_ = true;
    line_ = {};
    data_ = {};
    const bool whole_mib = max_event_bytes_ % (1 << 20) == 0;
    return fail(uncoded, fmt::format("an event in the reply stream is larger than {} {}",
                            whole_mib ? max_event_bytes_ >> 20 : max_event_bytes_,
                            whole_mib ? "MiB" : "bytes"));
  };
  if (over_cap_) return over_cap();
  // Only the piece is searched for line ends: what came before was searched when it arrived.
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    if (event_bytes_ + line_.size() + part.size() > max_event_bytes_) return over_cap();
    line_.append(part);
    if (end == std::string_view::npos) break;
    piece.remove_prefix(end + 1);
    if (auto reply = end_line()) return reply;
  }
  return std::optional<nlohmann::json>();
}

std::optional<nlohmann::json> EventScan::finish() {
  if (over_cap_) return std::nullopt;
  if (!line_.empty())
    if (auto reply = end_line()) return reply;
  return end_event();
}

std::optional<nlohmann::json> EventScan::end_line() {
  std::string_view line = line_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    line_.clear();
    return end_event();
  }
  event_bytes_ += line_.size() + 1;
  if (line.starts_with("data:")) {
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (has_data_) data_ += '\n';
    data_.append(line);
    has_data_ = true;
  }
  line_.clear();
  return std::nullopt;
}

std::optional<nlohmann::json> EventScan::end_event() {
  std::optional<nlohmann::json> reply;
  if (has_data_) reply = answer_in(data_, id_);
  data_.clear();
  has_data_ = false;
  event_bytes_ = 0;
  return reply;
}

std::vector<std::string> tool_result_texts(const nlohmann::json& result) {
  std::vector<std::string> texts;
  if (!result.is_object()) return texts;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return texts;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (text == item.end() || !text->is_string()) continue;
    const std::string_view trimmed = base::trim(text->get_ref<const std::string&>());
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

std::vector<nlohmann::json> tool_result_records(const nlohmann::json& value, int depth, bool& is_error) {
  if (depth >= kMostResultLevels) return {value};
  if (value.is_object() && value.size() == 1) {
    auto inner = value.find("result");
    if (inner != value.end() && looks_like_tool_result(*inner)) return tool_result_records(*inner, depth + 1, is_error);
  }
  if (!looks_like_tool_result(value)) return {value};
  auto flag = value.find("isError");
  if (flag != value.end() && flag->is_boolean() && flag->get<bool>()) is_error = true;
  std::vector<nlohmann::json> records;
  auto structured = value.find("structuredContent");
  if (structured != value.end() && !structured->is_null())
    append_records(records, tool_result_records(*structured, depth + 1, is_error));
  for (const std::string& text : tool_result_texts(value))
    append_records(records, tool_result_records(text_value(text), depth + 1, is_error));
  return records;
}

ToolCallOutput read_tool_result(const nlohmann::json& result) {
  ToolCallOutput output;
  output.texts = tool_result_texts(result);
  if (result.is_object()) {
    auto flag = result.find("isError");
    if (flag != result.end() && flag->is_boolean()) output.is_error = flag->get<bool>();
    auto structured = result.find("structuredContent");
    if (structured != result.end() && !structured->is_null())
      append_records(output.records, tool_result_records(*structured, 0, output.is_error));
  }
  for (const std::string& text : output.texts)
    append_records(output.records, tool_result_records(text_value(text), 0, output.is_error));
  return output;
}

}  // namespace corvalune::connected_import
