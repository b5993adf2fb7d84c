// The Ollama executor: one thread that runs the queued jobs one at a time, and the two status updates the
// jobs make through the bridge while they work.

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "language_model/bridge.h"
#include "language_model/texts.h"

namespace corvalune::language_model {
namespace {

bool is_cancelled_generation(const ModelJob& job) {
  const auto* generate = std::get_if<GenerateJob>(&job);
  return generate && generate->cancelled->load(std::memory_order_acquire);
}

using base::json::text_member;

// A model error that reports a cancellation rather than a failure.
bool cancelled(const nlohmann::json& event) {
  const auto found = event.find("cancelled");
  return found != event.end() && found->is_boolean() && found->get<bool>();
}

// Hands a generation's events and status writes on to the bridge, noting whether it failed.
class WatchedSink final : public JobSink {
 public:
  WatchedSink(JobSink& bridge, const std::string& id) : bridge_(bridge), id_(id) {}

  bool handle_event(const nlohmann::json& event) override {
    if (text_member(event, "event") == "llm_error" && text_member(event, "id") == id_ && !cancelled(event)) {
      failed_ = true;
    }
    return bridge_.handle_event(event);
  }
  void complete_cancelled(const std::string& id) override { bridge_.complete_cancelled(id); }
  void mark_ollama_loading(const std::string& model, const base::Sentence& said, double progress) override {
    bridge_.mark_ollama_loading(model, said, progress);
  }
  void store_ollama_status(const std::string& model, LanguageModelStatus status) override {
    bridge_.store_ollama_status(model, std::move(status));
  }
  bool diagnostics_muted() const override { return bridge_.diagnostics_muted(); }
  bool stop_requested() const override { return bridge_.stop_requested(); }

  bool failed() const { return failed_; }

 private:
  JobSink& bridge_;
  const std::string& id_;
  bool failed_ = false;
};

const std::string* pull_or_preload_model(const ModelJob& job) {
  if (const auto* pull = std::get_if<PullJob>(&job)) return &pull->model;
  if (const auto* preload = std::get_if<PreloadJob>(&job)) return &preload->model;
  return nullptr;
}

}  // namespace

void ExecutorOrder::prune_cancelled() {
  std::erase_if(interactive_, is_cancelled_generation);
  std::erase_if(background_, is_cancelled_generation);
}

bool ExecutorOrder::push(QueuedJob& queued, std::size_t capacity) {
  prune_cancelled();
  const ModelJob& job = queued.job;
  const auto waits = [&](auto&& matches) {
    return std::ranges::any_of(interactive_, matches) || std::ranges::any_of(background_, matches);
  };
  if (is_cancelled_generation(job)) return true;
  if (const auto* pull = std::get_if<PullJob>(&job)) {
    const auto same_pull = [&](const ModelJob& waiting) {
      const auto* other = std::get_if<PullJob>(&waiting);
      return other && other->model == pull->model;
    };
    if (waits(same_pull)) return true;
    // A download also loads the model, so waiting preloads of it have nothing left to do.
    const auto same_preload = [&](const ModelJob& waiting) {
      const auto* other = std::get_if<PreloadJob>(&waiting);
      return other && other->model == pull->model;
    };
    std::erase_if(interactive_, same_preload);
    std::erase_if(background_, same_preload);
  } else if (const auto* preload = std::get_if<PreloadJob>(&job)) {
    const auto same_model = [&](const ModelJob& waiting) {
      const std::string* model = pull_or_preload_model(waiting);
      return model && *model == preload->model;
    };
    if (waits(same_model)) return true;
  }
  if (capacity != 0 && size() >= capacity) return false;
  (queued.interactive ? interactive_ : background_).push_back(std::move(queued.job));
  return true;
}

std::optional<QueuedJob> ExecutorOrder::pop() {
  prune_cancelled();
  std::deque<ModelJob>* from = nullptr;
  if (!background_.empty() && (interactive_.empty() || streak_ > 2)) {
    streak_ = 0;
    from = &background_;
  } else if (!interactive_.empty()) {
    // Only interactive jobs that went ahead of a waiting background job count towards its turn: a long
    // series run while nothing else waited (a question's steps, the executor idle between them) must not
    // send the next question behind background work that arrived just before it.
    streak_ = background_.empty() ? 0 : streak_ + 1;
    from = &interactive_;
  } else {
    streak_ = 0;
    return std::nullopt;
  }
  QueuedJob next{std::move(from->front()), from == &interactive_};
  from->pop_front();
  return next;
}

std::deque<ModelJob> ExecutorOrder::take_all() {
  std::deque<ModelJob> all = std::exchange(interactive_, {});
  for (auto& job : background_) all.push_back(std::move(job));
  background_.clear();
  return all;
}

Result<void> LanguageModelBridge::enqueue(ModelJob job, bool interactive) {
  // A poisoned queue never serves again: the caller hears its failure now, and no executor is started
  // to fail the job a second time with other words.
  if (queue_.poisoned()) return fail(uncoded, queue_.poisoned_text());
  // The executor starts with the first job; one that ended on a fatal error is started again, so later
  // callers are not left waiting for a thread that is gone.
  auto started = executor_.with_locked([&](std::unique_ptr<base::NamedThread>& thread) -> Result<void> {
    if (stopping_.load(std::memory_order_acquire)) return fail(uncoded, std::string(kRuntimeStoppedText));
    if (executor_running_.load(std::memory_order_acquire)) return ok();
    if (thread) thread->join();
    executor_running_.store(true, std::memory_order_release);
    try {
      thread = std::make_unique<base::NamedThread>(
          "llm-executor", [this](std::stop_token stop) { run_executor(*this, stop); });
    } catch (const std::system_error& error) {
      executor_running_.store(false, std::memory_order_release);
      return fail(uncoded, std::string("failed to spawn thread: ") + error.what());
    }
    return ok();
  });
  if (!started) return fail(started.error());

  QueuedJob queued{std::move(job), interactive};
  switch (queue_.try_send(queued)) {
    case base::ChannelSent::sent:
      return ok();
    case base::ChannelSent::full:
      return fail(uncoded, fmt::format(fmt::runtime(kQueueFullFormat), kQueueLimit));
    case base::ChannelSent::closed:
      break;
  }
  if (queue_.poisoned()) return fail(uncoded, queue_.poisoned_text());
  return fail(uncoded, std::string(kRuntimeStoppedText));
}

void run_executor(LanguageModelBridge& bridge, std::stop_token stop) {
  const auto end_with = [&](std::string_view prefix, const std::string& error) {
    bridge.fail_all_pending(std::string(prefix) + error);
    bridge.executor_running_.store(false, std::memory_order_release);
  };
  if (bridge.queue_.poisoned()) return end_with(kLockQueuePrefix, bridge.queue_.poisoned_text());
  while (!stop.stop_requested()) {
    QueuedJob next;
    if (bridge.queue_.receive(next, stop) == base::ChannelWait::item) {
      bridge.run_job(next.job);
      continue;
    }
    // Closed by stop(), or this thread was asked to stop; a failed lock reads as closed too.
    if (bridge.queue_.poisoned()) return end_with(kWaitForWorkPrefix, bridge.queue_.poisoned_text());
    break;
  }
  bridge.executor_running_.store(false, std::memory_order_release);
}

void LanguageModelBridge::run_job(ModelJob& job) {
  // A provider that throws ends its own job, never the executor: the caller hears that the runtime
  // stopped, and the next job runs.
  std::string id;
  try {
    if (auto* preload = std::get_if<PreloadJob>(&job)) {
      if (ollama_.load_model) ollama_.load_model(*this, preload->model, false);
    } else if (auto* pull = std::get_if<PullJob>(&job)) {
      if (ollama_.pull) ollama_.pull(*this, *pull);
    } else if (auto* generate = std::get_if<GenerateJob>(&job)) {
      id = generate->id;
      run_generate_job(*generate);
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "[corvalune] a local model job failed: {}\n", error.what());
    if (!id.empty()) pending_.complete(id, ModelOutcome::unavailable(std::string(kRuntimeStoppedText)));
  }
  running_generation_.with_locked([](std::shared_ptr<CancelFlag>& flag) { flag.reset(); });
}

void LanguageModelBridge::run_generate_job(GenerateJob& job) {
  const auto inspect_and_store = [&] {
    if (ollama_.inspect) store_ollama_status(job.model, ollama_.inspect(job.model));
  };
  // The server is asked about the model before a generation only when what we know is old, for another
  // model, or not ready: a series of generations (a research run asks dozens) goes straight to the chat.
  if (!ollama_status_is_fresh(job.model)) inspect_and_store();
  const LanguageModelStatus current = status();
  if (current.model != job.model) {
    pending_.complete(job.id, ModelOutcome::unavailable(std::string(kModelChangedText)));
    return;
  }
  if (!current.available || current.local_only_required || current.repair_required) {
    pending_.complete(job.id,
                      ModelOutcome::unavailable(base::is_blank(current.text) ? std::string(kModelNotReadyText)
                                                                             : current.text));
    return;
  }
  running_generation_.with_locked([&](std::shared_ptr<CancelFlag>& flag) { flag = job.cancelled; });
  // A stop that came before the flag was recorded still ends this generation.
  if (stopping_.load(std::memory_order_acquire)) job.cancelled->store(true, std::memory_order_release);
  if (!ollama_.generate) return;
  WatchedSink sink(*this, job.id);
  ollama_.generate(sink, job);
  // A failed generation may mean the server or the model went away: the status says so at once.
  if (sink.failed()) inspect_and_store();
}

bool LanguageModelBridge::ollama_status_is_fresh(const std::string& model) const {
  const LanguageModelStatus current = status();
  if (current.model != model || !current.available || current.loading || current.local_only_required ||
      current.repair_required) {
    return false;
  }
  const auto now = base::clock().monotonic_now();
  return ollama_status_time_
      .with_locked_const([&](const std::optional<OllamaStatusTime>& stored) {
        return stored && stored->model == model && now - stored->at < timings_.status_fresh_for;
      });
}

void LanguageModelBridge::stop() {
  stopping_.store(true, std::memory_order_release);
  // The jobs that never ran are dropped outside the queue's lock. Nobody answers after this: every
  // waiting caller hears that the runtime stopped.
  queue_.close_and_take().clear();
  pending_.remove_all();
  base::ignore_failure(running_generation_.try_with_locked([](std::shared_ptr<CancelFlag>& flag) {
    if (flag) flag->store(true, std::memory_order_release);
  }),
                       "a poisoned lock reports itself at its next use");
  auto thread =
      executor_.try_with_locked([](std::unique_ptr<base::NamedThread>& held) { return std::move(held); });
  if (thread && *thread) (*thread)->join();
  watchers_.stop_and_join();
}

Result<void> LanguageModelBridge::start_watcher(std::function<void(std::stop_token)> body) {
  if (stopping_.load(std::memory_order_acquire)) return fail(uncoded, std::string(kRuntimeStoppedText));
  // Watchers that have ended are joined as the next one starts, so they do not pile up over a long run.
  if (auto started = watchers_.spawn("llm-prepare", std::move(body)); !started) {
    if (watchers_.stopped()) return fail(uncoded, std::string(kRuntimeStoppedText));
    return fail(uncoded, "failed to spawn thread: " + started.error().text());
  }
  return ok();
}

void LanguageModelBridge::mark_ollama_loading(const std::string& model, const base::Sentence& said,
                                              double progress) {
  if (ollama_model() != model) return;
  write_status([&](LanguageModelStatus& status) {
    status.provider = std::string(provider_text(LocalProvider::ollama));
    status.model = model;
    status.loading = true;
    status.available = false;
    status.progress = progress;
    status.download_required = false;
    status.local_only_required = false;
    status.repair_required = false;
    status.runtime_required = false;
    status.runtime_state = RuntimeState::running;
    status.say(said);
  });
}

// The model is compared under the status's lock: a selection made after the comparison would otherwise find
// its "checking" status replaced by the status of the model it replaced.
void LanguageModelBridge::store_ollama_status(const std::string& model, LanguageModelStatus status) {
  const bool stored = write_status_if([&](const LanguageModelStatus&) { return ollama_model() == model; },
                                      [&](LanguageModelStatus& current) { current = std::move(status); });
  if (stored) note_ollama_status_time(model);
}

void LanguageModelBridge::store_ollama_status_unless_changed(const std::string& model, LanguageModelStatus status,
                                                             std::uint64_t seen_revision) {
  const bool stored = write_status_if(
      [&](const LanguageModelStatus& current) {
        return current.state_revision.value == seen_revision && ollama_model() == model;
      },
      [&](LanguageModelStatus& current) { current = std::move(status); });
  if (stored) note_ollama_status_time(model);
}

void LanguageModelBridge::note_ollama_status_time(const std::string& model) {
  const auto now = base::clock().monotonic_now();
  ollama_status_time_.with_locked([&](std::optional<OllamaStatusTime>& stored) {
    stored = OllamaStatusTime{model, now};
  });
}

}  // namespace corvalune::language_model
