// The Discover routes of the tour book, each with its question, asked over a history of 500 recordings
// (or the sizes given as arguments) that holds the capture stand-in's built-in demo meeting and the two
// scripted launch meetings of the shipped demo history file, answered from the tour book (with the books it
// includes) through the stand-in's own reply matching. The book answers every stage each question asks,
// the checks included, so the whole research path of each route runs and every check does its work; the
// model answers at once, so what is timed is the host's own work.
//
// Printed per question: the route, how the run ended, host time of the run (model time subtracted) as wall
// time and as processor time beside the goal (<= 2 s of host time per question), model calls, requests the
// book had no reply for (each named by its stage), the answer's supported and unsupported lines, and host
// time per pipeline state. A check that stops running or stops passing the honest answer shows as fewer
// calls, an unanswered request or an unsupported line. CORVALUNE_BENCH_UNANSWERED names a file to which each
// request without a reply is appended whole (stage, system and user text), for the book's author;
// CORVALUNE_BENCH_TRACE one to which every request is appended with the reply it got.
//
// The history is indexed by the search-core stand-in; embeddings are answered in process.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "discover/document_reading.h"
#include "discover/documents/chat_documents.h"
#include "discover/documents/selected_context.h"
#include "discover/model/model_client.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "language_model/outcome.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"
#include "book_model.h"
#include "timed_run.h"

namespace {

namespace cv = corvalune;
namespace standin = corvalune::capture_standin;
using cv::bench::BookModel;
using cv::bench::Clock;
using cv::bench::demo_meeting;
using cv::bench::history_file_meetings;
using cv::bench::kDemoStarted;
using cv::bench::must;

constexpr int kDefaultSizes[] = {500};
constexpr double kGoalSeconds = 2.0;
constexpr int kRounds = 2;

// One question per route, as the README's Try it asks them.
struct Route {
  const char* name;
  const char* question;
  bool within_demo = false;  // asked in the demo meeting's own chat
};
constexpr Route kRoutes[] = {
    {"recording facts", "Who takes the screenshots, and by when?"},
    {"recording facts, one meeting", "Who takes the screenshots, and by when?", true},
    {"list", "Which decisions were taken about the launch?"},
    {"current value", "What is the current launch budget?"},
    {"status", "What is the status of the vendor contract?"},
    {"briefing", "Brief me for the next launch budget meeting."},
};

// The document route: a question over the launch plan attached to a chat.
constexpr const char* kDocumentQuestion = "Where is the launch event streamed from, according to the launch plan?";
constexpr const char* kDocumentChat = "bench-routes-chat";

// One run of a route's question: across every recording, or within the demo meeting (its own chat, which
// reads the recording whole).
void ask(cv::store::StoreHandle& store, const standin::LlmBook& book, int recordings, const Route& route,
         std::optional<std::int64_t> within) {
  const cv::bench::BookAnswer asked = cv::bench::run_book_question(store, book, route.question, within);
  const cv::bench::TimedRun& timed = asked.timed;
  const auto& view = timed.view;
  fmt::print("{} recordings, {}: ended {} | host wall {:.3f} s, cpu {:.3f} s (goal <= {:.1f} s) | model calls {} | "
             "without a reply {} | lines supported {} unsupported {} | citations {}\n",
             recordings, route.name, asked.ended, timed.host_seconds, timed.host_cpu_seconds, kGoalSeconds,
             asked.model->calls, asked.model->unanswered.size(), asked.supported, asked.unsupported,
             view ? view->citations.size() : 0);
  fmt::print("    answer \"{}\"{}\n", asked.answer.substr(0, 160),
             view && view->detail ? fmt::format(" | detail \"{}\"", *view->detail) : std::string());
  for (const auto& request : asked.model->unanswered) fmt::print("    no reply for {}\n", request);
  fmt::print("    host time by state: {}\n", timed.states_line());
}

// One run of the document route as the run body makes it: the chat's file in the run's selected context,
// the reading plan, then the document phase (the plan reads the file alone, so no transcript research).
void ask_document(cv::store::StoreHandle& store, const standin::LlmBook& book, int recordings) {
  std::ifstream in(CORVALUNE_DEMO_PLAN);
  const std::string plan((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  must(cv::discover::attach_imported(store, kDocumentChat,
                                     {.name = "launch plan.md", .original = plan, .markdown = plan}));
  auto model = std::make_shared<BookModel>(book);
  const std::int64_t run_id =
      cv::bench::insert_research_run(store, kDemoStarted + 100, kDocumentQuestion, "all", "[]");
  must(cv::discover::write_selected_context(store, run_id, std::string(kDocumentChat), std::nullopt, std::nullopt));
  const std::atomic<bool> cancel{false};
  const cv::discover::AttachedPass pass{
      .store = store, .run_id = run_id, .question = kDocumentQuestion, .model = *model, .cancel_flag = cancel};

  const auto start = Clock::now();
  const double cpu_start = cv::bench::process_cpu_seconds();
  cv::Result<cv::discover::RunView> view = cv::fail(corvalune::uncoded, std::string("not run"));
  if (auto transcripts = cv::discover::open_document_reading(pass))
    view = cv::discover::run_document_phase(pass, *transcripts);
  else
    view = cv::fail(transcripts.error());
  const double model_s = std::chrono::duration<double>(model->inside).count();
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count() - model_s;
  const double cpu_s = cv::bench::process_cpu_seconds() - cpu_start - model_s;
  const std::size_t findings = view && view->selected_context ? view->selected_context->findings.size() : 0;
  fmt::print("{} recordings, document: ended {} | host wall {:.3f} s, cpu {:.3f} s (goal <= {:.1f} s) | "
             "model calls {} | without a reply {} | findings {}\n",
             recordings, view ? std::string(cv::discover::to_text(view->state)) : view.error().text(), wall_s, cpu_s,
             kGoalSeconds, model->calls, model->unanswered.size(), findings);
  for (const auto& request : model->unanswered) fmt::print("    no reply for {}\n", request);
}

void run(int recordings, const standin::LlmBook& book) {
  std::vector<cv::bench::GivenRecording> given = history_file_meetings(CORVALUNE_DEMO_HISTORY);
  const int generated = recordings - 1 - static_cast<int>(given.size());
  given.push_back(demo_meeting(book));
  cv::bench::IndexedHistory history(cv::bench::other_subjects(generated), given);
  fmt::print("indexed {} recordings (the demo meeting and the demo history's meetings among them) in {:.1f} s\n",
             recordings, history.indexing_seconds());
  const std::int64_t demo = history.given_ids().back();
  const char* only = std::getenv("CORVALUNE_BENCH_ROUTE");
  for (const Route& route : kRoutes) {
    if (only && *only && std::string_view(route.name) != only) continue;
    for (int round = 0; round < kRounds; ++round)
      ask(history.store(), book, recordings, route, route.within_demo ? std::optional(demo) : std::nullopt);
  }
  if (!only || !*only || std::string_view(only) == "document") {
    for (int round = 0; round < kRounds; ++round) ask_document(history.store(), book, recordings);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto book = must(standin::load_reply_book(CORVALUNE_TOUR_BOOK));
  if (!book.llm) {
    fmt::print(stderr, "{} has no model replies\n", CORVALUNE_TOUR_BOOK);
    return 1;
  }
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes)) run(size, *book.llm);
  return 0;
}
