#pragma once
// The tour book's model and the meetings it talks about, for the Discover benches that run the whole
// research path with a model that answers: the capture stand-in's built-in demo meeting, the scripted
// meetings of the shipped demo history file, generated recordings on other subjects beside them, and a
// model that answers each request as the stand-in answers it from its reply book (the same matching, the
// same filled-in text), at once; run_book_question asks one question with it. CORVALUNE_BENCH_UNANSWERED
// names a file to which each request without a reply is appended whole (stage, system and user text), for
// the book's author; CORVALUNE_BENCH_TRACE one to which every request is appended with the reply it got.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "capture_service/reply_book.h"
#include "capture_service/reply_text.h"
#include "capture_service/scenario.h"
#include "discover/model/model_client.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "language_model/outcome.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"
#include "timed_run.h"

namespace corvalune::bench {

namespace standin = corvalune::capture_standin;

// When the demo meeting starts in the benches' histories.
inline constexpr std::int64_t kDemoStarted = 1'795'000'000;

// The demo meeting as the stand-in plays it: its utterances, a later one with the same id replacing the
// earlier.
inline std::vector<TranscriptRow> demo_transcript() {
  const auto scenario = standin::demo_scenario();
  std::vector<TranscriptRow> rows;
  for (const auto& entry : scenario.entries) {
    if (entry.kind != standin::ScenarioEntry::Kind::event || entry.event_name != "utterance") continue;
    const auto event = nlohmann::json::parse(entry.text);
    TranscriptRow row{event.at("id").get<std::string>(),        event.at("source").get<std::string>(),
                      event.at("speaker").get<std::string>(),   event.at("text").get<std::string>(),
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

// The subjects and speakers of the generated recordings beside the demo meetings.
inline constexpr const char* kOtherTopics[] = {"budget",  "release",  "customer", "roadmap",   "hiring",
                                               "pricing", "security", "invoice",  "migration", "onboarding"};
inline constexpr const char* kOtherSpeakers[] = {"Ana Lima", "Bo Chen", "Priya Shah"};

// `recordings` generated recordings of `rows` rows each on other subjects than the demo meetings': titled by
// a topic, with a summary; decisions, owners and weeks in what is said.
inline HistoryShape other_subjects(int recordings, int rows = HistoryShape{}.utterances_per_recording) {
  auto seed = std::make_shared<Sequence>(7);
  return {
      .recordings = recordings,
      .utterances_per_recording = rows,
      .recording =
          [seed](int r) {
            const char* topic = seed->pick(kOtherTopics);
            return RecordingRow{.title = fmt::format("{} review {}", topic, r),
                                .summary = fmt::format("- The {} plan for quarter {}", topic, r % 4),
                                .calendar_participants = std::nullopt};
          },
      .utterance =
          [seed](int r, int i) {
            const char* first = seed->pick(kOtherTopics);
            const char* second = seed->pick(kOtherTopics);
            return SpokenRow{kOtherSpeakers[static_cast<std::size_t>(i) % std::size(kOtherSpeakers)],
                             fmt::format("In meeting {} line {} we decided the {} plan and the {} owner by week {}.", r,
                                         i, first, second, seed->next() % 52)};
          },
  };
}

// The first reply of the book whose consumer, system prefix and texts match; its text as the stand-in
// would write it.
inline std::string book_text_for(const standin::LlmBook& book, std::string_view system_prefix) {
  for (const auto& reply : book.replies) {
    if (reply.system_prefix && reply.system_prefix->starts_with(system_prefix) && reply.text)
      return *reply.text;
  }
  return {};
}

// The demo meeting with the title and summary the book gave it.
inline GivenRecording demo_meeting(const standin::LlmBook& book) {
  return {
      .row = {.title = book_text_for(book, "You name a meeting recording."),
              .summary = book_text_for(book, "Summarize a meeting transcript."),
              .calendar_participants = std::nullopt},
      .started_at = kDemoStarted,
      .ended_at = kDemoStarted + 25,
      .transcript = demo_transcript(),
  };
}

// The recordings of the shipped demo history file, as the import would write them.
inline std::vector<GivenRecording> history_file_meetings(const std::string& path) {
  auto db = must(corvalune::store::Connection::open(path, {.read_only = true, .create = false}));
  std::vector<GivenRecording> meetings;
  std::vector<std::int64_t> ids;
  auto sessions =
      must(db.prepare("SELECT id, started_at, ended_at, title, summary FROM sessions ORDER BY started_at"));
  while (must(sessions.step())) {
    ids.push_back(sessions.column_int64(0));
    meetings.push_back({.row = {.title = sessions.column_text(3),
                                .summary = sessions.column_optional_text(4),
                                .calendar_participants = std::nullopt},
                        .started_at = sessions.column_int64(1),
                        .ended_at = sessions.column_int64(2),
                        .transcript = {}});
  }
  auto rows =
      must(db.prepare("SELECT stable_id, source, speaker, text, start_ms, end_ms FROM utterances WHERE "
                      "session_id = ?1 ORDER BY idx"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    rows.reset();
    must(rows.bind(1, ids[i]));
    while (must(rows.step()))
      meetings[i].transcript.push_back({rows.column_text(0), rows.column_text(1), rows.column_text(2),
                                        rows.column_text(3), rows.column_int64(4), rows.column_int64(5)});
  }
  return meetings;
}

// Answers as the stand-in answers from its reply book (the same matching, the same filled-in text), at
// once, and keeps count: calls, requests without a reply, and the time spent inside.
class BookModel final : public corvalune::discover::StageClient {
 public:
  explicit BookModel(const standin::LlmBook& book) : book_(book) {}

  corvalune::discover::StageOutcome complete_with_start_check(
      const std::string& tag, corvalune::discover::StagePrompt request,
      const corvalune::discover::TextCallback&, const corvalune::discover::StartCheck& check) override {
    const auto start = Clock::now();
    if (check) {
      if (auto refused = check()) return *refused;
    }
    std::lock_guard lock(mutex_);
    ++calls;
    corvalune::discover::StageOutcome outcome =
        corvalune::discover::StageOutcome::failed("The reply book has no reply.");
    const standin::LlmReply* chosen = standin::choose_reply(
        book_, uses_, corvalune::language_model::kConsumerDiscover, request.system, request.user);
    if (!chosen) {
      unanswered.push_back(fmt::format("{} | {}", tag, request.system.substr(0, 60)));
      if (const char* file = std::getenv("CORVALUNE_BENCH_UNANSWERED")) {
        std::ofstream out(file, std::ios::app);
        out << nlohmann::json{{"stage", tag}, {"system", request.system}, {"user", request.user}}.dump()
            << "\n";
      }
    } else {
      if (chosen->error)
        outcome = corvalune::discover::StageOutcome::failed(*chosen->error);
      else {
        auto filled = standin::fill_reply_text(chosen->text.value_or(""), request.user);
        // A placeholder that names nothing in the request is no reply, as the stand-in treats it.
        if (filled.unmatched)
          unanswered.push_back(fmt::format("{} | placeholder {} names nothing", tag, *filled.unmatched));
        else
          outcome = corvalune::discover::StageOutcome::reply(std::move(filled.text));
      }
    }
    if (const char* file = std::getenv("CORVALUNE_BENCH_TRACE")) {
      std::ofstream out(file, std::ios::app);
      out << nlohmann::json{{"stage", tag},
                            {"system", request.system.substr(0, 80)},
                            {"user", request.user},
                            {"reply", chosen ? outcome.text : std::string("(no reply)")}}
                 .dump()
          << "\n";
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

// A question run through the whole research pipeline with BookModel answering, timed for the host, and
// what its answer says: how many of its lines are supported and not, and the lines joined by " / ".
struct BookAnswer {
  std::shared_ptr<BookModel> model;  // its calls and the requests it had no reply for
  TimedRun timed;
  std::string ended = {};  // the run's end state, or its failure
  std::size_t supported = 0;
  std::size_t unsupported = 0;
  std::string answer = {};
};

// Asks `question` across every recording of `store`, or within the recording `within` (as its own chat
// asks, reading the recording whole), at the moment the benches' runs are made.
inline BookAnswer run_book_question(store::StoreHandle& store, const standin::LlmBook& book, const std::string& question,
                                    std::optional<std::int64_t> within = std::nullopt) {
  auto model = std::make_shared<BookModel>(book);
  discover::RunContext ctx;
  ctx.run_id = insert_research_run(store, kDemoStarted + 100, question, within ? "selected" : "all",
                                   within ? fmt::format("[{}]", *within) : "[]");
  ctx.store = &store;
  ctx.question = question;
  ctx.now = kDemoStarted + 100;
  if (within) ctx.scope = discover::RecordingScope{discover::RecordingScope::Kind::selected, {*within}};
  ctx.model_client = discover::make_request_gate(model, ctx.cancel_flag);
  BookAnswer asked{.model = model, .timed = run_timed(ctx, *model)};
  const auto& view = asked.timed.view;
  asked.ended = view ? std::string(discover::to_text(view->state)) : view.error().text();
  if (view) {
    for (const auto& sentence : view->sentences) {
      ++(sentence.supported ? asked.supported : asked.unsupported);
      asked.answer += (asked.answer.empty() ? "" : " / ") + sentence.text;
    }
  }
  return asked;
}

}  // namespace corvalune::bench
