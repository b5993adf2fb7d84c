#pragma once
// The Ollama jobs that the bridge's executor runs one at a time, what a running job needs of the bridge
// (`JobSink`), and the Ollama operations the bridge calls (`OllamaProvider`). The Ollama client lives in
// the module above (`language_model/ollama`), whose component shares the maker of `OllamaProvider`
// (`ProviderSource`), so the bridge and its queue can be tested with scripted operations.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/optional_json.h"
#include "base/result.h"
#include "language_model/status.h"

namespace corvalune::language_model {

// Loads the model into Ollama's memory before anyone needs it.
struct PreloadJob {
  std::string model;
};

// Downloads the model, or pulls it again to restore damaged files (`repair`).
struct PullJob {
  std::string model;
  bool repair = false;
};

// Answers one model request.
struct GenerateJob {
  std::string consumer;
  std::string id;
  std::string system;
  std::string user;
  std::string model;
  base::OptionalJson output_schema;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  bool stream = false;
  bool interactive = true;
  // Shared with the caller's pending request; set by a cancellation on any thread.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

using ModelJob = std::variant<PreloadJob, PullJob, GenerateJob>;

// What a running Ollama job needs of the bridge.
class JobSink {
 public:
  virtual ~JobSink() = default;
  // Applies one model event ("llm_delta", "llm_result", "llm_error"); completes or feeds the pending
  // request whose id it carries.
  virtual bool handle_event(const nlohmann::json& event) = 0;
  // Completes the pending request as cancelled.
  virtual void complete_cancelled(const std::string& id) = 0;
  // Loading text and progress for `model`, only while it is still the selected Ollama model.
  virtual void mark_ollama_loading(const std::string& model, const base::Sentence& said, double progress) = 0;
  // An inspection result for `model`, stored only while it is still the selected Ollama model.
  virtual void store_ollama_status(const std::string& model, LanguageModelStatus status) = 0;
  // While set, no failure record or diagnostic is written.
  virtual bool diagnostics_muted() const = 0;
  // Set when the application is quitting: a long job (a download) should end at its next chance.
  virtual bool stop_requested() const { return false; }
};

// The Ollama operations the bridge uses. Each member blocks its calling thread.
struct OllamaProvider {
  // The provider status for `model` (never fails: every failure is a status).
  std::function<LanguageModelStatus(const std::string& model)> inspect;
  // The same status, asked only to learn whether Ollama is there (nobody chose it yet): a server that
  // does not answer is not reported on standard error. Empty: `inspect` serves.
  std::function<LanguageModelStatus(const std::string& model)> probe;
  // Warm-up: loads `model` and stores the resulting status.
  std::function<void(JobSink&, const std::string& model, bool after_repair)> load_model;
  // Download or repair with progress, then inspection and warm-up.
  std::function<void(JobSink&, const PullJob&)> pull;
  // One streamed generation, ending in exactly one result, error or cancellation.
  std::function<void(JobSink&, const GenerateJob&)> generate;
  // Asks the server to drop `model` from memory now.
  std::function<Result<void>(const std::string& model)> unload_model;
  // The installed Ollama executable, if any.
  std::function<std::optional<std::filesystem::path>()> find_app;
};

}  // namespace corvalune::language_model
