// Discover retrieval over a history of 500 recordings (or the sizes given as arguments): each retrieval
// step of a run timed beside a bare transcript search of the same words (the index worker's ranked hits
// over every recording), as p50 over the same rounds. A step that searches several texts in turn is
// set beside the bare searches of all of them, one after the other. Steps that admit passages start from
// a fresh run each round, so nothing is answered from an earlier round's evidence.
//
// `--step=TEXT` times only the steps whose name contains TEXT (to profile one step alone).
//
// The history is indexed by the search-core stand-in; embeddings are answered in process.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "discover/retrieval/briefing_gathering.h"
#include "discover/retrieval/metadata_matching.h"
#include "discover/retrieval/phrase_rows.h"
#include "discover/retrieval/query_retrieval.h"
#include "discover/run/run_context.h"
#include "discover/retrieval/speaker_passages.h"
#include "search/index/worker.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"

namespace {

namespace cv = corvalune;
using cv::bench::must;

constexpr int kDefaultSizes[] = {500};
constexpr int kUtterancesPerRecording = 40;
constexpr int kRounds = 12;
constexpr std::size_t kBareLimit = 6;
constexpr double kGoal = 2.0;

constexpr const char* kCommon[] = {"budget",  "release",  "customer", "roadmap",   "hiring",
                                   "pricing", "security", "invoice",  "migration", "onboarding"};
constexpr const char* kSpeakers[] = {"Ana Lima", "Bo Chen", "Priya Shah"};

// Recordings titled by a topic, with a summary and two invited attendees (one known by address only).
cv::bench::HistoryShape history_of(int recordings) {
  auto seed = std::make_shared<cv::bench::Sequence>(42);
  return {
      .recordings = recordings,
      .utterances_per_recording = kUtterancesPerRecording,
      .recording =
          [seed](int r) {
            const char* topic = seed->pick(kCommon);
            return cv::bench::RecordingRow{
                .title = fmt::format("{} review {}", topic, r),
                .summary = fmt::format("- The {} plan for quarter {}\n- Follow-up on topic{}", topic, r % 4,
                                       seed->next() % 500),
                .calendar_participants = R"(["Dana Whitfield", "omar.haddad@example.org"])",
            };
          },
      .utterance =
          [seed](int r, int i) {
            const char* first = seed->pick(kCommon);
            const char* second = seed->pick(kCommon);
            return cv::bench::SpokenRow{
                kSpeakers[static_cast<std::size_t>(i) % std::size(kSpeakers)],
                fmt::format("In meeting {} line {} we discussed the {} and the {} plan with topic{}.", r, i, first,
                            second, seed->next() % 500)};
          },
  };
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

double p50_of(int rounds, const std::function<void()>& step) {
  return cv::bench::percentile(cv::bench::time_rounds(rounds, step), 0.5);
}

struct Step {
  std::string name;
  std::vector<std::string> searches;  // what the bare searches look for, one after the other
  std::function<void()> run;
};

std::string quoted_searches(const std::vector<std::string>& searches) {
  std::string listed;
  for (const auto& words : searches) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : " + ", words);
  return listed;
}

void run(int recordings, std::string_view only) {
  cv::bench::IndexedHistory history(history_of(recordings));
  cv::store::StoreHandle* store = &history.store();
  fmt::print("indexed {} recordings of {} utterances in {:.1f} s\n", recordings, kUtterancesPerRecording,
             history.indexing_seconds());

  using namespace cv::discover;
  const std::vector<std::int64_t> three{1, 2, 3};
  std::vector<Step> steps{
      {"prepare a search query", {"budget roadmap"},
       [&] { (void)prepare_search_query(*store, "budget roadmap"); }},
      {"two queries in turn (6 passages)", {"budget", "roadmap"},
       [&] {
         auto r = new_run(*store, "What about the budget and the roadmap?");
         const std::vector<std::string> queries{"budget", "roadmap"};
         must(interleave_query_passages(r, queries, PassageSearch{}, 6));
       }},
      {"scope top-up (3 recordings, 6 passages)", {"budget"},
       [&] {
         auto r = new_run(*store, "What about the budget?");
         r.scope = RecordingScope{RecordingScope::Kind::about, three};
         must(fill_from_scope(r, {}, 6));
       }},
      {"nominated by title (6 passages)", {"pricing review"},
       [&] {
         auto r = new_run(*store, "pricing review");
         must(nominate_entity_passages(r, "pricing review 17", {}, {}, 6, false, false));
       }},
      {"metadata matches of a question", {"omar"},
       [&] {
         const std::vector<std::string> words{"what", "did", "omar", "say"};
         must(entity_matches_for_question(*store, words));
       }},
      {"briefing gathering (3 recordings)", {"budget"},
       [&] {
         auto r = new_run(*store, "Brief me");
         must(gather_briefing_passages(r, three, 6, {}));
       }},
      {"speaker-bound read (2 recordings)", {"budget"},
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
      {"phrase in a passage (uncached)", {"budget plan"},
       [&] {
         auto r = new_run(*store, "x");
         auto passages = must(cv::discover::chunk_passages(*store, RecordingScope{RecordingScope::Kind::selected, {4}}, 1));
         (void)resolve_passage_utterances(r, passages.front(), "budget plan");
       }},
  };

  cv::search::index::SearchWorker* running = cv::search::index::running_worker(*store);
  for (const auto& step : steps) {
    if (step.name.find(only) == std::string::npos) continue;
    step.run();  // once before timing: the statement caches and the worker are warm
    const double step_ms = p50_of(kRounds, step.run);
    const double bare_ms = p50_of(kRounds, [&] {
      for (const auto& words : step.searches) must(cv::search::index::request(running, words, {}, kBareLimit));
    });
    fmt::print("{} recordings: {:<42} p50 {:8.2f} ms | bare search {} p50 {:6.2f} ms | {:5.2f}x (goal <= {:.1f}x)\n",
               recordings, step.name, step_ms, quoted_searches(step.searches), bare_ms, step_ms / bare_ms, kGoal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kStepOption = "--step=";
  std::string only;
  std::vector<char*> sizes{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(kStepOption)) {
      only = argument.substr(kStepOption.size());
    } else {
      sizes.push_back(argv[i]);
    }
  }
  for (const int size : corvalune::bench::history_sizes(static_cast<int>(sizes.size()), sizes.data(), kDefaultSizes))
    run(size, only);
  return 0;
}
