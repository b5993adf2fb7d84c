// One recording's summary and title written with the scripted model and stored: what the model was asked
// (golden files), what was stored, a custom template, a model failure that leaves nothing half-written,
// the end-of-recording thread's events, and the backlog working through many recordings past failures.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "language_model/texts.h"
#include "summary/runs.h"
#include "summary/store.h"
#include "summary/template_store.h"
#include "summary/view.h"
#include "summary_fixture.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using Reply = ScriptedModel::Reply;

// The raw answer differs from what gets stored in three ways that the first test pins down: the
// lead-in line is dropped, sections end up separated by a blank line, and each [T1]-style mark
// becomes the start time of the line it cites. Lines here start 5000 apart, so T1, T2 and T3
// become #0, #5000 and #10000.
constexpr std::string_view kFillAnswer =
    "Here is the summary:\n\n## Decisions\n- Ann and Bo moved the launch to May [T1, T2]\n## Actions\n"
    "- Bo sends the revised budget by Friday [T2]\n## Notes\n- Ann keeps the vendor list [T3]";

// Adds nothing to the fixture but a name for the tests. Inside this namespace `Summaries` means
// this class, while the class under test is `summary::Summaries`, reached through `summaries_`.
// Googletest builds a new fixture for each test, so recordings and scripted replies do not carry
// over from one test to the next.
class Summaries : public SummaryFixture {};

TEST_F(Summaries, ARecordingGetsItsSummaryAndTitle) {
  model_->add(Reply{.stage = "summary-fill", .text = std::string(kFillAnswer)});
  // The quotation marks and the full stop are there on purpose: the title is expected in the
  // database without either.
  model_->add(Reply{.stage = "summary-title", .text = "\"Launch and budget.\""});
  const auto id = add_recording(64);

  ASSERT_TRUE(summaries_->summarize_recording(id));

  EXPECT_EQ(text_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", id)),
            "## Decisions\n- Ann and Bo moved the launch to May [#0, #5000]\n\n## Actions\n"
            "- Bo sends the revised budget by Friday [#5000]\n\n## Notes\n- Ann keeps the vendor list [#10000]");
  EXPECT_EQ(text_of(fmt::format("SELECT title FROM sessions WHERE id = {}", id)), "Launch and budget");
  EXPECT_EQ(int_of(fmt::format("SELECT summary_version FROM sessions WHERE id = {}", id)), 4);
  EXPECT_EQ(text_of(fmt::format("SELECT summary_written_template FROM sessions WHERE id = {}", id)), "general");
  EXPECT_EQ(text_of(fmt::format("SELECT summary_template || '/' || summary_template_origin FROM sessions WHERE id = {}", id)),
            "general/default");
  expect_golden("general_summary.txt", transcript_of_requests());
  // The consumer keeps the model loaded for the run and lets it go afterwards.
  const auto commands = model_->commands();
  // This has to stop the test when it fails, because front() and back() below are undefined on an
  // empty list.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands.front().value("command", ""), "llm_retain");
  EXPECT_EQ(commands.front().value("consumer", ""), "summary-closing");
  EXPECT_EQ(commands.back().value("command", ""), "llm_release");
  // Counted before the second run below, so the single event belongs to the run that wrote the
  // summary.
  EXPECT_EQ(emitted_count("corvalune://recording-summary", id), 1u);

  // Summarised at the current version: a second run asks nothing more.
  const auto asked = model_->requests().size();
  ASSERT_TRUE(summaries_->summarize_recording(id));
  EXPECT_EQ(model_->requests().size(), asked);

  // The saved summary as a page reads it.
  auto view = summary_templates::saved_summary_view(*store_, *summaries_, id);
  // Two checks in one: the read itself succeeded, and it returned a view. Both must hold before
  // the view is dereferenced below.
  ASSERT_TRUE(view && *view);
  const auto shown = nlohmann::json::parse(summary_templates::view_json(*view));
  EXPECT_EQ(shown["text"], text_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", id)));
  EXPECT_EQ(shown["template"], "general");
  EXPECT_EQ(shown["stale"], false);
  // The section names come from the template, not from the text: the stored summary has a Notes
  // heading that is not listed here and lacks the Open questions and Discussed headings that are.
  EXPECT_EQ(shown["sections"], nlohmann::json({"Decisions", "Actions", "Open questions", "Discussed"}));
}

// The page may read a summary while it is being written: what it reads is the summary before or after,
// never its new text with the version from before it (which reads as stale, offering a rewrite).
TEST_F(Summaries, ASummaryWrittenWhileThePageReadsItNeverReadsAsStale) {
  const auto id = add_recording(40);
  // The only signal between the two threads. The reading loop below runs until the writer sets it,
  // so the writer must reach that line whatever happens in its rounds.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // Each round puts the recording back to having no summary at version 0 and then saves one, so
    // every round gives the reader another chance to land between the old state and the new one.
    for (int round = 0; round < 300; ++round) {
      run_sql(fmt::format("UPDATE sessions SET summary = NULL, summary_version = 0 WHERE id = {}", id));
      // EXPECT and not ASSERT: a failed ASSERT would return from the lambda before `written` is
      // set, and the reading loop would then spin for ever.
      EXPECT_TRUE(summary::save_summary(*store_, id, "## Decisions\n- Ann approved the budget [T1]", std::nullopt,
                                        "general"));
    }
    written = true;
  });
  int with_text = 0;
  int stale = 0;
  while (!written) {
    auto view = summary_templates::saved_summary_view(*store_, *summaries_, id);
    ASSERT_TRUE(view && *view);
    // A read that falls between the reset and the save finds no text. That is a valid state and
    // says nothing about staleness, so only reads with a text are counted.
    if (!(*view)->text) continue;
    ++with_text;
    if ((*view)->stale) ++stale;
  }
  // The writer uses this function's locals by reference, so it has to finish before they go out of
  // scope; destroying a thread that is still joinable would also end the whole program.
  writer.join();
  EXPECT_EQ(stale, 0) << "of " << with_text << " reads with a summary";
}

TEST_F(Summaries, AnExistingTitleIsKeptAndABlankOneReplaced) {
  // A reply without `.times` can be served more than once: this one answers the fill request of
  // both recordings.
  model_->add(Reply{.stage = "summary-fill", .text = std::string(kFillAnswer)});
  model_->add(Reply{.stage = "summary-title", .text = "Launch review"});
  const auto named = add_recording(64, "Board call");
  // Spaces only, so a check for NULL or an empty string alone would take this for a title the user
  // gave.
  const auto blank = add_recording(64, "   ");
  ASSERT_TRUE(summaries_->summarize_recording(named));
  ASSERT_TRUE(summaries_->summarize_recording(blank));
  EXPECT_EQ(text_of(fmt::format("SELECT title FROM sessions WHERE id = {}", named)), "Board call");
  EXPECT_EQ(text_of(fmt::format("SELECT title FROM sessions WHERE id = {}", blank)), "Launch review");
  std::size_t titles = 0;
  // Adds 1 for each title request and 0 for any other. The expected total of 1 shows that the
  // named recording kept its title because the model was not asked, not because an answer was
  // thrown away.
  for (const auto& r : model_->requests()) titles += r.id.starts_with("summary-title-");
  EXPECT_EQ(titles, 1u);
}

TEST_F(Summaries, ACustomTemplateShapesThePromptAndTheStoredSummary) {
  summary_templates::Template custom;
  custom.id = "custom-1";
  custom.name = "Hiring sync";
  custom.purpose = "Weekly hiring pipeline review";
  custom.sections = {{"Candidates", "Each candidate discussed and where they stand.", 6},
                     {"Offers", "Offers made, accepted or declined.", 6}};
  custom.merge_rule = std::string(summary_templates::kSingleHeadingRule);
  custom.custom = true;
  // summarize_recording takes no template, so the settings row is what selects this one. The
  // definition goes in as a format argument, which keeps its JSON braces from being read as
  // placeholders, but it sits inside a quoted SQL literal: an apostrophe in the template's text
  // would end that literal early.
  run_sql(fmt::format("INSERT INTO summary_templates(id, definition, created_at, updated_at) VALUES('custom-1', '{}', 1, 1);"
                      "INSERT INTO settings(key, value) VALUES('summary.template', 'custom-1');",
                      summary_templates::to_json_text(custom)));
  // A custom template goes through the same fill stage as the general one; only the headings in
  // the answer differ.
  model_->add(Reply{.stage = "summary-fill",
                    .text = "## Candidates\n- Ann moves Lee to the final round [T1]\n## Offers\n- Bo made an offer to Kim [T2]"});
  model_->add(Reply{.stage = "summary-title", .text = "Hiring pipeline"});
  const auto id = add_recording(64);

  ASSERT_TRUE(summaries_->summarize_recording(id));
  EXPECT_EQ(text_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", id)),
            "## Candidates\n- Ann moves Lee to the final round [#0]\n\n## Offers\n- Bo made an offer to Kim [#5000]");
  EXPECT_EQ(text_of(fmt::format("SELECT summary_written_template FROM sessions WHERE id = {}", id)), "custom-1");
  expect_golden("custom_template_summary.txt", transcript_of_requests());
}

TEST_F(Summaries, AModelFailureLeavesTheRecordingUnsummarised) {
  // `words` decides the path a run takes: 64 words are filled in one part, while 6000 are split
  // into parts that are filled first and then merged in the summary-final stage. `error` is the
  // whole expected text: for a model failure, the step that failed followed by the model's own
  // message.
  struct Case {
    std::string name;
    std::size_t words;
    std::vector<Reply> replies;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the only part fails", 64, {Reply{.stage = "summary-fill", .error = "The model crashed."}},
       "fill the summary template: The model crashed."},
      {"a long transcript's merge fails after both parts were written",
       6000,
       {Reply{.stage = "summary-fill", .text = "## Decisions\n- Ann moved the launch [T1]"},
        Reply{.stage = "summary-final", .error = "Out of memory."}},
       "write the summary from its parts: Out of memory."},
      {"two answers in the wrong script", 64,
       {Reply{.stage = "summary-fill", .text = "## Decisions\n- Анна перенесла запуск [T1]"}},
       "The model wrote the summary in the wrong language."},
  };
  for (const auto& c : cases) {
    model_.reset();  // its destructor unlinks the bridge, so it goes before the next one links
    model_ = std::make_unique<ScriptedModel>(bridge_);
    // The model is new for each case, so an earlier case's replies cannot answer here, and
    // requests() further down lists this case's requests alone.
    for (const auto& reply : c.replies) model_->add(reply);
    // Scripted although it must stay unused: if a failed run went on to the title, it would get a
    // good answer, and the checks on the stored title and on the requests would both show it.
    model_->add(Reply{.stage = "summary-title", .text = "Never used"});
    // The wrong-script case needs a transcript in another script than the answer: Chinese words.
    const auto id = c.name.starts_with("two") ? add_recording(64, std::nullopt, std::nullopt, true, "预算")
                                              : add_recording(c.words);
    auto result = summaries_->summarize_recording(id);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    // A NULL column reads as nullopt. Text, title and version are checked together because a
    // failure, even one after both parts were written, must leave all three as they were.
    EXPECT_EQ(text_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", id)), std::nullopt) << c.name;
    EXPECT_EQ(text_of(fmt::format("SELECT title FROM sessions WHERE id = {}", id)), std::nullopt) << c.name;
    EXPECT_EQ(int_of(fmt::format("SELECT summary_version FROM sessions WHERE id = {}", id)), 0) << c.name;
    for (const auto& r : model_->requests()) EXPECT_FALSE(r.id.starts_with("summary-title")) << c.name;
    // Still in the backlog: the sweep selects it again.
    EXPECT_EQ(int_of(fmt::format("SELECT COUNT(*) FROM sessions WHERE id = {} AND summary IS NULL AND ended_at IS NOT NULL", id)), 1);
  }
}

TEST_F(Summaries, TheEndOfRecordingThreadAnnouncesStartAndEnd) {
  // Only the 64-word recording gets as far as this reply; the 20-word one is too short to be
  // summarized.
  model_->add(Reply{.stage = "summary-fill", .error = "Busy."});
  const auto failing = add_recording(64);
  const auto too_short = add_recording(20);
  summaries_->start_recording_summary(failing);
  summaries_->start_recording_summary(too_short);
  // The runs happen on another thread, so events and statuses can be checked only once it is idle.
  ASSERT_TRUE(summaries_->wait_idle(std::chrono::seconds(20)));
  // A failed run is announced when it starts and again when it ends; a short one only when it starts.
  EXPECT_EQ(emitted_count("corvalune://recording-summary", failing), 2u);
  EXPECT_EQ(emitted_count("corvalune://recording-summary", too_short), 1u);
  // The failure stays for the page, so the summary does not read as on its way for ever.
  EXPECT_EQ(summaries_->read_recording_status(failing),
            (summary::SummaryStatus{.error = "fill the summary template: Busy.", .error_lasts = false}));
  // Being too short is not an error: the status is the default one, with nothing for the page to
  // show.
  EXPECT_EQ(summaries_->read_recording_status(too_short), summary::SummaryStatus{});
}

TEST_F(Summaries, WithoutAModelThePageIsToldWhereToChooseOneAndALaterModelWritesIt) {
  using Status = summary::SummaryStatus;
  const std::string no_model(summary::kNoModelText);
  const auto id = add_recording(64);
  const auto waiting = add_recording(70);
  struct Case {
    const char* name;
    language_model::LanguageModelStatus status;
    std::optional<std::string> problem;
  };
  // A provider that is switched off has its own text, different from the one for a missing model.
  // It is switched back on before the table below, whose cases are about the model's status.
  ASSERT_TRUE(bridge_->set_provider(language_model::LocalProvider::off));
  EXPECT_EQ(summaries_->model_problem(), std::string(language_model::kOffText));
  ASSERT_TRUE(bridge_->set_provider(language_model::LocalProvider::built_in));
  // The first two statuses carry words of their own, "No model" and "Stopped", yet both must give
  // the same fixed text. The answering case comes last and leaves the model ready, which is why
  // the status is set again after the loop.
  for (const auto& c : std::vector<Case>{
           {"no model in the capture service", language_model::LanguageModelStatus::built_in("No model"), no_model},
           {"the capture service stopped", language_model::LanguageModelStatus::built_in_stopped("Stopped"), no_model},
           {"answering", ready_status(), std::nullopt},
       }) {
    bridge_->store_status(c.status);
    EXPECT_EQ(summaries_->model_problem(), c.problem) << c.name;
    // The two calls must agree: the model is ready exactly when there is no problem to report.
    EXPECT_EQ(summaries_->model_ready(), !c.problem) << c.name;
  }

  // With no model the run fails; the page reads where to choose one instead of the model's own words.
  bridge_->store_status(language_model::LanguageModelStatus::built_in("No model"));
  // Served once, so the first run uses the failure up and the backlog further down gets the
  // working reply added later.
  model_->add(Reply{.stage = "summary-fill", .error = "No built-in model is available.", .times = 1});
  summaries_->start_recording_summary(id);
  ASSERT_TRUE(summaries_->wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(summaries_->read_recording_status(id), (Status{.error = no_model}));
  // A recording still waiting for its first run reads the same, not as queued.
  auto view = summary_templates::saved_summary_view(*store_, *summaries_, waiting);
  ASSERT_TRUE(view && *view);
  EXPECT_FALSE((*view)->scheduled);
  EXPECT_EQ((*view)->error, no_model);

  // Once a model answers, the backlog writes both and the failure no longer stands.
  bridge_->store_status(ready_status());
  model_->add(Reply{.stage = "summary-fill", .text = "## Decisions\n- Ann approved the budget [T1]"});
  model_->add(Reply{.stage = "summary-title", .text = "Budget"});
  // Both recordings count: the one whose run failed and the one that had no run at all. Neither
  // needs to be started again by hand.
  EXPECT_EQ(summaries_->summarize_backlog().summarized, 2u);
  // The success clears the stored failure; otherwise the page would show an error beside a
  // finished summary.
  EXPECT_EQ(summaries_->read_recording_status(id), Status{});
  view = summary_templates::saved_summary_view(*store_, *summaries_, id);
  ASSERT_TRUE(view && *view);
  EXPECT_TRUE((*view)->text);
  EXPECT_EQ((*view)->title, "Budget");
}

TEST_F(Summaries, TheBacklogWorksPastShortEditedAndFailingRecordings) {
  // Recordings of Zed and Yan fail; the rest are answered.
  model_->add(Reply{.stage = "summary-fill",
                    .user_prefix = "Language: every bullet is written in the transcript's own language; only the four "
                                   "heading lines are English.\n\nSpeakers in this transcript: Zed",
                    .error = "The model crashed."});
  // Answers the fill requests that the reply above does not match. That one applies only where the
  // prompt opens with exactly its text and names Zed first, so a change to the prompt's wording
  // would let the failing recordings through and turn the counts below into 200 and 0.
  model_->add(Reply{.stage = "summary-fill", .text = "## Decisions\n- Ann approved the budget [T1]"});
  model_->add(Reply{.stage = "summary-title", .text = "Budget approval"});
  // The eight lowest ids are too short, then one the user edited, then 200 to summarise of which three fail.
  std::vector<std::int64_t> short_ones;
  for (int i = 0; i < 8; ++i) short_ones.push_back(add_recording(30));
  const auto edited = add_recording(70);
  // The edit lives in its own table and leaves the recording's own summary NULL, so a search for
  // missing summaries alone would still pick this recording up.
  run_sql(fmt::format("INSERT INTO meeting_summary_edits(session_id, text) VALUES({}, 'My own notes')", edited));
  std::vector<std::int64_t> failing;
  for (int i = 0; i < 200; ++i) {
    // Failures at the start, in the middle and at the end: the first two show that the run carries
    // on after a failure, and the last that a failure at the very end is still counted.
    const bool fails = i == 0 || i == 101 || i == 199;
    const auto id = fails ? add_recording(70, std::nullopt, std::nullopt, true, "budget", {"Zed", "Yan"}) : add_recording(70);
    if (fails) failing.push_back(id);
  }
  // The last argument is false here, leaving this recording open, and the backlog must not touch
  // it.
  const auto open = add_recording(70, std::nullopt, std::nullopt, false);

  const auto report = summaries_->summarize_backlog();
  // The table holds 8 + 1 + 200 + 1 = 210 recordings, but the report covers 208: 197 written, 3
  // failed and 8 skipped as too short. The edited one and the open one appear in none of the three
  // counts.
  EXPECT_EQ(report.summarized, 197u);
  EXPECT_EQ(report.failed, 3u);
  EXPECT_EQ(report.skipped, 8u);
  // Checks the report against the database, so a recording counted as summarized but not saved
  // would be noticed.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE summary_version = 4 AND summary LIKE '## Decisions%'"), 197);
  for (auto id : failing)
    EXPECT_EQ(text_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", id)), std::nullopt);
  for (auto id : short_ones)
    EXPECT_EQ(text_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", id)), std::nullopt);
  EXPECT_EQ(text_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", edited)), std::nullopt);
  EXPECT_EQ(text_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", open)), std::nullopt);

  // The next run asks only about the three that failed.
  const auto asked = model_->requests().size();
  const auto again = summaries_->summarize_backlog();
  EXPECT_EQ(again.failed, 3u);
  EXPECT_EQ(again.summarized, 0u);
  // One request for each failing recording: its fill request fails and no title is asked for. The
  // short, edited and finished recordings add none.
  EXPECT_EQ(model_->requests().size(), asked + 3);
}

TEST_F(Summaries, TheBacklogGivesWayToRecordingAndAnUnreadyModel) {
  model_->add(Reply{.stage = "summary-fill", .text = "## Decisions\n- Ann approved the budget [T1]"});
  add_recording(70);
  listening_ = true;
  EXPECT_EQ(summaries_->summarize_backlog().summarized, 0u);
  listening_ = false;
  auto loading = language_model::LanguageModelStatus::built_in("Loading");
  // The flag is what makes this model unready. The run must leave the recording alone, not try it
  // and count a failure.
  loading.loading = true;
  bridge_->store_status(loading);
  EXPECT_EQ(summaries_->summarize_backlog().summarized, 0u);
  // Checked before the model becomes ready, so it covers both calls above: each gave way before
  // asking the model anything.
  EXPECT_TRUE(model_->requests().empty());
  bridge_->store_status(ready_status());
  // The same recording is written now, so giving way twice did not drop it from the backlog.
  EXPECT_EQ(summaries_->summarize_backlog().summarized, 1u);
}

TEST_F(Summaries, AnUnreadableEditSourceReadsAsNoneWithoutHidingTheSummary) {
  const auto id = add_recording(10);
  // A recording without a summary or an edit still has a revision, marked as generated.
  EXPECT_EQ(summary::saved_summary(*store_, id)->revision,
            "generated:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The doubled braces are format escapes, so the stored sources read [{"key": 1} with no closing
  // bracket, which is not valid JSON.
  run_sql(fmt::format("INSERT INTO meeting_summary_edits(session_id, text, sources) VALUES({}, 'Edited secret text', "
                      "'[{{\"key\": 1}}')",
                      id));
  ::testing::internal::CaptureStderr();
  const auto saved = summary::saved_summary(*store_, id);
  // Ends the capture right after the one read, so the log checks below see that call's output and
  // nothing else.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error();
  // The unreadable sources cost only the sources: the edited text is still returned and still
  // marked as edited.
  EXPECT_EQ(saved->text, "Edited secret text");
  EXPECT_TRUE(saved->sources.empty());
  EXPECT_TRUE(saved->edited);
  EXPECT_NE(logged.find("recording " + std::to_string(id)), std::string::npos) << logged;
  // The log may name the recording by its id but must not contain the user's text, hence the
  // telltale word in the edit.
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  // An unknown recording is an error with a text of its own, unlike a known one with no summary,
  // which reads without error.
  EXPECT_EQ(summary::saved_summary(*store_, 99999).error().text(), "This meeting is no longer available.");
}

}  // namespace
}  // namespace corvalune::testing
