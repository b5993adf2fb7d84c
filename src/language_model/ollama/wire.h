#pragma once
// Helpers shared by the Ollama requests of this module (not used outside it).

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"

namespace corvalune::language_model::ollama {

using http_request = base::http::Request;

// An error reply's body is read up to this size; its detail is cut much shorter anyway.
inline constexpr std::size_t kErrorBodyBytes = 64 * 1024;

// A request to `path` under the server's address `base_url` (Options::base_url).
http_request make_request(std::string_view base_url, std::string method, std::string_view path,
                          std::chrono::milliseconds connect, std::chrono::milliseconds total);

// Reads an Ollama reply body as JSON (a member named twice keeps its last value).
Result<nlohmann::json> parse_reply_json(std::string_view text);

// What an error reply says: its trimmed `error` member when it is a non-empty string, otherwise the
// trimmed body; at most 1000 characters, invalid UTF-8 replaced.
std::string reply_error_detail(std::string_view body);

// At most the first `count` characters (Unicode scalars) of UTF-8 `text`.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace corvalune::language_model::ollama
