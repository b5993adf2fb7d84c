// The worker of one research run: it loads the model for Discover, runs the body, lets the model go,
// frees the one run slot, reports the ask and publishes the final view. Its failures end the run as
// failed with their text; it never returns one.

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "discover/run_body.h"
#include "discover/run/run_state.h"
#include "discover/runs.h"
#include "language_model/bridge.h"
#include "language_model/status.h"
#include "local_failure_log/local_failure_log.h"
#include "shell/shell.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"

namespace corvalune::discover {
namespace {

constexpr std::string_view kBuiltInAskModel = "builtin_gemma4_e4b_it_mlx_4bit";
constexpr std::string_view kOllamaDefaultAskModel = "ollama_gemma4_e4b_it_q4_k_m";
constexpr std::string_view kOllamaOtherAskModel = "ollama_other_model";
constexpr std::string_view kRetrieval = "iresearch_embeddinggemma_v1";
constexpr std::string_view kNoModelText = "The language model is not available.";

// The worker's outcome: the final view, or the failure that ended the run with its kind.
using WorkerResult = Result<RunView, Error<RunFailure>>;

std::string_view outcome_text(const WorkerResult& result) {
  if (!result) return "failed";
  switch (result->state) {
    case RunState::answered:
      return "answered";
    case RunState::clarifying:
      return "clarifying";
    case RunState::exhausted:
      return "exhausted";
    case RunState::cancelled:
      return "cancelled";
    default:
      return "failed";
  }
}

// An exhausted run leaves one record in the local failure log: ids and counts, never the controller's
// reason (it quotes the question and the evidence).
void record_exhausted(RunServices& services, const RunView& view) {
  nlohmann::ordered_json record;
  record["kind"] = "discover_exhausted";
  record["runId"] = view.id;
  record["modelPasses"] = view.model_passes;
  record["controllerSteps"] = view.controller_steps.size();
  local_failure_log::append_failure(services.data_folder, record);
}

void report_ask_finished(RunServices& services, const WorkerResult& result) {
  auto telemetry = services.telemetry ? services.telemetry->get() : nullptr;
  if (!telemetry) return;
  const auto start = telemetry->take_ask_start();
  if (!start || !telemetry->enabled()) return;
  const auto elapsed = base::clock().monotonic_now() - *start;
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  auto properties = ask_telemetry_properties(services);
  properties["durationBucket"] = ask_duration_bucket(seconds);
  properties["outcome"] = outcome_text(result);
  telemetry->send_event("ask_finished", std::move(properties));
}

// The run's failure as its state; nothing when the store is closed, and a failed write is dropped.
void record_failure(store::StoreHandle* store, std::int64_t run_id, const Error<RunFailure>& error) {
  if (!store || !store->is_open()) return;
  auto written = [&]() -> Result<void> {
    auto db = TRY(store->connection());
    auto update =
        TRY(db->prepare("UPDATE research_runs SET state = 'failed', detail = ?2, failure = ?3 WHERE id = ?1"));
    TRY(update.bind_all(run_id, error.message(), to_text(error.code)));
    TRY(update.execute());
    return {};
  }();
  base::ignore_failure(written, "the run reads interrupted once its registration is gone");
}

void run_worker(RunServices& services, std::int64_t run_id, const std::string& question, const RunScope& scope,
                const RunShares& shares, const RunMode& mode) {
  // 1. The "discover" client at interactive priority.
  std::shared_ptr<StageClient> client;
  if (services.make_model_client) {
    client = services.make_model_client();
  } else if (auto bridge = services.language_model.get()) {
    client = make_bridge_client(bridge);
  }
  // 2–4. The model loaded, the store open, then the body.
  // No model, or one that could not be loaded, fails the run by the model.
  WorkerResult result = fail(RunFailure::model, std::string(kNoModelText));
  if (client) {
    if (auto preloaded = client->preload(); !preloaded) {
      result = fail(RunFailure::model, preloaded.error());
    } else if (auto store = store::require_open(services.store); !store) {
      result = fail(RunFailure::other, store.error());
    } else {
      auto ran = run_body(services, RunBodyInputs{.store = **store,
                                                  .run_id = run_id,
                                                  .question = question,
                                                  .scope = scope,
                                                  .mode = mode,
                                                  .shares = shares,
                                                  .model_client = client});
      if (ran) {
        result = std::move(*ran);
      } else {
        result = fail(RunFailure::other, ran.error());
      }
    }
    // 5. The model may unload.
    client->release();
  }
  // The failure is written while the run still holds the slot, so no reader takes the run for an
  // abandoned one in between.
  auto store = services.store.get();
  if (!result) record_failure(store.get(), run_id, result.error());
  // 6. A new question may start from here on.
  services.manager.end_run(run_id);
  // 7. Runs that hit their reasoning limit are noted locally.
  if (result && result->state == RunState::exhausted) record_exhausted(services, *result);
  // 8. The ask's end.
  report_ask_finished(services, result);
  // 9–10. The final view.
  if (result) {
    emit_run_view(services, *result);
  } else if (store && store->is_open()) {
    if (auto view = load_run_view(*store, run_id)) emit_run_view(services, *view);
  }
}

}  // namespace

std::string_view ask_duration_bucket(std::int64_t seconds) {
  if (seconds < 10) return "under_10s";
  if (seconds < 30) return "10_to_30s";
  if (seconds < 60) return "30_to_60s";
  if (seconds < 180) return "1_to_3m";
  if (seconds < 600) return "3_to_10m";
  return "over_10m";
}

nlohmann::json ask_telemetry_properties(RunServices& services) {
  auto properties = telemetry::base_properties();
  std::string_view model = kBuiltInAskModel;
  if (auto bridge = services.language_model.get()) {
    switch (bridge->provider()) {
      case language_model::LocalProvider::off:
        model = "off";
        break;
      case language_model::LocalProvider::built_in:
        break;
      case language_model::LocalProvider::ollama:
        model = bridge->ollama_model() == language_model::kDefaultOllamaModel ? kOllamaDefaultAskModel : kOllamaOtherAskModel;
        break;
    }
  }
  properties["askModel"] = model;
  properties["retrieval"] = kRetrieval;
  return properties;
}

void ask_started_event(RunServices& services) {
  auto telemetry = services.telemetry ? services.telemetry->get() : nullptr;
  if (!telemetry || !telemetry->enabled()) return;
  telemetry->record_ask_start(base::clock().monotonic_now());
  telemetry->send_event("ask_started", ask_telemetry_properties(services));
}

void emit_run_view(RunServices& services, const RunView& view) {
  if (!services.shell || !services.shell->has()) return;
  base::ignore_failure((*services.shell)().emit("corvalune://discover", view.serialize(), "main"),
                       "a page that is gone reads the run when it opens");
}

Result<void> spawn_run_worker(RunServices& services, std::int64_t run_id, std::string question, RunScope scope,
                              RunShares shares, RunMode mode) {
  return services.manager.spawn_worker([&services, run_id, question = std::move(question), scope = std::move(scope),
                                        shares = std::move(shares), mode] {
    run_worker(services, run_id, question, scope, shares, mode);
  });
}

}  // namespace corvalune::discover
