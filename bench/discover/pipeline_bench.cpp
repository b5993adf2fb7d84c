// One Discover question over a history of 500, 1,000 and 20,000 recordings (or the sizes given as
// arguments), each of five-minute meetings (40 rows) and of one-hour meetings (400 rows) up to
// kMostLongMeetings recordings (20,000 one-hour meetings are eight million rows to index), through the
// whole research pipeline inside run_to_completion, with an instant scripted model: the model answers at
// once (the controller retrieves once and then abstains; every other stage gets an immediate failure, which
// each stage survives as it does a model that cannot answer), so what is timed is the host's own work.
// Printed per question: host time of the run (model time subtracted) by wall clock and by the process's CPU
// time, host time per pipeline state, model calls and prompt bytes. Goal: host time <= 2 s per question.
// There is no bare reference to set it beside: the goal is the time itself.
//
// The history is indexed by the search-core stand-in; embeddings are answered in process.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "discover/model/model_client.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"
#include "timed_run.h"

namespace {

namespace cv = corvalune;
using cv::bench::Clock;
using cv::bench::must;

constexpr int kDefaultSizes[] = {500, 1000, 20000};
// Rows per recording: a five-minute meeting and a one-hour one.
constexpr int kRowsPerRecording[] = {40, 400};
constexpr int kMostLongMeetings = 2000;
constexpr double kGoalSeconds = 2.0;

constexpr const char* kTopics[] = {"budget",  "release",  "customer", "roadmap",   "hiring",
                                   "pricing", "security", "invoice",  "migration", "onboarding"};
constexpr const char* kSpeakers[] = {"Ana Lima", "Bo Chen", "Priya Shah"};
constexpr const char* kQuestions[] = {"What did we decide about the pricing plan?",
                                      "When is the migration planned?", "Who owns the security review?"};

// Recordings titled by a topic, with a summary; decisions, owners and weeks in what is said.
cv::bench::HistoryShape history_of(int recordings, int rows) {
  auto seed = std::make_shared<cv::bench::Sequence>(7);
  return {
      .recordings = recordings,
      .utterances_per_recording = rows,
      .recording =
          [seed](int r) {
            const char* topic = seed->pick(kTopics);
            return cv::bench::RecordingRow{.title = fmt::format("{} review {}", topic, r),
                                           .summary = fmt::format("- The {} plan for quarter {}", topic, r % 4),
                                           .calendar_participants = std::nullopt};
          },
      .utterance =
          [seed](int r, int i) {
            const char* first = seed->pick(kTopics);
            const char* second = seed->pick(kTopics);
            return cv::bench::SpokenRow{
                kSpeakers[static_cast<std::size_t>(i) % std::size(kSpeakers)],
                fmt::format("In meeting {} line {} we decided the {} plan and the {} owner by week {}.", r, i, first,
                            second, seed->next() % 52)};
          },
  };
}

// Answers every request at once and keeps count: calls, prompt bytes and the time spent inside.
class InstantModel final : public cv::discover::StageClient {
 public:
  cv::discover::StageOutcome complete_with_start_check(const std::string& tag,
                                                       cv::discover::StagePrompt request,
                                                       const cv::discover::TextCallback&,
                                                       const cv::discover::StartCheck& check) override {
    const auto start = Clock::now();
    if (check) {
      if (auto refused = check()) return *refused;
    }
    std::lock_guard lock(mutex_);
    ++calls;
    prompt_bytes += request.system.size() + request.user.size();
    cv::discover::StageOutcome outcome = cv::discover::StageOutcome::failed("The instant model has no reply.");
    if (tag.find("-controller-") != std::string::npos && tag.find("-controller-route") == std::string::npos &&
        tag.find("-controller-target") == std::string::npos && tag.find("-controller-reference") == std::string::npos &&
        tag.find("-controller-scope") == std::string::npos) {
      outcome = cv::discover::StageOutcome::reply(
          controller_calls++ == 0 ? R"({"action":"retrieve","branch":"B1","missing":"the owner","query":"owner plan"})"
                                  : R"({"action":"abstain"})");
    }
    inside += Clock::now() - start;
    return outcome;
  }
  void cancel(const std::string&) override {}

  std::mutex mutex_;
  std::uint64_t calls = 0, prompt_bytes = 0, controller_calls = 0;
  Clock::duration inside{};
};

void run(int recordings, int rows) {
  cv::bench::IndexedHistory history(history_of(recordings, rows));
  cv::store::StoreHandle* store = &history.store();
  fmt::print("indexed {} recordings of {} rows in {:.1f} s\n", recordings, rows, history.indexing_seconds());

  for (const char* question : kQuestions) {
    auto instant = std::make_shared<InstantModel>();
    cv::discover::RunContext ctx;
    ctx.run_id = cv::bench::insert_research_run(*store, 1'700'000'000, question, "all", "[]");
    ctx.store = store;
    ctx.question = question;
    ctx.now = 1'700'000'000;
    ctx.model_client = cv::discover::make_request_gate(instant, ctx.cancel_flag);
    const cv::bench::TimedRun timed = cv::bench::run_timed(ctx, *instant);
    const auto& view = timed.view;
    fmt::print(
        "{} recordings of {} rows: \"{}\" ended {} | host {:.3f} s wall, {:.3f} s CPU (goal <= {:.1f} s) {} | model "
        "calls {} | prompt bytes {}\n",
        recordings, rows, question, view ? std::string(cv::discover::to_text(view->state)) : view.error().text(),
        timed.host_seconds, timed.host_cpu_seconds, kGoalSeconds, timed.host_seconds <= kGoalSeconds ? "ok" : "MISSED",
        instant->calls, instant->prompt_bytes);
    // How the run ended: the controller's action, the answer's first line and each branch's status.
    {
      auto db = must(store->connection());
      auto ended = must(db->prepare(
          "SELECT coalesce(controller_action, '-'), substr(coalesce(answer, ''), 1, 80) FROM research_runs WHERE id = ?1"));
      must(ended.bind_all(ctx.run_id));
      if (must(ended.step()))
        fmt::print("    controller action {} | answer \"{}\"\n", ended.column_text(0), ended.column_text(1));
      auto branches = must(db->prepare(
          "SELECT branch_index, status, coalesce(status_reason, '') FROM research_branches WHERE run_id = ?1 "
          "ORDER BY branch_index"));
      must(branches.bind_all(ctx.run_id));
      while (must(branches.step()))
        fmt::print("    branch {}: {} ({})\n", branches.column_int64(0), branches.column_text(1), branches.column_text(2));
    }
    fmt::print("    host time by state: {}\n", timed.states_line());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes))
    for (const int rows : kRowsPerRecording)
      if (rows == kRowsPerRecording[0] || size <= kMostLongMeetings) run(size, rows);
  return 0;
}
