#include "discover/model_readiness.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "discover/run/run_texts.h"
#include "discover/runs.h"
#include "language_model/bridge.h"
#include "store/store_handle.h"

namespace corvalune::discover {

namespace {

// Why the model cannot answer, when nothing more is to be waited for: a download, a repair, a runtime to
// start, or no model at all.
std::optional<std::string> model_cannot_answer(const language_model::LanguageModelStatus& status) {
  if (status.download_required) return std::string(kNeedsDownloadText);
  if (status.local_only_required || status.repair_required) return status.text;
  if (status.runtime_required) return base::is_blank(status.text) ? std::string(kNeedsOllamaText) : status.text;
  if (status.cannot_come) return base::is_blank(status.text) ? std::string(kNoBuiltInModelText) : status.text;
  return std::nullopt;
}

}  // namespace

Result<void> check_model_ready(RunContext& ctx, RunState state, const ReadinessTimings& timings) {
  const auto deadline = base::clock().monotonic_now() + timings.deadline;
  // A model that cannot answer ends the run as the model's failure, so the page points to its settings.
  const auto model_failed = [&](std::string why) -> Result<void> {
    ctx.model_down = why;
    return fail(uncoded, std::move(why));
  };
  auto pause = timings.poll;
  for (bool first = true;; first = false) {
    const auto status = ctx.model_client->status();
    if (status.available) return {};
    if (auto why = model_cannot_answer(status)) return model_failed(std::move(*why));
    if (ctx.cancel_flag->load(std::memory_order_acquire))
      return fail(uncoded, std::string(kPipelineCancelledText));
    if (base::clock().monotonic_now() >= deadline) return model_failed(std::string(kModelDidNotLoadText));
    // Still loading: the run shows the status's own text while it waits.
    const std::string detail = base::is_blank(status.text) ? std::string(kLoadingModelDetail) : status.text;
    TRY(set_run_state(ctx, state, detail));
    if (first && ctx.progress) ctx.progress(state, detail);
    // Until the next look at the status, or at once when the run is cancelled (cancel wakes sleepers).
    base::sleep_until({}, std::min(deadline, base::clock().monotonic_now() + pause),
                      [&] { return ctx.cancelled(); });
    pause = std::min(pause * 2, std::max(timings.poll, timings.longest_poll));
  }
}

}  // namespace corvalune::discover

namespace corvalune::discover {

Result<nlohmann::ordered_json> discover_state(RunServices& services) {
  // Search: the store open and the backlog caught up; why not otherwise.
  bool search_ready = false;
  std::optional<std::string> search_detail;
  auto store = store::require_open(services.store);
  if (!store) {
    search_detail = store.error().text();
  } else {
    auto caught_up = transcripts_indexed(services, **store);
    if (!caught_up) {
      search_detail = caught_up.error().text();
    } else if (!*caught_up) {
      search_detail = std::string(kStillIndexingText);
    } else {
      search_ready = true;
    }
  }
  const bool busy = services.manager.busy();
  // The model: re-read (Ollama is asked again) off the caller's thread.
  auto bridge = services.language_model.get();
  if (!bridge) return fail(uncoded, std::string("The language model is not available."));
  language_model::LanguageModelStatus status;
  try {
    status = bridge->refresh_status();
  } catch (const std::exception& error) {
    return fail(uncoded, std::string(error.what()));
  }
  nlohmann::ordered_json reply;
  reply["search_ready"] = search_ready;
  reply["search_detail"] = search_detail ? nlohmann::ordered_json(*search_detail) : nlohmann::ordered_json(nullptr);
  reply["model"] = status.serialize();
  reply["busy"] = busy;
  return reply;
}

Result<void> prepare_model(RunServices& services) {
  auto bridge = services.language_model.get();
  if (!bridge) return fail(uncoded, std::string("The language model is not available."));
  // The same gate as a provider or model change: a preparation never interleaves with a switch.
  auto change = bridge->change_gate().hold();
  if (!change) return std::unexpected(change.error());
  try {
    return bridge->prepare();
  } catch (const std::exception& error) {
    return fail(uncoded, std::string(kPrepareModelPrefix) + error.what());
  }
}

}  // namespace corvalune::discover
