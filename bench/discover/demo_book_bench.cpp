// The demo question asked over a history of 500 recordings (or the sizes given as arguments) that holds
// the capture stand-in's built-in demo meeting, answered from the stand-in's Discover demo reply book
// through the stand-in's own reply matching. The book answers every stage the question asks, the checks
// included (planning audits, judging, qualification, the answer, atomizing, verifying the claims, the
// focus audit), so the whole research path runs and every check does its work; the model answers at once,
// so what is timed is the host's own work.
//
// Printed per question: host time of the run (model time subtracted; goal <= 2 s), model calls, requests
// the book had no reply for, the answer's supported and unsupported lines, and host time per pipeline
// state. A check that stops running or stops passing the honest demo answer shows as fewer calls, an
// unanswered request or an unsupported line.
//
// The history is indexed by the search-core stand-in; embeddings are answered in process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture_service/reply_book.h"
#include "capture_service/reply_text.h"
#include "capture_service/scenario.h"
#include "discover/model/model_client.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "language_model/outcome.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"
#include "timed_run.h"

namespace {

namespace cv = corvalune;
namespace standin = corvalune::capture_standin;
using cv::bench::Clock;
using cv::bench::must;

constexpr int kDefaultSizes[] = {500};
constexpr double kGoalSeconds = 2.0;
constexpr const char* kDemoQuestion = "Who takes the screenshots, and by when?";
constexpr std::int64_t kDemoStarted = 1'765'900'000;
constexpr int kRoundsAcrossAll = 3;

constexpr const char* kTopics[] = {"budget",  "release",  "customer", "roadmap",   "hiring",
                                   "pricing", "security", "invoice",  "migration", "onboarding"};
constexpr const char* kSpeakers[] = {"Ana Lima", "Bo Chen", "Priya Shah"};

// The demo meeting as the stand-in plays it: its utterances, a later one with the same id replacing the
// earlier.
std::vector<cv::bench::TranscriptRow> demo_transcript() {
  const auto scenario = standin::demo_scenario();
  std::vector<cv::bench::TranscriptRow> rows;
  for (const auto& entry : scenario.entries) {
    if (entry.kind != standin::ScenarioEntry::Kind::event || entry.event_name != "utterance") continue;
    const auto event = nlohmann::json::parse(entry.text);
    cv::bench::TranscriptRow row{event.at("id").get<std::string>(),     event.at("source").get<std::string>(),
                                 event.at("speaker").get<std::string>(), event.at("text").get<std::string>(),
                                 event.at("start_ms").get<std::int64_t>(), event.at("end_ms").get<std::int64_t>()};
    bool replaced = false;
    for (auto& earlier : rows) {
      if (earlier.stable_id == row.stable_id) {
        earlier = row;
        replaced = true;
      }
    }
    if (!replaced) rows.push_back(std::move(row));
  }
  return rows;
}

// The first reply of the book whose consumer, system prefix and texts match; its text as the stand-in
// would write it.
std::string book_text_for(const standin::LlmBook& book, std::string_view system_prefix) {
  for (const auto& reply : book.replies) {
    if (reply.system_prefix && reply.system_prefix->starts_with(system_prefix) && reply.text) return *reply.text;
  }
  return {};
}

// Generated recordings on other subjects, one fewer than `recordings`: the demo meeting is the last.
cv::bench::HistoryShape history_of(int recordings) {
  auto seed = std::make_shared<cv::bench::Sequence>(7);
  return {
      .recordings = recordings - 1,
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

// The demo meeting with the title and summary the book gave it.
cv::bench::GivenRecording demo_meeting(const standin::LlmBook& book) {
  return {
      .row = {.title = book_text_for(book, "You name a meeting recording."),
              .summary = book_text_for(book, "Summarize a meeting transcript."),
              .calendar_participants = std::nullopt},
      .started_at = kDemoStarted,
      .ended_at = kDemoStarted + 25,
      .transcript = demo_transcript(),
  };
}

// Answers as the stand-in answers from its reply book (the same matching, the same filled-in text), at
// once, and keeps count: calls, requests without a reply, and the time spent inside.
class BookModel final : public cv::discover::ModelClient {
 public:
  explicit BookModel(const standin::LlmBook& book) : book_(book) {}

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
    cv::discover::ModelOutcome outcome = cv::discover::ModelOutcome::failed("The reply book has no reply.");
    const standin::LlmReply* chosen =
        standin::choose_reply(book_, uses_, cv::language_model::kConsumerDiscover, request.system, request.user);
    if (!chosen) {
      unanswered.push_back(fmt::format("{} | {}", tag, request.system.substr(0, 60)));
    } else {
      if (chosen->error) outcome = cv::discover::ModelOutcome::failed(*chosen->error);
      else outcome = cv::discover::ModelOutcome::reply(standin::fill_reply_text(chosen->text.value_or(""), request.user));
    }
    inside += Clock::now() - start;
    return outcome;
  }
  void cancel(const std::string&) override {}

  std::mutex mutex_;
  std::uint64_t calls = 0;
  std::vector<std::string> unanswered;
  Clock::duration inside{};

 private:
  const standin::LlmBook& book_;
  standin::ReplyUses uses_;
};

// One run of the demo question: across every recording, or within the demo meeting (its own chat, which
// reads the recording whole).
void ask(cv::store::StoreHandle& store, const standin::LlmBook& book, int recordings,
         std::optional<std::int64_t> within) {
  auto model = std::make_shared<BookModel>(book);
  cv::discover::RunContext ctx;
  ctx.run_id = cv::bench::insert_research_run(store, kDemoStarted + 100, kDemoQuestion, within ? "selected" : "all",
                                              within ? fmt::format("[{}]", *within) : "[]");
  ctx.store = &store;
  ctx.question = kDemoQuestion;
  ctx.now = kDemoStarted + 100;
  if (within) ctx.scope = cv::discover::RecordingScope{cv::discover::RecordingScope::Kind::selected, {*within}};
  ctx.model_client = cv::discover::make_request_gate(model, ctx.cancel_flag);

  const cv::bench::TimedRun timed = cv::bench::run_timed(ctx, *model);
  const auto& view = timed.view;
  const double host_s = timed.host_seconds;

  std::size_t supported = 0, unsupported = 0;
  std::string answer;
  if (view) {
    for (const auto& sentence : view->sentences) {
      ++(sentence.supported ? supported : unsupported);
      answer += (answer.empty() ? "" : " / ") + sentence.text;
    }
  }
  fmt::print("{} recordings, {}: ended {} | host {:.3f} s (goal <= {:.1f} s) | model calls {} | unanswered {} | "
             "lines supported {} unsupported {} | citations {}\n",
             recordings, within ? "within the demo meeting" : "across all", view ? std::string(cv::discover::to_text(view->state)) : view.error(),
             host_s, kGoalSeconds, model->calls, model->unanswered.size(), supported, unsupported,
             view ? view->citations.size() : 0);
  fmt::print("    answer \"{}\"{}\n", answer.substr(0, 120),
             view && view->detail ? fmt::format(" | detail \"{}\"", *view->detail) : std::string());
  for (const auto& request : model->unanswered) fmt::print("    no reply for {}\n", request);
  fmt::print("    host time by state: {}\n", timed.states_line());
}

void run(int recordings, const standin::LlmBook& book) {
  cv::bench::IndexedHistory history(history_of(recordings), {demo_meeting(book)});
  fmt::print("indexed {} recordings (the demo meeting among them) in {:.1f} s\n", recordings,
             history.indexing_seconds());
  const std::int64_t demo = history.given_ids().front();
  for (int round = 0; round < kRoundsAcrossAll; ++round) ask(history.store(), book, recordings, std::nullopt);
  ask(history.store(), book, recordings, demo);
}

}  // namespace

int main(int argc, char** argv) {
  const auto book = must(standin::load_reply_book(CORVALUNE_DEMO_BOOK));
  if (!book.llm) {
    fmt::print(stderr, "{} has no model replies\n", CORVALUNE_DEMO_BOOK);
    return 1;
  }
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes)) run(size, *book.llm);
  return 0;
}
