/*
 * Builds requests to the server and reads its replies leniently, so that an error body that is not
 * JSON still yields a short reason. The bytes are made valid UTF-8 first, which both the JSON
 * reading and the cut by whole characters rely on.
 */
#include "language_model/ollama/wire.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "language_model/ollama/client.h"

namespace corvalune::language_model::ollama {

http_request make_request(std::string_view base_url, std::string method, std::string_view path,
                          std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  http_request request;
  request.method = std::move(method);
  // Joined without a separator: path brings the slash, so base_url must not end in one.
  request.url = std::string(base_url) + std::string(path);
  request.connect_timeout = connect;
  request.total_timeout = total;
  return request;
}

Result<nlohmann::json> parse_reply_json(std::string_view text) {
  return base::json::parse(text, {.duplicates = base::json::ReadOptions::Duplicates::last_wins});
}

std::string reply_error_detail(std::string_view body) {
  const std::string text = base::to_valid_utf8(body);
  std::string detail;
  if (auto parsed = parse_reply_json(text); parsed && parsed->is_object()) {
    if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
      detail = std::string(base::trim(error->get_ref<const std::string&>()));
    }
  }
  // Also reached when the error member is only blanks; the JSON text itself then becomes the
  // detail.
  if (detail.empty()) detail = std::string(base::trim(text));
  return first_characters(detail, 1000);
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // For "aé" and count 2, end goes to 1, then to 2 and past the continuation byte to 3.
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    // Continuation bytes belong to the character they follow.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace corvalune::language_model::ollama
