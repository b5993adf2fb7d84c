#pragma once
// Where the Ollama server is and how long each kind of request may take, and where Ollama is installed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"

namespace corvalune::language_model::ollama {

// Ollama's own loopback address; no setting changes it.
inline constexpr std::string_view kFixedBaseUrl = "http://127.0.0.1:11434";
// Names a loopback test server instead of the fixed address (tests only; see base_url).
inline constexpr std::string_view kBaseUrlVariable = "CORVALUNE_OLLAMA_URL";

// The address every request goes to, without a trailing slash: the fixed address, or the override
// (CORVALUNE_OLLAMA_URL) when it is a plain loopback http address (http://127.x.x.x:PORT,
// http://localhost:PORT, http://[::1]:PORT). Any other override is refused with a line on standard error,
// and the fixed address is used.
std::string base_url(const base::Variable& override_value);

// Size caps of Ollama's replies, far above what a real server sends, so that a server answering without
// end costs a bounded amount of memory. A reply over its cap is refused with an error that names it.
// Each inspection reply: a model list of some 10,000 models, a model description with its licence texts.
inline constexpr std::size_t kInspectionReplyBytes = 4 * 1024 * 1024;
// The short record that answers a warm-up or an unload.
inline constexpr std::size_t kLoadReplyBytes = 1024 * 1024;
// One line of a streamed reply: a chat fragment's record, a download's progress record.
inline constexpr std::size_t kStreamLineBytes = 1024 * 1024;
// The whole text of one generated reply; a generation's context holds 8,192 tokens.
inline constexpr std::size_t kGeneratedReplyBytes = 4 * 1024 * 1024;

// Time limits of the Ollama requests; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(3)};
  // Each inspection request, reply body included; also the unload request.
  std::chrono::milliseconds inspection{std::chrono::seconds(10)};
  // A whole status inspection, all its requests together: a server that answers slowly or trickles is
  // reported as not answering in time instead of holding every status and provider command.
  std::chrono::milliseconds probe{std::chrono::seconds(3)};
  std::chrono::milliseconds warm_up{std::chrono::seconds(900)};
  std::chrono::milliseconds pull{std::chrono::seconds(7200)};
  // A generation's whole budget, from its start to the last reply line.
  std::chrono::milliseconds generation{std::chrono::seconds(180)};
  // The longest a streamed request waits before it looks at cancellation and deadlines again.
  std::chrono::milliseconds stream_slice{std::chrono::milliseconds(250)};
};

// The usual places of an installed `ollama` executable, in the order they are tried: /usr/local/bin,
// /usr/bin, then ~/.local/bin when `home` (HOME) is set.
std::vector<std::filesystem::path> default_app_candidates(const base::Variable& home);

// What the Ollama operations depend on besides the server.
struct Options {
  Limits limits;
  std::vector<std::filesystem::path> app_candidates = default_app_candidates(std::nullopt);
  // The server's address (see base_url).
  std::string base_url = std::string(kFixedBaseUrl);
  // Whether an inspection that finds no server answering writes its diagnostic line. Not for the look
  // at start-up that only asks whether Ollama is there: for a person who never installed it, nothing
  // answering is the usual case and no fault.
  bool report_unreachable = true;
};

// The options of the application: the server address and the executable's places as `environment` gives
// them (CORVALUNE_OLLAMA_URL, HOME).
Options options_from(const base::Environment& environment);

// The first candidate that is an executable file.
std::optional<std::filesystem::path> find_app(const std::vector<std::filesystem::path>& candidates);

}  // namespace corvalune::language_model::ollama
