// Discover questions over a history of 500, 1,000 and 20,000 recordings (or the sizes given as arguments),
// each of five-minute meetings (40 rows) and of one-hour meetings (400 rows) up to kMostLongMeetings
// recordings (20,000 one-hour meetings are eight million rows to index), with the capture stand-in's demo
// meeting and the demo history file's meetings among them, through the whole research pipeline inside
// run_to_completion. The model answers at once from the tour book, as the stand-in answers from it
// (book_model.h): the controller's turns, the answer with its cited lines and every check of those lines
// run, so what is timed is the host's own work on a run that answers: retrieval, the prompts of each model
// turn and the reading of its reply, and the line checks.
// Printed per question: how the run ended, host time of the run (model time subtracted) by wall clock and
// by the process's CPU time, model calls, requests the book had no reply for, the answer's supported and
// unsupported lines and citations, and host time per pipeline state. Goal: host time <= 2 s per question.
// There is no bare reference to set it beside: the goal is the time itself.
//
// The history is indexed by the search-core stand-in; embeddings are answered in process.

#include <vector>

#include <fmt/format.h>

#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"
#include "book_model.h"
#include "timed_run.h"

namespace {

namespace cv = corvalune;
using cv::bench::must;

constexpr int kDefaultSizes[] = {500, 1000, 20000};
// Rows per recording: a five-minute meeting and a one-hour one.
constexpr int kRowsPerRecording[] = {40, 400};
constexpr int kMostLongMeetings = 2000;
constexpr double kGoalSeconds = 2.0;

// Questions the tour book answers about the demo meetings, across every recording: facts of one meeting,
// a list over several, and a value that changed.
constexpr const char* kQuestions[] = {"Who takes the screenshots, and by when?",
                                      "Which decisions were taken about the launch?",
                                      "What is the current launch budget?"};

// One question over the history, answered from the book; how it ended, with the host's time.
void ask(cv::store::StoreHandle& store, const cv::bench::standin::LlmBook& book, int recordings, int rows,
         const char* question) {
  const cv::bench::BookAnswer asked = cv::bench::run_book_question(store, book, question);
  const cv::bench::TimedRun& timed = asked.timed;
  fmt::print(
      "{} recordings of {} rows: \"{}\" ended {} | host {:.3f} s wall, {:.3f} s CPU (goal <= {:.1f} s) {} | model "
      "calls {} | without a reply {} | lines supported {} unsupported {} | citations {}\n",
      recordings, rows, question, asked.ended, timed.host_seconds, timed.host_cpu_seconds, kGoalSeconds,
      timed.host_seconds <= kGoalSeconds ? "ok" : "MISSED", asked.model->calls, asked.model->unanswered.size(),
      asked.supported, asked.unsupported, timed.view ? timed.view->citations.size() : 0);
  fmt::print("    answer \"{}\"\n", asked.answer.substr(0, 160));
  for (const auto& request : asked.model->unanswered) fmt::print("    no reply for {}\n", request);
  fmt::print("    host time by state: {}\n", timed.states_line());
}

void run(int recordings, int rows, const cv::bench::standin::LlmBook& book) {
  std::vector<cv::bench::GivenRecording> given = cv::bench::history_file_meetings(CORVALUNE_DEMO_HISTORY);
  given.push_back(cv::bench::demo_meeting(book));
  cv::bench::IndexedHistory history(cv::bench::other_subjects(recordings - static_cast<int>(given.size()), rows), given);
  fmt::print("indexed {} recordings of {} rows (the demo meeting and the demo history's meetings among them) in "
             "{:.1f} s\n",
             recordings, rows, history.indexing_seconds());
  for (const char* question : kQuestions) ask(history.store(), book, recordings, rows, question);
}

}  // namespace

int main(int argc, char** argv) {
  const auto book = must(corvalune::bench::standin::load_reply_book(CORVALUNE_TOUR_BOOK));
  if (!book.llm) {
    fmt::print(stderr, "{} has no model replies\n", CORVALUNE_TOUR_BOOK);
    return 1;
  }
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes))
    for (const int rows : kRowsPerRecording)
      if (rows == kRowsPerRecording[0] || size <= kMostLongMeetings) run(size, rows, *book.llm);
  return 0;
}
