// A recording deleted after Discover answered from it: the demo question is asked over the demo meeting
// through the research pipeline, a memory claim and a briefing are kept from the meeting, and the
// recording is deleted with the page's own command. Nothing written from its words stays anywhere in the
// database, and the stored run shows its line as no longer backed.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/call_probe.h"
#include "discover/demo_meeting_fixture.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "discover/run/run_view.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "recordings/commands.h"
#include "recordings/component.h"
#include "store/recording_edits.h"
#include "store/sqlite.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/module_view.h"
#include "support/store_fixture.h"

namespace corvalune::discover {
namespace {

using demo_fixture::BookModel;
using demo_fixture::DemoMeeting;
using lib::testing::resolved;

// Words of the demo meeting, and the answer line Discover wrote from them.
const std::vector<std::string> kRecordingWords = {"Scripted demo line", "take the screenshots by Friday",
                                                  "screenshots, by Friday"};

class DeletedRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.shell.set(&shell_);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(recordings::install_recording_commands(
        *dispatcher, corvalune::testing::view_of<recordings::kModule>(app_)));
    app_.dispatcher = dispatcher;
    // The meeting's store, owned by the meeting.
    app_.store.set(std::shared_ptr<store::StoreHandle>(&meeting_.store(), [](store::StoreHandle*) {}));
  }
  void TearDown() override { runtime_->shutdown(); }

  Result<RunView> ask(std::string_view question) {
    {
      auto db = meeting_.store().connection();
      EXPECT_TRUE(db);
      auto insert = (*db)->prepare(
          "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
          "VALUES(1765900100, ?1, 'all', '[]', 'planning')");
      EXPECT_TRUE(insert && insert->bind_all(question) && insert->execute());
      run_.run_id = (*db)->last_insert_rowid();
    }
    run_.store = &meeting_.store();
    run_.question = std::string(question);
    run_.now = 1765900100;
    run_.model_client = make_request_gate(model_, run_.cancel_flag);
    RunMemory memory;
    const ResearchStages stages = research_stages();
    return run_to_completion(run_, memory, [&] { return stages.pipeline(run_, memory, {}); }, {});
  }

  void exec(const std::string& sql) { testing::execute_sql(meeting_.store(), sql); }
  std::int64_t int_of(const std::string& sql) { return testing::query_int(meeting_.store(), sql); }

  // Every text cell of every table that holds one of `words`, as "table.column".
  std::vector<std::string> cells_holding(const std::vector<std::string>& words) {
    auto db = meeting_.store().connection();
    EXPECT_TRUE(db);
    std::vector<std::string> tables = testing::query_texts(
        **db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'");
    std::vector<std::string> found;
    for (const auto& table : tables) {
      for (const auto& column : testing::query_texts(**db, fmt::format("SELECT name FROM pragma_table_info('{}')", table))) {
        for (const auto& word : words) {
          auto count = (*db)->prepare(fmt::format(R"(SELECT COUNT(*) FROM "{}" WHERE instr(CAST("{}" AS TEXT), ?1) > 0)",
                                                  table, column));
          EXPECT_TRUE(count && count->bind(1, word) && count->step());
          if (count && count->column_int64(0) > 0) found.push_back(table + "." + column + " holds \"" + word + "\"");
        }
      }
    }
    return found;
  }

  DemoMeeting meeting_;
  std::shared_ptr<BookModel> model_ = std::make_shared<BookModel>(demo_fixture::demo_book());
  RunContext run_;
  testing::FakeShell shell_;
  lib::Services app_;
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

TEST_F(DeletedRecording, LeavesNoneOfItsWordsAndItsAnswerLineNoLongerBacked) {
  const std::int64_t recording = meeting_.recording();
  // Memory learned from the meeting, and a briefing for the next meeting that drew on it; a briefing of
  // other meetings stays.
  exec(fmt::format(
      "INSERT INTO memory_claims(fingerprint, learned_revision, payload, subject, property, value, status, "
      "timeframe, source_text) VALUES('f', 1, '{{}}', 'Me', 'task', 'take the screenshots by Friday', 'open', "
      "'Friday', 'Scripted demo line 5: I will take the screenshots by Friday.');"
      "INSERT INTO memory_sources(claim_id, position, session_id, utterance_id) "
      "SELECT last_insert_rowid(), 0, {0}, id FROM utterances WHERE stable_id = 'demo-microphone-5';"
      "INSERT INTO meeting_briefings(event_key, fingerprint, result) VALUES('next', 'x', json_object("
      "'previous', json_object('session_ids', json_array({0})), 'points', json_array(json_object('sources', "
      "json_array(json_object('session_id', {0}, 'text', 'Scripted demo line 5: I will take the screenshots "
      "by Friday.'))))));"
      "INSERT INTO meeting_briefings(event_key, fingerprint, result) VALUES('other', 'y', json_object("
      "'previous', json_object('session_ids', json_array({1})), 'points', json_array()));",
      recording, recording + 1));

  auto asked = ask("Who takes the screenshots, and by when?");
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_EQ(asked->state, RunState::answered);
  ASSERT_FALSE(asked->citations.empty());
  ASSERT_FALSE(cells_holding(kRecordingWords).empty());
  // The answer's line as a rewrite shown unverified keeps the line it rewrites and the words its reason
  // quotes: both are the recording's words too.
  exec("UPDATE research_answer_sentences SET supported = 0, reason = 'Another day: \u201CFriday\u201D.', "
       "reason_sentence = json_object('key', 'Another day: {0}.', 'args', json_array('\u201CFriday\u201D')), "
       "rewrites = 'Me takes the screenshots, by Friday.'");

  EXPECT_EQ(lib::testing::one_answer(handler_, "delete_session", "main",
                                     nlohmann::json{{"sessionId", recording}}.dump()),
            resolved("null"));

  EXPECT_EQ(cells_holding(kRecordingWords), std::vector<std::string>{});
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM meeting_briefings"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM meeting_briefings WHERE event_key = 'other'"), 1);

  // The page reads the run as before: the line keeps its place, backed by nothing and saying so.
  auto db = meeting_.store().connection();
  ASSERT_TRUE(db);
  auto view = read_run_view(**db, run_.run_id);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->state, RunState::answered);
  EXPECT_TRUE(view->citations.empty());
  ASSERT_FALSE(view->sentences.empty());
  bool no_longer_backed = false;
  for (const auto& sentence : view->sentences) {
    if (sentence.text != store::recording_edits_text::kLineOfDeletedRecording) continue;
    no_longer_backed = true;
    EXPECT_FALSE(sentence.supported);
    EXPECT_TRUE(sentence.evidence.empty());
  }
  EXPECT_TRUE(no_longer_backed);
}

// The same deletion seen in the database file's bytes: neither the rows' old places, nor the full-text
// index's segments, nor what Discover wrote from the meeting keeps any of its words, in the file or in
// its log once that is copied in.
TEST_F(DeletedRecording, LeavesNoneOfItsWordsInTheDatabaseFile) {
  // Words only the meeting holds (the question, the user's own, names the screenshots too), and the
  // search terms the model built from them.
  const std::vector<std::string> words = {"checklist", "installer is signed", "scripted demo line",
                                          "screenshots by friday"};
  auto file_bytes = [&] {
    testing::execute_sql(meeting_.store(), "PRAGMA wal_checkpoint(TRUNCATE)");
    std::string bytes;
    for (const char* name : {"corvalune.db", "corvalune.db-wal"}) {
      const auto path = meeting_.data_dir() / name;
      if (std::filesystem::exists(path)) bytes += testing::read_file(path);
    }
    std::transform(bytes.begin(), bytes.end(), bytes.begin(), [](unsigned char c) { return std::tolower(c); });
    return bytes;
  };
  auto held = [&](const std::string& bytes) {
    std::vector<std::string> found;
    for (const auto& word : words) {
      if (bytes.find(word) != std::string::npos) found.push_back(word);
    }
    return found;
  };

  auto asked = ask("Who takes the screenshots, and by when?");
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_EQ(asked->state, RunState::answered);
  ASSERT_EQ(held(file_bytes()), words);

  EXPECT_EQ(lib::testing::one_answer(handler_, "delete_session", "main",
                                     nlohmann::json{{"sessionId", meeting_.recording()}}.dump()),
            resolved("null"));
  // The full-text index's words go once the store's eraser has merged it, after the command answered.
  meeting_.store().wait_for_erased_words();
  EXPECT_EQ(held(file_bytes()), std::vector<std::string>{});
  // The run itself stays, with the user's question.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM research_runs WHERE question LIKE 'Who takes the screenshots%'"), 1);
}

}  // namespace
}  // namespace corvalune::discover
