#pragma once
// What state the Ollama provider is in for the selected model, decided without changing anything on the
// server: is a server answering on Ollama's address, is it Ollama, is the model installed, stored on this
// computer, intact and loaded. Every outcome, failures included, is one status record. Also the shared
// reader of Ollama replies and the kinds of its failures.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "language_model/ollama/client.h"
#include "language_model/status.h"

namespace corvalune::base::http {
struct Response;
}

namespace corvalune::language_model::ollama {

// Blocking (up to four requests); never fails: every failure is a status.
LanguageModelStatus inspect(const std::string& model, const Options& options = {});

// Whether a listed name is the selected model: byte-equal, or the listed name is the selected one plus
// ":latest" when the selected name's last "/" piece carries no tag. One-directional.
bool same_model(std::string_view selected, std::string_view listed);

// The status rows of the provider; `installed` is the installed list to show.
// No server answers: "installed but not running" when an Ollama executable is found, else "not installed".
LanguageModelStatus runtime_missing_status(const std::string& model, const Options& options = {});
LanguageModelStatus endpoint_conflict_status(const std::string& model);
LanguageModelStatus local_only_status(const std::string& model, std::vector<std::string> installed);
LanguageModelStatus repair_required_status(const std::string& model, std::string_view detail,
                                           bool after_repair, std::vector<std::string> installed);
// Why an Ollama request failed, where a caller acts on it. Set where the failure is known: the request
// not reaching the server, the reply's HTTP status, or the words of the server's own error (Ollama gives
// no error code, so its reply is read once, where it arrives); never from the sentence passed up.
enum class OllamaFailure {
  other,
  unreachable,    // no connection to the server, or it dropped the request before answering
  model_missing,  // the server does not have the model (HTTP 404)
  damaged,        // the server says the model's files are missing or corrupt (and not that memory ran out)
};
using OllamaError = Error<OllamaFailure>;

// The kind of an error reply of the server: its status and the detail its body gives.
OllamaFailure reply_failure(int status, std::string_view detail);
// The kind of a request that got no complete reply: unreachable, unless the reply was cut at its cap.
OllamaFailure transport_failure(bool over_cap);

// A failure as a status: runtime missing when the server cannot be reached, download required when it
// does not have the model, otherwise the error's text.
LanguageModelStatus status_from_error(const std::string& model, const OllamaError& error,
                                      const Options& options = {});

// Whether a failure means Ollama or the model cannot be reached now (so a retry later may succeed).
bool is_unavailable(const OllamaError& error);

// The JSON of a successful reply, or "{label}: …" naming what went wrong: an unreadable body, invalid
// JSON, an error member or an error status (the detail cut to 1000 characters), with its kind.
Result<nlohmann::json, OllamaError> read_reply(const base::http::Response& reply, std::string_view label);

}  // namespace corvalune::language_model::ollama
