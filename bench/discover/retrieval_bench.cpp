// Discover retrieval over a history of 500 recordings (or the sizes given as arguments): each retrieval
// step of a run timed beside a bare transcript search of the same words (the index worker's ranked hits
// over every recording), as p50 over the same rounds. Steps that admit passages start from a fresh run
// each round, so nothing is answered from an earlier round's evidence.
//
// The history is indexed by the search-core stand-in; embeddings are answered in process.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "discover/briefing_gathering.h"
#include "discover/metadata_matching.h"
#include "discover/phrase_rows.h"
#include "discover/query_retrieval.h"
#include "discover/run_context.h"
#include "discover/speaker_passages.h"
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
constexpr int kRounds = 12;
constexpr std::size_t kBareLimit = 6;
constexpr double kGoal = 2.0;

constexpr const char* kCommon[] = {"budget",  "release",  "customer", "roadmap",   "hiring",
                                   "pricing", "security", "invoice",  "migration", "onboarding"};
constexpr const char* kSpeakers[] = {"Ana Lima", "Bo Chen", "Priya Shah"};

std::uint64_t next(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed >> 33;
}

void generate(cv::store::StoreHandle& store, int recordings) {
  auto db = must(store.connection());
  must(db->execute_batch("BEGIN"));
  auto session = must(db->prepare(
      "INSERT INTO sessions(started_at, ended_at, title, summary, calendar_participants) VALUES (?1, ?2, ?3, ?4, ?5)"));
  auto utterance = must(db->prepare(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6, ?7, ?8)"));
  std::uint64_t seed = 42;
  for (int r = 1; r <= recordings; ++r) {
    const std::int64_t started = 1'600'000'000 + std::int64_t{r} * 7200;
    const char* topic = kCommon[next(seed) % std::size(kCommon)];
    session.reset();
    must(session.bind_all(started, started + 3600, fmt::format("{} review {}", topic, r),
                          fmt::format("- The {} plan for quarter {}\n- Follow-up on topic{}", topic, r % 4,
                                      next(seed) % 500),
                          std::string(R"(["Dana Whitfield", "omar.haddad@example.org"])")));
    must(session.execute());
    const std::int64_t id = db->last_insert_rowid();
    for (int i = 0; i < kUtterancesPerRecording; ++i) {
      std::string text = fmt::format("In meeting {} line {} we discussed the {} and the {} plan with topic{}", r, i,
                                     kCommon[next(seed) % std::size(kCommon)], kCommon[next(seed) % std::size(kCommon)],
                                     next(seed) % 500);
      utterance.reset();
      must(utterance.bind_all(id, std::int64_t{i}, fmt::format("u{}", i), std::int64_t{i} * 7000,
                              std::int64_t{i} * 7000 + 6000, started + i * 7,
                              std::string(kSpeakers[i % std::size(kSpeakers)]), text + "."));
      must(utterance.execute());
    }
  }
  must(db->execute_batch("COMMIT"));
}

// A run over the history with its own research_runs row.
cv::discover::RunContext new_run(cv::store::StoreHandle& store, std::string question) {
  auto db = must(store.connection());
  auto insert = must(db->prepare(
      "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
      "VALUES(1700000000, ?1, 'all', '[]', 'controlling')"));
  must(insert.bind_all(question));
  must(insert.execute());
  cv::discover::RunContext run;
  run.run_id = db->last_insert_rowid();
  run.store = &store;
  run.question = std::move(question);
  return run;
}

double p50(std::vector<double> millis) {
  std::sort(millis.begin(), millis.end());
  return millis[millis.size() / 2];
}

double time_rounds(const std::function<void()>& step) {
  std::vector<double> millis;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    step();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return p50(std::move(millis));
}

struct Step {
  std::string name;
  std::string words;  // what the bare search looks for
  std::function<void()> run;
};

void run(int recordings) {
  cv::bench::TempFolder temp;
  cv::search::embedding::Embedder embedder;
  auto store = must(cv::store::StoreHandle::open(temp.path()));
  generate(*store, recordings);
  cv::testing::answer_embeddings(embedder);

  const fs::path model = CORVALUNE_SEARCH_MODEL_DIR;
  const auto indexing = Clock::now();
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
  fmt::print("indexed {} recordings of {} utterances in {:.1f} s\n", recordings, kUtterancesPerRecording,
             std::chrono::duration<double>(Clock::now() - indexing).count());

  using namespace cv::discover;
  const std::vector<std::int64_t> three{1, 2, 3};
  std::vector<Step> steps{
      {"prepare a search query", "budget roadmap",
       [&] { (void)prepare_search_query(*store, "budget roadmap"); }},
      {"two queries in turn (6 passages)", "budget",
       [&] {
         auto r = new_run(*store, "What about the budget and the roadmap?");
         const std::vector<std::string> queries{"budget", "roadmap"};
         must(interleave_query_passages(r, queries, PassageSearch{}, 6));
       }},
      {"scope top-up (3 recordings, 6 passages)", "budget",
       [&] {
         auto r = new_run(*store, "What about the budget?");
         r.scope = RecordingScope{RecordingScope::Kind::about, three};
         must(fill_from_scope(r, {}, 6));
       }},
      {"nominated by title (6 passages)", "pricing review",
       [&] {
         auto r = new_run(*store, "pricing review");
         must(nominate_entity_passages(r, "pricing review 17", {}, {}, 6, false, false));
       }},
      {"metadata matches of a question", "omar",
       [&] {
         const std::vector<std::string> words{"what", "did", "omar", "say"};
         must(entity_matches_for_question(*store, words));
       }},
      {"briefing gathering (3 recordings)", "budget",
       [&] {
         auto r = new_run(*store, "Brief me");
         must(gather_briefing_passages(r, three, 6, {}));
       }},
      {"speaker-bound read (2 recordings)", "budget",
       [&] {
         auto r = new_run(*store, "What did Priya say about the budget?");
         ResearchBranch speaker_branch;
         speaker_branch.label = "Priya";
         r.branches.push_back(speaker_branch);
         r.contracts.speaker_anchors[0] = "Priya";
         auto first = must(cv::discover::chunk_passages(*store, RecordingScope{RecordingScope::Kind::selected, {1, 2}}, 2));
         std::vector<std::string> keys;
         for (auto& passage : first) keys.push_back(*must(EvidenceIndex::admit(r, std::move(passage))));
         must(speaker_bound_passages(r, 0, keys, "What did Priya say about the budget?"));
       }},
      {"phrase in a passage (uncached)", "budget plan",
       [&] {
         auto r = new_run(*store, "x");
         auto passages = must(cv::discover::chunk_passages(*store, RecordingScope{RecordingScope::Kind::selected, {4}}, 1));
         (void)resolve_passage_utterances(r, passages.front(), "budget plan");
       }},
  };

  cv::search::index::SearchWorker* running = cv::search::index::running_worker(*store);
  for (const auto& step : steps) {
    step.run();  // once before timing: the statement caches and the worker are warm
    const double step_ms = time_rounds(step.run);
    const double bare_ms = time_rounds([&] { must(cv::search::index::request(running, step.words, {}, kBareLimit)); });
    fmt::print("{} recordings: {:<42} p50 {:8.2f} ms | bare search \"{}\" p50 {:6.2f} ms | {:5.2f}x (goal <= {:.1f}x)\n",
               recordings, step.name, step_ms, step.words, bare_ms, step_ms / bare_ms, kGoal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes)) run(size);
  return 0;
}
