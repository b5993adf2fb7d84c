// The run body, as a list of steps: attached sources opened, recording summaries prepared, the thread's
// earlier exchanges read, the context built with the asker's name, the research run, attached sources
// read, and the stored view returned.
//
// Nothing of the meeting reaches standard error from here: the asker's name is only said to be known.

#include "discover/run_body.h"

#include <algorithm>
#include <fmt/format.h>
#include <string>

#include "base/ignore_failure.h"
#include "base/text.h"
#include "discover/run/run_context.h"
#include "discover/run/run_memory.h"
#include "discover/run/run_state.h"
#include "discover/run/summary_request.h"
#include "discover/run/run_texts.h"
#include "language_model/bridge.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

constexpr std::size_t kEarlierExchanges = 2;
constexpr std::size_t kEarlierAnswerWords = 120;
constexpr std::string_view kNothingFound = "(nothing was found)";
constexpr std::string_view kSummaryPreparationDetail = "Preparing the recording summary";
constexpr std::string_view kNoStagesText = "Discover research is not available in this build.";

// The view as stored, to the page; every failure is dropped.
ProgressSink progress_sink(RunServices& services, store::StoreHandle& store, std::int64_t run_id) {
  return [&services, &store, run_id](RunState, const std::string&) {
    if (auto view = load_run_view(store, run_id)) emit_run_view(services, *view);
  };
}

// One earlier turn's answer: its sentences one per line (bullets after "- "), cut after the sentence that
// would pass 120 words, which becomes "- …".
std::string earlier_answer(const std::vector<std::pair<std::string, bool>>& sentences) {
  if (sentences.empty()) return std::string(kNothingFound);
  std::string text;
  std::size_t words = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const auto& [sentence, bullet] = sentences[i];
    const std::size_t counted = base::count_words(sentence);
    if (!text.empty()) text += '\n';
    if (i > 0 && words + counted > kEarlierAnswerWords) {
      text += "- \u2026";
      break;
    }
    words += counted;
    text += bullet ? "- " + sentence : sentence;
  }
  return text;
}

// The view reads planning with the preparation text while summaries are written; both steps may fail
// without stopping the run.
void mark_summary_preparation(RunServices& services, store::StoreHandle& store, std::int64_t run_id) {
  auto marked = [&]() -> Result<void> {
    auto db = TRY(store.connection());
    auto update = TRY(db->prepare(
        "UPDATE research_runs\n                                         SET state = 'planning', detail = ?2\n"
        "                                         WHERE id = ?1"));
    TRY(update.bind_all(run_id, kSummaryPreparationDetail));
    TRY(update.execute());
    return {};
  }();
  base::ignore_failure(marked, "the run goes on without the preparation text");
  if (auto view = load_run_view(store, run_id)) emit_run_view(services, *view);
}

void prepare_recording_summaries(RunServices& services, const RunBodyInputs& inputs, StageClient& gate) {
  if (!services.prepare_summaries) return;
  mark_summary_preparation(services, inputs.store, inputs.run_id);
  if (auto prepared = services.prepare_summaries(inputs.store, inputs.scope.recording_ids, gate); !prepared)
    fmt::print(stderr, "[corvalune] preparing a recording summary for Discover failed: {}\n",
               prepared.error().text());
}

// The user's own name from the calendar, when it looks like a name; the line names it as stored.
std::optional<std::string> asker_name(RunServices& services) {
  const auto name = services.own_attendee_name ? services.own_attendee_name() : std::nullopt;
  if (!name) {
    fmt::print(stderr,
               "[corvalune] Discover: the asker is unknown \u2014 no calendar attendee marked as self carries a "
               "display name\n");
    return std::nullopt;
  }
  fmt::print(stderr, "[corvalune] Discover: the asker is {}\n", *name);
  const std::string trimmed(base::trim(*name));
  if (base::scalar_count(trimmed) < 2 || trimmed.find('@') != std::string::npos) return std::nullopt;
  return trimmed;
}

// The run's context for this pass: scope, question, earlier exchanges, gate, memory snapshot and the
// values captured once per pass.
void build_context(RunContext& ctx, RunServices& services, const RunBodyInputs& inputs,
                   std::shared_ptr<StageClient> gate, const ProgressSink& sink) {
  ctx.run_id = inputs.run_id;
  ctx.store = &inputs.store;
  ctx.model_client = std::move(gate);
  ctx.cancel_flag = inputs.shares.cancel_flag;
  ctx.scope = inputs.scope;
  ctx.question = inputs.question;
  ctx.switches = Switches(services.environment);
  ctx.retrieval_arm = services.retrieval_arm;
  ctx.dialogue_excerpt = services.dialogue_excerpt;
  const PassValues values = capture_pass_values(ctx.switches);
  ctx.now = values.now;
  ctx.utc_offset_seconds = values.utc_offset_seconds;
  ctx.span_subject_binding = values.span_subject_binding;
  if (auto snapshot = freeze_memory_snapshot(inputs.store, inputs.run_id)) {
    ctx.controller.memory_snapshot = *snapshot;
    ctx.memory_source_revision = snapshot->source_revision;
  }
  if (auto bridge = services.language_model.get())
    ctx.model_descriptor = {std::string(language_model::provider_text(bridge->provider())), bridge->ollama_model()};
  ctx.progress = [sink](RunState state, std::string_view detail) { sink(state, std::string(detail)); };
}

// A continued run: the model ready and the run not cancelled, then the resume and its controller.
Result<void> continue_research(RunServices& services, RunContext& ctx, RunMemory& memory, const ProgressSink& sink) {
  TRY(check_model_ready(ctx, RunState::controlling, services.readiness));
  if (ctx.cancel_flag->load(std::memory_order_acquire)) return fail(uncoded, std::string(kPipelineCancelledText));
  if (!services.stages.resume) return fail(uncoded, std::string(kNoStagesText));
  return services.stages.resume(ctx, memory, sink);
}

Result<void> research(RunServices& services, RunContext& ctx, RunMemory& memory, const RunMode& mode,
                      const ProgressSink& sink) {
  auto pass = [&]() -> Result<void> {
    if (mode.kind == RunMode::Kind::continued) return continue_research(services, ctx, memory, sink);
    if (!services.stages.pipeline) return fail(uncoded, std::string(kNoStagesText));
    return services.stages.pipeline(ctx, memory, sink);
  };
  TRY(run_to_completion(ctx, memory, pass, sink));
  return {};
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> earlier_exchanges(store::StoreHandle& store,
                                                                           std::int64_t parent_run_id) {
  std::vector<std::pair<std::string, std::string>> exchanges;
  // The run to read next, if any (a flag beside a plain id: GCC 12 at -O3 reads an optional's value in
  // this loop as possibly unset).
  std::int64_t next = parent_run_id;
  bool has_next = true;
  while (has_next && exchanges.size() < kEarlierExchanges) {
    auto db = TRY(store.connection());
    auto read = [&]() -> Result<void> {
      auto run = TRY(db->prepare(
          "SELECT COALESCE(resolved_question, question), parent_run_id,\n                            "
          "controller_action, state\n                     FROM research_runs WHERE id = ?1"));
      TRY(run.bind(1, next));
      if (!TRY(run.step())) {
        has_next = false;
        return {};
      }
      const std::string question = run.column_text(0);
      const std::optional<std::int64_t> parent = run.column_optional_int64(1);
      const std::optional<std::string> action = run.column_optional_text(2);
      const std::string state = run.column_text(3);
      const std::int64_t id = next;
      has_next = parent.has_value();
      next = parent.value_or(0);
      if (action == "clarify" || state == "exhausted") return {};
      auto sentences = TRY(db->prepare(
          "SELECT text, bullet FROM research_answer_sentences\n                         WHERE run_id = ?1 ORDER BY "
          "position"));
      TRY(sentences.bind(1, id));
      std::vector<std::pair<std::string, bool>> rows;
      while (TRY(sentences.step())) rows.emplace_back(sentences.column_text(0), sentences.column_int64(1) != 0);
      exchanges.emplace_back(question, earlier_answer(rows));
      return {};
    }();
    if (!read) return fail(uncoded, "read an earlier run: " + read.error().text());
  }
  std::reverse(exchanges.begin(), exchanges.end());
  return exchanges;
}

Result<RunView> run_body(RunServices& services, const RunBodyInputs& inputs) {
  store::StoreHandle& store = inputs.store;
  const ProgressSink sink = progress_sink(services, store, inputs.run_id);
  // Every model call of the run goes through its gate, which the run's registration can cancel.
  auto gate = make_request_gate(inputs.model_client, inputs.shares.cancel_flag, inputs.shares.in_flight);

  // 1. Attached sources: whether this pass researches the transcripts.
  const AttachedPass attached{.store = store,
                              .run_id = inputs.run_id,
                              .question = inputs.question,
                              .model = *gate,
                              .cancel_flag = *inputs.shares.cancel_flag,
                              .emit = [&services](const RunView& view) { emit_run_view(services, view); }};
  bool transcripts = true;
  if (services.attached.open) transcripts = TRY(services.attached.open(attached));

  if (transcripts) {
    // 2a. Summaries of the chosen recordings, when the question only asks for their results.
    if (inputs.mode.kind != RunMode::Kind::continued && inputs.scope.names_chosen_recordings() &&
        is_summary_request(inputs.question))
      prepare_recording_summaries(services, inputs, *gate);
    // 2b. The thread's earlier exchanges.
    std::vector<std::pair<std::string, std::string>> earlier;
    if (inputs.mode.kind == RunMode::Kind::follow_up && inputs.mode.parent_run_id)
      earlier = TRY(earlier_exchanges(store, *inputs.mode.parent_run_id));
    // 2c. The context.
    RunContext ctx;
    build_context(ctx, services, inputs, gate, sink);
    ctx.earlier_turns = std::move(earlier);
    // 2d. The asker.
    ctx.asker_name = asker_name(services);
    ctx.answer.asker_name = ctx.asker_name;
    // 2e–f. The research, ended as cancelled or failed when it stops on an error.
    RunMemory memory;
    TRY(research(services, ctx, memory, inputs.mode, sink));
  }

  // 3. Attached sources read after (or instead of) the research end the run themselves.
  if (services.attached.read) return services.attached.read(attached, transcripts);
  // 4. The run as stored.
  return load_run_view(store, inputs.run_id);
}

}  // namespace corvalune::discover
