#pragma once
// The one object through which every part of the application asks a local language model: it holds the
// selected provider (off, the built-in model run by the capture service, or a local Ollama server), the
// selected Ollama model, the status record, the generations callers wait for, the link to the capture
// service, and the queue of Ollama jobs with the executor thread that runs them one at a time.
//
// Lock order where two are held: pending requests, then status. Every other lock is taken alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/state_revision.h"
#include "base/thread.h"
#include "base/thread_group.h"
#include "language_model/executor_queue.h"
#include "language_model/jobs.h"
#include "language_model/outcome.h"
#include "language_model/pending.h"
#include "language_model/status.h"

namespace corvalune::language_model {

// Writes one JSON command line to the capture service; installed by the capture service bridge while the
// process runs.
using CommandSender = std::function<Result<void>(const nlohmann::json& command)>;

// What the bridge reports to the rest of the application about failed and cancelled generations. The
// local failure log and telemetry fill these in; empty members record nothing.
struct ModelContext {
  // One record per failed or cancelled generation (the log adds its own time stamp).
  std::function<void(const nlohmann::ordered_json& record)> append_failure_record;
  // One diagnostic for telemetry: kind, detail and an optional bucket.
  std::function<void(int kind, int detail, std::optional<int> bucket)> count_diagnostic;
};

// Limits that tests shorten.
struct BridgeTimings {
  // How long a generation waits for its outcome, counted from its submission.
  std::chrono::milliseconds generate_limit{std::chrono::seconds(180)};
  // How often the waiting caller looks for its outcome and relays streamed text.
  std::chrono::milliseconds poll_slice{50};
  // How long an Ollama status that found the model ready is trusted: a generation within it goes
  // straight to the chat instead of asking the server about the model first.
  std::chrono::milliseconds status_fresh_for{std::chrono::seconds(30)};
};

class LanguageModelBridge final : public JobSink {
 public:
  explicit LanguageModelBridge(OllamaProvider ollama, ModelContext context = {}, BridgeTimings timings = {});
  // Stops and joins the executor.
  ~LanguageModelBridge() override;
  LanguageModelBridge(const LanguageModelBridge&) = delete;
  LanguageModelBridge& operator=(const LanguageModelBridge&) = delete;

  // --- Requests ---

  // Validates and carries out one model request (a JSON object with `command`); never waits for an answer.
  Result<void> request(const nlohmann::json& request);
  // The status refresh: with Ollama selected and not loading, re-inspects the server for the selected
  // model; returns a copy of the stored status.
  LanguageModelStatus refresh_status();
  // Writes one command line to the capture service through the installed link.
  Result<void> send_command(const nlohmann::json& command);
  // Completes every waiting generation as unavailable with `message` and puts it into the status.
  void fail_all_pending(const std::string& message);
  // Cancels one generation, whichever provider runs it, and completes it as cancelled.
  void cancel_request(const std::string& id);
  // The request counter, for ids such as "preload-7".
  std::uint64_t next_request_number() { return request_counter_.fetch_add(1, std::memory_order_relaxed); }

  PendingTable& pending() { return pending_; }
  const BridgeTimings& timings() const { return timings_; }

  // --- Model events (from the capture service reader and the Ollama jobs) ---

  // Applies one model event; true when it was one of "llm_status", "llm_delta", "llm_result", "llm_error".
  bool handle_event(const nlohmann::json& event) override;
  void complete_cancelled(const std::string& id) override;
  void mark_ollama_loading(const std::string& model, const base::Sentence& said, double progress) override;
  void store_ollama_status(const std::string& model, LanguageModelStatus status) override;
  // An inspection's finding for `model`, stored only while the status is still at `seen_revision`, the
  // revision it had when the inspection began.
  void store_ollama_status_unless_changed(const std::string& model, LanguageModelStatus status,
                                          std::uint64_t seen_revision);
  bool diagnostics_muted() const override { return diagnostics_muted_.load(std::memory_order_acquire); }
  bool stop_requested() const override { return stopping_.load(std::memory_order_acquire); }
  // Tests that provoke diagnostics on purpose keep them out of the log.
  void set_diagnostics_muted(bool muted) { diagnostics_muted_.store(muted, std::memory_order_release); }

  // --- Selection and status ---

  LocalProvider provider() const;
  std::string ollama_model() const;
  // A copy of the status record, with built_in_supported set.
  LanguageModelStatus status() const;
  // Replaces the status record (a poisoned status lock leaves it as it is).
  void store_status(LanguageModelStatus status);
  // Tells `listener` after each change of the status record, on the changing thread: it only wakes
  // whoever waits. Replaces the one before; an empty function ends it.
  void set_status_listener(std::function<void()> listener);
  // Counts the changes of the status record; each change also wakes base::sleep_until's sleepers, so a
  // wait for the next one reads this.
  std::uint64_t status_changes() const { return status_changes_.load(std::memory_order_acquire); }
  // Selects `provider` and resets the status for it; asks the capture service for the built-in model's
  // state when that is chosen.
  Result<void> set_provider(LocalProvider provider);
  // Selects the Ollama model `name` (validated and trimmed).
  Result<void> set_ollama_model(std::string_view name);
  // True while a generation waits, a job is queued, or the model is being set up.
  bool is_busy();
  // Gets the selected model ready: starts the built-in model's download or queues an Ollama pull or
  // preload. Does not wait for it.
  Result<void> prepare();
  // Tells the capture service that no consumer needs the built-in model any more.
  void release_built_in_now();

  // --- The capture service link ---

  void install_capture_service_link(CommandSender sender);
  void clear_capture_service_link();
  bool capture_service_connected() const;

  // --- The Ollama executor ---

  // Queues an Ollama job (starting the executor when it is not running).
  Result<void> enqueue(ModelJob job, bool interactive);
  // At exit: queued jobs are dropped, a running generation is cancelled, every waiting caller is told
  // the runtime stopped, and the executor and the watchers are joined. Later jobs are refused.
  void stop();
  const OllamaProvider& ollama() const { return ollama_; }

  // Runs `body` on a named thread the bridge owns (a preparation watcher); stop() ends and joins it.
  Result<void> start_watcher(std::function<void(std::stop_token)> body);

  // Serialises provider and model changes and preparation, so two of them never interleave.
  base::Gate& change_gate() { return change_gate_; }

  // For tests: how many jobs wait in the executor queue (the running one not counted); 0 when its lock
  // failed.
  std::size_t waiting_jobs_for_testing() {
    return queue_.size();
  }
  // For tests: marks the executor queue's lock failed (which wakes its waiters).
  void poison_queue_for_testing() { queue_.poison(); }

 private:
  friend void run_executor(LanguageModelBridge& bridge, std::stop_token stop);

  Result<void> request_off(const nlohmann::json& request, const std::string& command);
  Result<void> request_generate(const nlohmann::json& request, LocalProvider provider,
                                const std::string& consumer, bool interactive);
  void apply_built_in_status(const nlohmann::json& event);
  void note_download(const nlohmann::json& event);
  // `cancelled`: the event says the request was cancelled (its "cancelled" field), not that it failed.
  void apply_model_error(const std::string& id, const std::string& text, bool retryable, bool cancelled);
  void run_job(ModelJob& job);
  void run_generate_job(GenerateJob& job);
  // True when the stored status says `model` is ready and an inspection stored it within
  // `status_fresh_for`.
  bool ollama_status_is_fresh(const std::string& model) const;
  void write_status(const std::function<void(LanguageModelStatus&)>& change);
  // Makes `change` only while `still` holds for the record (both under the status lock); whether it did.
  bool write_status_if(const std::function<bool(const LanguageModelStatus&)>& still,
                       const std::function<void(LanguageModelStatus&)>& change);
  void note_ollama_status_time(const std::string& model);

  OllamaProvider ollama_;
  ModelContext context_;
  BridgeTimings timings_;

  PendingTable pending_;
  mutable base::Guarded<LanguageModelStatus> status_;
  base::StateRevision status_revision_;  // counted under the status lock with each change
  base::Guarded<std::function<void()>> status_listener_;
  std::atomic<std::uint64_t> status_changes_{0};
  // When an Ollama status was last stored, and for which model.
  struct OllamaStatusTime {
    std::string model;
    std::chrono::steady_clock::time_point at;
  };
  mutable base::Guarded<std::optional<OllamaStatusTime>> ollama_status_time_;
  std::atomic<std::uint64_t> request_counter_{0};
  mutable base::Guarded<LocalProvider> provider_{LocalProvider::built_in};
  mutable base::Guarded<std::string> ollama_model_;
  mutable base::Guarded<CommandSender> link_;
  ExecutorChannel queue_{kQueueLimit};
  std::atomic<bool> diagnostics_muted_{false};
  // An llm_retain was sent and no llm_status has come since: the next status is the service's answer to it.
  std::atomic<bool> retain_unanswered_{false};
  base::Guarded<std::optional<std::chrono::steady_clock::time_point>> download_started_;
  base::Gate change_gate_;

  // The executor thread: started with the first job, started again by a later job after it ended on a
  // fatal error, stopped and joined by stop().
  base::Guarded<std::unique_ptr<base::NamedThread>> executor_;
  std::atomic<bool> executor_running_{false};
  std::atomic<bool> stopping_{false};
  // The cancelled flag of the generation the executor runs now, so stop() can end it.
  base::Guarded<std::shared_ptr<CancelFlag>> running_generation_;
  // Last, so a watcher still running at destruction is joined while what it uses still exists.
  base::ThreadGroup watchers_;
};

// The body of the executor thread: takes one job at a time, three interactive jobs for every background
// job while both wait, until stopped or the queue's lock fails.
void run_executor(LanguageModelBridge& bridge, std::stop_token stop);

// The process-wide lock held while model files are removed, the transcription pipeline changes, or the
// local model provider switches.
base::Gate& model_files_lock();

}  // namespace corvalune::language_model
