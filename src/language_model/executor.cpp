// The Ollama executor: one thread that runs the queued jobs one at a time, and the two status updates the
// jobs make through the bridge while they work.

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "language_model/bridge.h"
#include "language_model/texts.h"

namespace corvalune::language_model {
namespace {

bool is_cancelled_generation(const ModelJob& job) {
  const auto* generate = std::get_if<GenerateJob>(&job);
  return generate && generate->cancelled->load(std::memory_order_acquire);
}

const std::string* pull_or_preload_model(const ModelJob& job) {
  if (const auto* pull = std::get_if<PullJob>(&job)) return &pull->model;
  if (const auto* preload = std::get_if<PreloadJob>(&job)) return &preload->model;
  return nullptr;
}

}  // namespace

void ExecutorQueue::prune_cancelled() {
  std::erase_if(interactive, is_cancelled_generation);
  std::erase_if(background, is_cancelled_generation);
}

Result<void> ExecutorQueue::add(ModelJob job, bool interactive_job) {
  prune_cancelled();
  const auto waits = [&](auto&& matches) {
    return std::ranges::any_of(interactive, matches) || std::ranges::any_of(background, matches);
  };
  if (is_cancelled_generation(job)) return ok();
  if (const auto* pull = std::get_if<PullJob>(&job)) {
    const auto same_pull = [&](const ModelJob& queued) {
      const auto* other = std::get_if<PullJob>(&queued);
      return other && other->model == pull->model;
    };
    if (waits(same_pull)) return ok();
    // A download also loads the model, so waiting preloads of it have nothing left to do.
    const auto same_preload = [&](const ModelJob& queued) {
      const auto* other = std::get_if<PreloadJob>(&queued);
      return other && other->model == pull->model;
    };
    std::erase_if(interactive, same_preload);
    std::erase_if(background, same_preload);
  } else if (const auto* preload = std::get_if<PreloadJob>(&job)) {
    const auto same_model = [&](const ModelJob& queued) {
      const std::string* model = pull_or_preload_model(queued);
      return model && *model == preload->model;
    };
    if (waits(same_model)) return ok();
  }
  if (waiting() >= kQueueLimit) return fail(fmt::format(fmt::runtime(kQueueFullFormat), kQueueLimit));
  (interactive_job ? interactive : background).push_back(std::move(job));
  return ok();
}

std::optional<ModelJob> ExecutorQueue::take() {
  prune_cancelled();
  std::deque<ModelJob>* from = nullptr;
  if (!background.empty() && (interactive.empty() || streak > 2)) {
    streak = 0;
    from = &background;
  } else if (!interactive.empty()) {
    ++streak;
    from = &interactive;
  } else {
    streak = 0;
    return std::nullopt;
  }
  ModelJob job = std::move(from->front());
  from->pop_front();
  return job;
}

Result<void> LanguageModelBridge::enqueue(ModelJob job, bool interactive) {
  // The executor starts with the first job; one that ended on a fatal error is started again, so later
  // callers are not left waiting for a thread that is gone.
  auto started = executor_.with_locked([&](std::unique_ptr<base::NamedThread>& thread) -> Result<void> {
    if (stopping_.load(std::memory_order_acquire)) return fail(std::string(kRuntimeStoppedText));
    if (executor_running_.load(std::memory_order_acquire)) return ok();
    if (thread) thread->join();
    executor_running_.store(true, std::memory_order_release);
    try {
      thread = std::make_unique<base::NamedThread>(
          "llm-executor", [this](std::stop_token stop) { run_executor(*this, stop); });
    } catch (const std::system_error& error) {
      executor_running_.store(false, std::memory_order_release);
      return fail(std::string("failed to spawn thread: ") + error.what());
    }
    return ok();
  });
  if (!started) return fail(started.error());
  if (!*started) return fail(started->error());

  auto added =
      queue_.with_locked([&](ExecutorQueue& queue) { return queue.add(std::move(job), interactive); });
  if (!added) return fail(added.error());
  if (!*added) return fail(added->error());
  queue_.notify_all();
  return ok();
}

void run_executor(LanguageModelBridge& bridge, std::stop_token stop) {
  const auto end_with = [&](std::string_view prefix, const std::string& error) {
    bridge.fail_all_pending(std::string(prefix) + error);
    bridge.executor_running_.store(false, std::memory_order_release);
  };
  if (bridge.queue_.is_poisoned()) return end_with(kLockQueuePrefix, bridge.queue_.poisoned_text());
  while (!stop.stop_requested()) {
    auto taken =
        bridge.queue_.wait([](ExecutorQueue& queue) { return queue.stopping || queue.waiting() > 0; },
                           [](ExecutorQueue& queue) -> std::optional<ModelJob> {
                             if (queue.stopping) return std::nullopt;
                             return queue.take();
                           });
    if (!taken) return end_with(kWaitForWorkPrefix, taken.error());
    if (!*taken) {
      if (bridge.stopping_.load(std::memory_order_acquire)) break;
      continue;  // every waiting job had been cancelled
    }
    bridge.run_job(**taken);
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
  base::ignore_failure(
      running_generation_.with_locked([](std::shared_ptr<CancelFlag>& flag) { flag.reset(); }),
      "a poisoned lock reports itself at its next use");
}

void LanguageModelBridge::run_generate_job(GenerateJob& job) {
  const auto inspect_and_store = [&] {
    if (ollama_.inspect) store_ollama_status(job.model, ollama_.inspect(job.model));
  };
  inspect_and_store();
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
  base::ignore_failure(
      running_generation_.with_locked([&](std::shared_ptr<CancelFlag>& flag) { flag = job.cancelled; }),
      "a poisoned lock reports itself at its next use");
  // A stop that came before the flag was recorded still ends this generation.
  if (stopping_.load(std::memory_order_acquire)) job.cancelled->store(true, std::memory_order_release);
  if (ollama_.generate) ollama_.generate(*this, job);
  inspect_and_store();
}

void LanguageModelBridge::stop() {
  stopping_.store(true, std::memory_order_release);
  std::deque<ModelJob> dropped;
  base::ignore_failure(queue_.with_locked([&](ExecutorQueue& queue) {
    queue.stopping = true;
    for (auto* from : {&queue.interactive, &queue.background}) {
      for (auto& job : *from) dropped.push_back(std::move(job));
      from->clear();
    }
  }),
                       "a poisoned queue is refused at the next enqueue");
  queue_.notify_all();
  // Nobody answers after this: every waiting caller hears that the runtime stopped.
  dropped.clear();
  pending_.remove_all();
  base::ignore_failure(running_generation_.with_locked([](std::shared_ptr<CancelFlag>& flag) {
    if (flag) flag->store(true, std::memory_order_release);
  }),
                       "a poisoned lock reports itself at its next use");
  auto thread =
      executor_.with_locked([](std::unique_ptr<base::NamedThread>& held) { return std::move(held); });
  if (thread && *thread) (*thread)->join();
  auto watchers = watchers_.with_locked([](std::vector<Watcher>& held) { return std::move(held); });
  if (watchers) {
    for (auto& watcher : *watchers) watcher.thread->request_stop();
    for (auto& watcher : *watchers) watcher.thread->join();
  }
}

Result<void> LanguageModelBridge::start_watcher(std::function<void(std::stop_token)> body) {
  if (stopping_.load(std::memory_order_acquire)) return fail(std::string(kRuntimeStoppedText));
  // Watchers that have ended are joined here, so they do not pile up over a long run.
  auto finished = watchers_.with_locked([](std::vector<Watcher>& held) {
    std::vector<Watcher> out;
    std::erase_if(held, [&](Watcher& watcher) {
      if (!watcher.done->load(std::memory_order_acquire)) return false;
      out.push_back(std::move(watcher));
      return true;
    });
    return out;
  });
  if (finished) {
    for (auto& watcher : *finished) watcher.thread->join();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<base::NamedThread> thread;
  try {
    thread = std::make_unique<base::NamedThread>("llm-prepare",
                                                 [body = std::move(body), done](std::stop_token stop) {
                                                   body(stop);
                                                   done->store(true, std::memory_order_release);
                                                 });
  } catch (const std::system_error& error) {
    return fail(std::string("failed to spawn thread: ") + error.what());
  }
  return watchers_.with_locked([&](std::vector<Watcher>& held) {
    held.push_back({std::move(thread), done});
  });
}

void LanguageModelBridge::mark_ollama_loading(const std::string& model, const std::string& text,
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
    status.text = text;
  });
}

void LanguageModelBridge::store_ollama_status(const std::string& model, LanguageModelStatus status) {
  if (ollama_model() != model) return;
  write_status([&](LanguageModelStatus& stored) { stored = std::move(status); });
}

}  // namespace corvalune::language_model
