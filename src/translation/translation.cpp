/*
 * Ties live translation to the model bridge, the window and the settings. An entry point applies
 * its change to the shared manager, cancels the request that change voided, and calls start, which
 * either records a set-up note or launches one loop thread running run_worker. State reaches the
 * bridge and the window through report_workload, which sends them one at a time. The Translation
 * object owns the loop threads and the ids of generations under way, and closing uses both:
 * request_stop first, then join.
 */
#include "translation/translation.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "language_model/bridge.h"
#include "language_model/outcome.h"
#include "language_model/texts.h"
#include "shell/shell.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "translation/run.h"
#include "translation/texts.h"

namespace corvalune::translation {
namespace {

using Json = nlohmann::json;

// The readiness rule for translation work; whether the model is answering now is not consulted.
bool model_ready(const language_model::LanguageModelStatus& status) {
  // One flag is enough to hold translation back; start then shows a set-up note and launches no
  // loop.
  return !(status.loading || status.download_required || status.local_only_required || status.repair_required ||
           status.runtime_required);
}

void request_ignoring(language_model::LanguageModelBridge& bridge, const Json& request) {
  base::ignore_failure(bridge.request(request), "translation goes on without the provider's answer");
}

}  // namespace

// --- Translation ---

Translation::~Translation() {
  stop({});
}

Result<void> Translation::start_loop(std::function<void(std::stop_token)> body) {
  if (stopping()) return fail(uncoded, "the application is closing");
  // Loops that have ended are joined here, so they do not pile up over a long recording.
  auto finished = loops_.with_locked([](std::vector<Loop>& held) {
    // Ended loops are moved out under the lock and joined after it is released, so other users of
    // the list do not wait for a join.
    std::vector<Loop> out;
    std::erase_if(held, [&](Loop& loop) {
      if (!loop.done->load(std::memory_order_acquire)) return false;
      out.push_back(std::move(loop));
      return true;
    });
    return out;
  });
  for (auto& loop : finished) loop.thread->join();
  // Shared by the thread and its list entry, so the flag lives as long as either of them needs it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<base::NamedThread> thread;
  try {
    thread = std::make_unique<base::NamedThread>("translation", [body = std::move(body), done](std::stop_token stop) {
      body(stop);
      // The last thing the thread does; the release pairs with the acquire in the sweep above, so
      // joining a loop marked done hardly waits.
      done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    // A thread the system refuses becomes an ordinary failure, which lets start take the running
    // flag back.
    return fail(uncoded, std::string("failed to spawn thread: ") + error.what());
  }
  loops_.with_locked([&](std::vector<Loop>& held) { held.push_back({std::move(thread), done}); });
  return ok();
}

void Translation::request_stop(const std::function<void(const std::string& request_id)>& cancel) {
  // Raised first, so that start_loop refuses new loops from here on.
  stopping_.store(true, std::memory_order_release);
  base::ignore_failure(loops_.try_with_locked([](std::vector<Loop>& loops) {
    // The stop must come before the cancels below: run_worker answers a cancelled generation by
    // checking its stop token, and without the stop it would go on to the next batch.
    for (auto& loop : loops) loop.thread->request_stop();
  }),
                       "join() finds the loops all the same");
  // A loop waiting for its generation hears the cancellation and ends at its next step.
  (void)manager_.take_in_flight();
  // The ids are copied so that cancel runs without the lock; a loop woken by a cancel needs that
  // same lock in generation_ended.
  auto waiting = generating_.try_with_locked([](std::vector<std::string>& ids) { return ids; });
  if (waiting && cancel) {
    for (const std::string& id : *waiting) cancel(id);
  }
}

void Translation::join() {
  // Taking the list out lets the joins run without the lock and leaves a second call nothing to
  // join. Without an earlier request_stop this waits until the loops end by themselves.
  auto held = loops_.try_with_locked([](std::vector<Loop>& loops) { return std::move(loops); });
  if (!held) return;
  for (auto& loop : *held) loop.thread->join();
}

void Translation::generation_started(const std::string& request_id) {
  // Listed before the request is sent, so request_stop can also cancel one that claim_batch has
  // not yet marked in flight.
  generating_.with_locked([&](std::vector<std::string>& ids) { ids.push_back(request_id); });
}

void Translation::generation_ended(const std::string& request_id) {
  generating_.with_locked([&](std::vector<std::string>& ids) { std::erase(ids, request_id); });
}

// --- Entry points ---

void cancel_model_requests(Services& services, const std::optional<std::string>& request_id) {
  // None is the usual answer when a change voided nothing, so callers pass the manager's result
  // straight in.
  if (!request_id) return;
  if (auto bridge = services.bridge.get()) request_ignoring(*bridge, Json{{"command", "cancel"}, {"id", *request_id}});
}

void report_workload(Services& services) {
  auto translation = services.translation.get();
  if (!translation) return;
  // The snapshot is taken inside this lock and sent before it is released; otherwise two threads
  // could deliver an older state after a newer one.
  const std::lock_guard in_order(translation->publication());
  const TranslationState state = translation->manager().snapshot();
  if (auto bridge = services.bridge.get()) {
    request_ignoring(*bridge, Json{{"command", "workload"},
                                   {"consumer", language_model::kConsumerTranslation},
                                   {"pending", state.pending}});
  }
  if (services.shell.has()) {
    base::ignore_failure(
        services.shell().emit(kTranslationEvent, base::json::to_compact_string(state.to_json()), "main"),
        "a window that is gone misses the update");
  }
}

void sync_from_recording(Services& services) {
  auto translation = services.translation.get();
  if (!translation) return;
  // No source is given below, so known rows keep their stable flag and new ones count as stable.
  // Without a row provider the list is empty, which clears the segments.
  const std::vector<TranscriptRow> rows = services.live_rows ? services.live_rows() : std::vector<TranscriptRow>{};
  // Whatever this voids is replaced by the start that follows; no cancel is sent for it.
  (void)translation->manager().enqueue_transcript(rows, std::nullopt, std::nullopt);
}

void preload_model(Services& services) {
  auto bridge = services.bridge.get();
  // Preloading is optional help: with no bridge or a model that is not ready it is skipped
  // silently, and start is what reports the set-up note.
  if (!bridge || !model_ready(bridge->status())) return;
  request_ignoring(*bridge, Json{{"command", "preload"},
                                 {"id", "translation-preload-" + std::to_string(bridge->next_request_number())},
                                 {"consumer", language_model::kConsumerTranslation},
                                 {"priority", "background"}});
}

void start(Services& services) {
  auto translation = services.translation.get();
  if (!translation) return;
  TranslationManager& manager = translation->manager();
  auto bridge = services.bridge.get();
  // Published even when nothing can start, so that switching translation off or changing the
  // transcript still reaches the window.
  if (!manager.target() || !bridge) return report_workload(services);

  const language_model::LanguageModelStatus status = bridge->status();
  if (!model_ready(status)) {
    manager.enter_setup(base::is_blank(status.text) ? std::string(kSetUpModelText) : status.text);
    return report_workload(services);
  }
  // An old set-up note would outrank every later status in the snapshot, so it goes before the
  // state is published.
  manager.clear_setup();
  const bool begun = manager.begin_running();
  report_workload(services);
  // A loop that already runs picks the change up in its next call to next_batch.
  if (!begun) return;
  // The lambda holds its own copy of the translation pointer but only a reference to the services,
  // which must therefore outlive the loop.
  auto started = translation->start_loop(
      [&services, translation](std::stop_token stop) { run_worker(services, translation, stop); });
  if (!started) {
    // Without this the flag would stay up with no loop behind it, and later starts would return at
    // the check above.
    manager.end_running();
    fmt::print(stderr, "[corvalune] could not start live translation: {}\n", started.error().text());
  }
}

void resume_after_restart(Services& services) {
  auto translation = services.translation.get();
  auto bridge = services.bridge.get();
  if (!translation || !bridge || !translation->manager().target()) return;
  (void)bridge->refresh_status();
  // The status is refreshed before this because both the preload and the start decide by it.
  preload_model(services);
  start(services);
}

void show_setup_message(Services& services, const std::string& message) {
  auto translation = services.translation.get();
  if (!translation || !translation->manager().target()) return;
  translation->manager().enter_setup(message);
  report_workload(services);
}

void resume_when_model_ready(Services& services) {
  auto translation = services.translation.get();
  if (!translation || !translation->manager().target()) return;
  // Rows are read in first, so the loop launched by start finds what was said while the model was
  // not ready.
  sync_from_recording(services);
  translation->manager().clear_setup();
  start(services);
}

void enter_preparation_setup(Services& services) {
  show_setup_message(services, std::string(language_model::kTranslationSetupText));
}

void recording_started(Services& services) {
  auto translation = services.translation.get();
  if (!translation) return;
  // No loop is started here, since the segments have just been emptied; the first transcript
  // change does that.
  cancel_model_requests(services, translation->manager().reset_for_recording());
  report_workload(services);
}

void transcript_updated(Services& services, const std::vector<TranscriptRow>& rows, const std::string& source,
                        std::optional<std::int64_t> revisable_from_ms) {
  auto translation = services.translation.get();
  if (!translation) return;
  auto voided = translation->manager().enqueue_transcript(rows, source, revisable_from_ms);
  // Checked after the update on purpose: segments are collected while translation is off, so a
  // language chosen later finds them. Nothing can be in flight without a target, so no cancel is
  // lost.
  if (!translation->manager().target()) return;
  cancel_model_requests(services, voided);
  start(services);
}

void row_finished(Services& services, const std::string& id, const std::string& text) {
  auto translation = services.translation.get();
  // Blank rows are dropped here as enqueue_transcript drops them, since update_segment does not
  // check.
  if (!translation || base::is_blank(id) || base::is_blank(text)) return;
  auto voided = translation->manager().update_segment(id, text);
  if (!translation->manager().target()) return;
  cancel_model_requests(services, voided);
  start(services);
}

void restore_language(Services& services) {
  auto translation = services.translation.get();
  auto store = services.store.get();
  if (!translation || !store || !store->is_open()) return;
  const auto stored = store::setting_or_none(*store, kLanguageSetting);
  // A missing setting or a code not in the table both mean off. This neither publishes nor starts
  // a loop.
  const std::optional<std::size_t> target = stored ? find_language(*stored) : std::nullopt;
  (void)translation->manager().set_language(target);
}

}  // namespace corvalune::translation
