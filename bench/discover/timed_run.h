#pragma once
// A Discover question run through the whole research pipeline inside run_to_completion, timed for the
// host: the model's own time (what it adds to its `inside` while answering) is taken out of the run's
// time overall and of each pipeline state's. Host CPU time (the process's, so the search library's threads
// count too) is taken beside the wall time, the model's time subtracted from it as well.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "discover/research_pipeline.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"

namespace corvalune::bench {

// A research_runs row for the run to write to, as the Discover command would insert it.
inline std::int64_t insert_research_run(store::StoreHandle& store, std::int64_t created_at, const std::string& question,
                                        const std::string& scope_kind, const std::string& sessions) {
  auto db = must(store.connection());
  auto insert = must(db->prepare(
      "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
      "VALUES(?1, ?2, ?3, ?4, 'planning')"));
  must(insert.bind_all(created_at, question, scope_kind, sessions));
  must(insert.execute());
  return db->last_insert_rowid();
}

// The processor time this process has used, in seconds.
inline double process_cpu_seconds() { return cpu_millis(CpuOf::process) / 1e3; }

struct TimedRun {
  Result<discover::RunView> view;
  double host_seconds = 0;
  double host_cpu_seconds = 0;
  std::map<std::string, double> host_millis_by_state = {};

  // "planning 1.2 ms, retrieving 30.5 ms, ..."
  std::string states_line() const {
    std::string line;
    for (const auto& [state, millis] : host_millis_by_state)
      line += fmt::format("{}{} {:.1f} ms", line.empty() ? "" : ", ", state, millis);
    return line;
  }
};

// `model` is the one behind ctx.model_client.
template <class Model>
TimedRun run_timed(discover::RunContext& ctx, const Model& model) {
  TimedRun timed{.view = fail(uncoded, std::string("not run"))};
  // Host time per state: from one state change to the next, the model's time inside taken out.
  std::string current = "planning";
  auto mark = Clock::now();
  Clock::duration model_at_mark{};
  auto close_state = [&](const std::string& next_state) {
    const auto now = Clock::now();
    const auto model_time = model.inside - model_at_mark;
    timed.host_millis_by_state[current] += std::chrono::duration<double, std::milli>(now - mark - model_time).count();
    current = next_state;
    mark = now;
    model_at_mark = model.inside;
  };
  const discover::ProgressSink sink = [&](discover::RunState state, const std::string&) {
    close_state(std::string(discover::to_text(state)));
  };
  const discover::ResearchStages stages = discover::research_stages();
  discover::RunMemory memory;
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  timed.view = discover::run_to_completion(ctx, memory, [&] { return stages.pipeline(ctx, memory, sink); }, sink);
  const auto total = Clock::now() - start;
  const double cpu = process_cpu_seconds() - cpu_start;
  close_state("end");
  const double model_seconds = std::chrono::duration<double>(model.inside).count();
  timed.host_seconds = std::chrono::duration<double>(total).count() - model_seconds;
  timed.host_cpu_seconds = cpu - model_seconds;
  return timed;
}

}  // namespace corvalune::bench
