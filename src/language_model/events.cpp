// Model events: the built-in model's status, streamed text, results and errors, whether they come from
// the capture service or from an Ollama job; and the records of failed and cancelled generations.

#include "language_model/events.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/sentence.h"
#include "language_model/bridge.h"
#include "language_model/texts.h"

namespace corvalune::language_model {
namespace {

using Json = nlohmann::json;

using base::json::text_or_empty;

// Elapsed seconds of a download as the telemetry bucket.
int download_bucket(std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (seconds < 5) return 0;
  if (seconds < 30) return 1;
  if (seconds < 120) return 2;
  if (seconds < 300) return 3;
  if (seconds < 900) return 4;
  return 5;
}

// Telemetry kinds and details of the diagnostics counted here.
constexpr int kDownloadKind = 11;
constexpr int kDownloadDetail = 6;
constexpr int kGenerationFailedKind = 1;
constexpr int kGenerationFailedDetail = 7;

}  // namespace

std::string cut_record_text(std::string_view text) {
  // Cut at a character boundary: UTF-8 continuation bytes never start a character.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kRecordTextLimit) return std::string(text.substr(0, i));
    ++characters;
  }
  return std::string(text);
}

nlohmann::ordered_json failure_record(std::string_view id, std::string_view model, bool retryable,
                                      std::string_view error) {
  nlohmann::ordered_json record;
  record["kind"] = "model_generation_failed";
  record["requestId"] = cut_record_text(id);
  record["model"] = cut_record_text(model);
  record["retryable"] = retryable;
  record["error"] = cut_record_text(error);
  return record;
}

nlohmann::ordered_json cancellation_record(std::string_view id) {
  nlohmann::ordered_json record;
  record["kind"] = "model_generation_cancelled";
  record["requestId"] = cut_record_text(id);
  return record;
}

std::string provider_id(const LanguageModelBridge& bridge) {
  switch (bridge.provider()) {
    case LocalProvider::off: return "off";
    case LocalProvider::built_in: return "builtin:" + std::string(kBuiltInModelId);
    case LocalProvider::ollama: return std::string(kOllamaProviderTag) + ":" + bridge.ollama_model();
  }
  return "off";
}

bool LanguageModelBridge::handle_event(const Json& event) {
  if (!event.is_object()) return false;
  auto name_it = event.find("event");
  if (name_it == event.end() || !name_it->is_string()) return false;
  const std::string& name = name_it->get_ref<const std::string&>();
  const std::string id = text_or_empty(event, "id");
  std::string text = text_or_empty(event, "text");

  if (name == "llm_status") {
    if (provider() == LocalProvider::built_in) apply_built_in_status(event);
    return true;
  }
  if (name == "llm_delta") {
    pending_.append_delta(id, std::move(text));
    return true;
  }
  if (name == "llm_result") {
    pending_.complete(id, ModelOutcome::completed(std::move(text)));
    return true;
  }
  if (name == "llm_error") {
    apply_model_error(id, text, base::json::bool_member(event, "retryable").value_or(false),
                      base::json::bool_member(event, "cancelled").value_or(false));
    return true;
  }
  return false;
}

void LanguageModelBridge::apply_model_error(const std::string& id, const std::string& text, bool retryable,
                                            bool cancelled) {
  const bool muted = diagnostics_muted();
  if (cancelled) {
    if (!muted && context_.append_failure_record) context_.append_failure_record(cancellation_record(id));
    pending_.complete(id, ModelOutcome::cancelled());
    return;
  }
  if (!muted) {
    if (context_.append_failure_record) {
      context_.append_failure_record(failure_record(id, provider_id(*this), retryable, text));
    }
    if (context_.count_diagnostic) {
      context_.count_diagnostic(kGenerationFailedKind, kGenerationFailedDetail, std::nullopt);
    }
  }
  pending_.complete(id, retryable ? ModelOutcome::unavailable(text) : ModelOutcome::failed(text));
}

void LanguageModelBridge::apply_built_in_status(const Json& event) {
  note_download(event);
  const bool answers_retain = retain_unanswered_.exchange(false, std::memory_order_acq_rel);
  write_status([&](LanguageModelStatus& status) {
    status.provider = std::string(provider_text(LocalProvider::built_in));
    status.model = std::string(kBuiltInModelId);
    status.installed_models.clear();
    status.runtime_state = RuntimeState::running;
    status.local_only_required = false;
    status.repair_required = false;
    status.runtime_required = false;
    status.runtime_can_open = false;
    if (auto available = base::json::bool_member(event, "available")) status.available = *available;
    if (auto loading = base::json::bool_member(event, "loading")) status.loading = *loading;
    if (auto progress = event.find("progress"); progress != event.end() && progress->is_number()) {
      status.progress = progress->get<double>();
    }
    if (auto download = base::json::bool_member(event, "download_required")) status.download_required = *download;
    if (std::string text = text_or_empty(event, "text"); !text.empty()) {
      // The service's line with its sentence, when it sent one that says the line.
      const auto sent = event.find("text_sentence");
      base::Sentence said = sent != event.end() ? base::read_sentence(*sent) : base::Sentence{};
      if (said.has_values() && said.text() == text)
        status.say(std::move(said));
      else
        status.text = std::move(text);
    }
    // Asked to hold the model, the service neither has it nor starts loading or downloading it: none comes.
    if (status.available || status.loading || status.download_required)
      status.cannot_come = false;
    else if (answers_retain)
      status.cannot_come = true;
  });
}

// The download timer runs from the first status that shows a download in progress to the first one that
// no longer requires it, when the duration is counted.
void LanguageModelBridge::note_download(const Json& event) {
  const bool loading = base::json::bool_member(event, "loading").value_or(false);
  const bool download_required = base::json::bool_member(event, "download_required").value_or(false);
  const auto now = base::clock().monotonic_now();
  auto finished = download_started_.with_locked(
      [&](std::optional<std::chrono::steady_clock::time_point>& started)
          -> std::optional<std::chrono::steady_clock::duration> {
        if (loading && download_required) {
          if (!started) started = now;
          return std::nullopt;
        }
        if (!download_required) {
          auto began = std::exchange(started, std::nullopt);
          if (began) return now - *began;
          return std::nullopt;
        }
        started.reset();  // still required, no longer loading: the download was given up
        return std::nullopt;
      });
  if (finished && !diagnostics_muted() && context_.count_diagnostic) {
    context_.count_diagnostic(kDownloadKind, kDownloadDetail, download_bucket(*finished));
  }
}

}  // namespace corvalune::language_model
