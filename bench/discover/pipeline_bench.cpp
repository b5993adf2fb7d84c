// One Discover question over a history of 500 recordings (or the sizes given as arguments), through the
// whole research pipeline inside run_to_completion, with an instant scripted model: the model answers at
// once (the controller retrieves once and then abstains; every other stage gets an immediate failure, which
// each stage survives as it does a model that cannot answer), so what is timed is the host's own work.
// Printed per question: host time of the run (model time subtracted), host time per pipeline state, model
// calls and prompt bytes. Goal: host time <= 2 s per question.
//
// The history is indexed by the search-core stand-in; embeddings are answered in process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "discover/model_client.h"
#include "discover/research_pipeline.h"
#include "discover/run_context.h"
#include "discover/run_state.h"
#include "search/embedding/embed.h"
#include "search/index/index_worker.h"
#include "search/index/worker.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/embedding_answers.h"

namespace {

namespace cv = corvalune;
namespace fs = std::filesystem;
using cv::bench::must;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSizes[] = {500};
constexpr int kUtterancesPerRecording = 40;
constexpr double kGoalSeconds = 2.0;

constexpr const char* kTopics[] = {"budget",  "release",  "customer", "roadmap",   "hiring",
                                   "pricing", "security", "invoice",  "migration", "onboarding"};
constexpr const char* kSpeakers[] = {"Ana Lima", "Bo Chen", "Priya Shah"};
constexpr const char* kQuestions[] = {"What did we decide about the pricing plan?",
                                      "When is the migration planned?", "Who owns the security review?"};

std::uint64_t next(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed >> 33;
}

void generate(cv::store::StoreHandle& store, int recordings) {
  auto db = must(store.connection());
  must(db->execute_batch("BEGIN"));
  auto session = must(db->prepare(
      "INSERT INTO sessions(started_at, ended_at, title, summary) VALUES (?1, ?2, ?3, ?4)"));
  auto utterance = must(db->prepare(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6, ?7, ?8)"));
  std::uint64_t seed = 7;
  for (int r = 1; r <= recordings; ++r) {
    const std::int64_t started = 1'600'000'000 + std::int64_t{r} * 7200;
    const char* topic = kTopics[next(seed) % std::size(kTopics)];
    session.reset();
    must(session.bind_all(started, started + 3600, fmt::format("{} review {}", topic, r),
                          fmt::format("- The {} plan for quarter {}", topic, r % 4)));
    must(session.execute());
    const std::int64_t id = db->last_insert_rowid();
    for (int i = 0; i < kUtterancesPerRecording; ++i) {
      const std::string text = fmt::format("In meeting {} line {} we decided the {} plan and the {} owner by week {}",
                                           r, i, kTopics[next(seed) % std::size(kTopics)],
                                           kTopics[next(seed) % std::size(kTopics)], next(seed) % 52);
      utterance.reset();
      must(utterance.bind_all(id, std::int64_t{i}, fmt::format("u{}", i), std::int64_t{i} * 7000,
                              std::int64_t{i} * 7000 + 6000, started + i * 7,
                              std::string(kSpeakers[i % std::size(kSpeakers)]), text + "."));
      must(utterance.execute());
    }
  }
  must(db->execute_batch("COMMIT"));
}

// Answers every request at once and keeps count: calls, prompt bytes and the time spent inside.
class InstantModel final : public cv::discover::ModelClient {
 public:
  cv::discover::ModelOutcome complete_with_start_check(const std::string& tag,
                                                       cv::discover::CompletionRequest request,
                                                       const cv::discover::TextCallback&,
                                                       const cv::discover::StartCheck& check) override {
    const auto start = Clock::now();
    if (check) {
      if (auto refused = check()) return *refused;
    }
    std::lock_guard lock(mutex_);
    ++calls;
    prompt_bytes += request.system.size() + request.user.size();
    cv::discover::ModelOutcome outcome = cv::discover::ModelOutcome::failed("The instant model has no reply.");
    if (tag.find("-controller-") != std::string::npos && tag.find("-controller-route") == std::string::npos &&
        tag.find("-controller-target") == std::string::npos && tag.find("-controller-reference") == std::string::npos &&
        tag.find("-controller-scope") == std::string::npos) {
      outcome = cv::discover::ModelOutcome::reply(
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

std::int64_t insert_run(cv::store::StoreHandle& store, const std::string& question) {
  auto db = must(store.connection());
  auto insert = must(db->prepare(
      "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
      "VALUES(1700000000, ?1, 'all', '[]', 'planning')"));
  must(insert.bind_all(question));
  must(insert.execute());
  return db->last_insert_rowid();
}

void run(int recordings) {
  cv::bench::TempFolder temp;
  cv::search::embedding::Embedder embedder;
  auto store = must(cv::store::StoreHandle::open(temp.path()));
  generate(*store, recordings);
  cv::testing::answer_embeddings(embedder);
  const fs::path model = CORVALUNE_SEARCH_MODEL_DIR;
  auto worker = must(cv::search::index::start_worker(
      store->database_path(), store->search_index_dir(),
      {CORVALUNE_SEARCH_CORE_LIBRARY, {model, model / "tokenizer.model"}, embedder}));
  must(store->replace_search_worker(std::move(worker)));
  store->notify_outbox_changed();
  for (;;) {
    auto db = must(store->connection());
    auto left = must(db->prepare("SELECT COUNT(*) FROM index_outbox"));
    if (must(left.step()) && left.column_int64(0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const cv::discover::ResearchStages stages = cv::discover::research_stages();
  for (const char* question : kQuestions) {
    auto instant = std::make_shared<InstantModel>();
    cv::discover::RunContext ctx;
    ctx.run_id = insert_run(*store, question);
    ctx.store = store.get();
    ctx.question = question;
    ctx.now = 1'700'000'000;
    ctx.model_client = cv::discover::make_request_gate(instant, ctx.cancel_flag);

    // Host time per state: from one state change to the next, the model's time inside taken out.
    std::map<std::string, double> per_state;
    std::string current = "planning";
    auto mark = Clock::now();
    Clock::duration model_at_mark{};
    auto close_state = [&](const std::string& next_state) {
      const auto now = Clock::now();
      const auto model_time = instant->inside - model_at_mark;
      per_state[current] += std::chrono::duration<double, std::milli>(now - mark - model_time).count();
      current = next_state;
      mark = now;
      model_at_mark = instant->inside;
    };
    const cv::discover::ProgressSink sink = [&](cv::discover::RunState state, const std::string&) {
      close_state(std::string(cv::discover::to_text(state)));
    };
    cv::discover::RunMemory memory;
    const auto start = Clock::now();
    auto view = cv::discover::run_to_completion(ctx, memory, [&] { return stages.pipeline(ctx, memory, sink); }, sink);
    const auto total = Clock::now() - start;
    close_state("end");
    const double host_s = std::chrono::duration<double>(total - instant->inside).count();
    fmt::print("{} recordings: \"{}\" ended {} | host {:.3f} s (goal <= {:.1f} s) | model calls {} | prompt bytes {}\n",
               recordings, question, view ? std::string(cv::discover::to_text(view->state)) : view.error(), host_s,
               kGoalSeconds, instant->calls, instant->prompt_bytes);
    std::string stages_line;
    for (const auto& [state, millis] : per_state)
      stages_line += fmt::format("{}{} {:.1f} ms", stages_line.empty() ? "" : ", ", state, millis);
    fmt::print("    host time by state: {}\n", stages_line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes)) run(size);
  return 0;
}
