/*
 * Holds the wording the provider shows or logs, in two kinds that are filled differently. Plain
 * views carry "{}" and take their values through fill in argument order, while sentence keys carry
 * numbered places such as "{0}" and go to base::sentence with their arguments. Reply errors are
 * worded in two steps: a label naming the operation is completed first and then becomes the first
 * value of a reply pattern.
 */
#pragma once
// The sentences of the Ollama provider: status texts, error messages and labels, and the diagnostic
// lines. Texts with "{}" are filled in order with fmt; a status text that names the model is a sentence
// template, filled by base::sentence.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/sentence.h"

namespace corvalune::language_model::ollama::texts {

// `pattern` with its "{}" filled in order.
std::string fill(std::string_view pattern, const auto&... values) {
  // fmt::runtime moves the check of the pattern to run time: with fewer values than places fmt
  // throws, and surplus values are dropped without notice. Braces inside a value are copied as
  // they are, so server text belongs among the values, not in the pattern.
  return fmt::format(fmt::runtime(pattern), values...);
}

// Status texts.
inline constexpr base::SentenceKey kReady = "Ollama is ready with {0}.";
// A plain view with an unnumbered place, so it suits fill and not base::sentence, although it
// names the model.
inline constexpr std::string_view kInstalledNotLoaded = "{} is installed and will load when needed.";
inline constexpr base::SentenceKey kNotInstalled =
    "{0} is not installed. Pulling starts only when you choose it.";
inline constexpr std::string_view kLocalOnly =
    "Choose a model stored on this computer. Cloud-backed Ollama models are not allowed because Corvalune "
    "processes private transcript text.";
inline constexpr base::SentenceKey kDamaged =
    "{0} is incomplete or damaged. Choose Repair model to ask Ollama to restore its files. {1}";
inline constexpr base::SentenceKey kStillDamaged =
    "Ollama could not repair {0} automatically. Remove that model in Ollama, then set it up again. {1}";
// Used when a repair download finished but the inspection after it still asks for a repair. It has
// no {1}, so the model name is its one argument.
inline constexpr base::SentenceKey kRepairFailed =
    "Ollama could not repair {0} automatically. Remove that model in Ollama, then set it up again.";
inline constexpr std::string_view kEndpointConflict =
    "Another service is using Ollama's local address. Stop it before using local AI features.";
inline constexpr std::string_view kInstalledNotRunning =
    "Ollama is installed but not running. Open Ollama, then check again.";
inline constexpr std::string_view kNotInstalledOnComputer =
    "Ollama is not installed on this computer. Download and install it, then check again.";
inline constexpr std::string_view kNoAnswerInTime =
    "Ollama is running but did not answer in time. Wait until it is less busy or restart it, then check again.";
inline constexpr std::string_view kLoading = "Loading the selected Ollama model…";
inline constexpr base::SentenceKey kRepairing = "Repairing {0} with Ollama…";
inline constexpr base::SentenceKey kDownloading = "Downloading {0} with Ollama…";
// Phase first, then model: the status "verifying" for model m gives "verifying — m".
inline constexpr std::string_view kPullPhase = "{} — {}";
// Stands in when a progress line has no string status.
inline constexpr std::string_view kDefaultPullPhase = "Downloading";

// Error texts and labels.
inline constexpr std::string_view kConnect = "Connect to Ollama: {}";
inline constexpr std::string_view kCreateClient = "Create Ollama client: {}";
inline constexpr std::string_view kCheckModels = "Check Ollama models: {}";
inline constexpr std::string_view kReadModels = "Read Ollama models: {}";
// With model m and kReplyInvalidJson the full text becomes "Inspect Ollama model m: Ollama
// returned invalid JSON".
inline constexpr std::string_view kInspectLabel = "Inspect Ollama model {}";
inline constexpr std::string_view kLoadLabel = "Load Ollama model {}";
inline constexpr std::string_view kDownloadFailed = "Download Ollama model {}: {}";
// A download given up because the application is quitting (nobody reads it after that).
inline constexpr std::string_view kPullStopped = "The download stopped because Corvalune is quitting.";
// For a stream that breaks after a reply head without an error status; a break before the head is
// worded with kConnect.
inline constexpr std::string_view kReadDownload = "Read Ollama download: {}";
inline constexpr std::string_view kUnloadFailed = "Unload Ollama model {}: {}";
inline constexpr std::string_view kReplyUnreadable = "{}: read Ollama response: {}";
inline constexpr std::string_view kReplyInvalidJson = "{}: Ollama returned invalid JSON";
inline constexpr std::string_view kReplyHttpStatus = "{}: Ollama returned HTTP {}";
inline constexpr std::string_view kReplyDetail = "{}: {}";

// Generation.
inline constexpr std::string_view kSchemaInvalid = "The local structured-output schema is invalid: ";
inline constexpr std::string_view kDidNotStart = "The on-device model did not start in time.";
// Ends in a colon and has no place, so the detail has to be appended; handed to fill as a value it
// would be lost.
inline constexpr std::string_view kCouldNotStart = "Ollama could not start generation: ";
inline constexpr std::string_view kResponseFailed = "The Ollama response failed: ";
inline constexpr std::string_view kDidNotAnswer = "The on-device model did not answer in time.";
inline constexpr std::string_view kEndedEarly = "The Ollama response ended before it completed.";
// Follows kResponseFailed.
inline constexpr std::string_view kReplyTooLong = "the generated reply is longer than {} bytes";

// Diagnostic lines on standard error (no meeting content).
inline constexpr std::string_view kDiagnosticNoClient =
    "[corvalune] could not create the Ollama inspection client: {}";
inline constexpr std::string_view kDiagnosticUnreachable =
    "[corvalune] Ollama is not reachable on fixed loopback: {}";
inline constexpr std::string_view kDiagnosticVersionStatus =
    "[corvalune] Ollama address returned HTTP {} for /api/version";
inline constexpr std::string_view kDiagnosticVersionTooLarge =
    "[corvalune] Ollama address answered /api/version with too much: {}";
// The one place takes the address used instead; the square brackets of [::1] are ordinary text to
// fmt.
inline constexpr std::string_view kDiagnosticAddressRefused =
    "[corvalune] CORVALUNE_OLLAMA_URL ignored: only a loopback http address (http://127.0.0.1:PORT, "
    "http://localhost:PORT or http://[::1]:PORT) is accepted; using {}";

}  // namespace corvalune::language_model::ollama::texts
