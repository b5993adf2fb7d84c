/*
 * Builds the store, the bridge and the summaries service in that order, each published through its
 * slot or reference before the service that needs it exists, and takes them down from the service
 * backwards. Data goes in as SQL through the shared store handle and is read back by the query
 * helpers, while prompts go through the bridge to model_, which records them. A test scripts its
 * replies first, then acts, then inspects rows, recorded requests or emitted shell events.
 * listening_ can be flipped while the service is live, which is why it is atomic.
 */
#pragma once
// A real store in a temporary folder, the language model bridge answered by the scripted model, and the
// summaries service over them (search reported ready, the capture service idle unless a test says so).
// Recordings are seeded straight into the store; prompts the model saw can be compared with golden files.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "language_model/bridge.h"
#include "store/store_handle.h"
#include "summary/runs.h"
#include "support/fake_shell.h"
#include "support/golden.h"
#include "support/scripted_model.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

// GoogleTest constructs a new instance for each test, so the folder, the rows and the recorded
// requests are not shared between two tests.
class SummaryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture and the slot share this one handle, so rows seeded by a test are the rows the
    // service reads.
    store_ = std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
    ASSERT_TRUE(store_ && store_->is_open());
    ASSERT_TRUE(store_slot_.set(store_));
    bridge_ = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
    ASSERT_TRUE(bridge_slot_.set(bridge_));
    model_ = std::make_unique<ScriptedModel>(bridge_);
    bridge_->store_status(ready_status());
    shell_ref_.set(&shell_);
    // The first callback reads listening_ at the time it is called, so a test can change the
    // answer after SetUp; the second is constant.
    summaries_ = std::make_unique<summary::Summaries>(summary::Services{
        shell_ref_, store_slot_, bridge_slot_, [this] { return listening_.load(); }, [] { return true; }});
  }

  void TearDown() override {
    if (summaries_) summaries_->stop();
    summaries_.reset();
    // The scripted model is linked to the bridge, so it goes while the bridge is still there, and
    // after the service that sends requests through it.
    model_.reset();
    bridge_->stop();
  }

  // A finished recording of `words` words in turns of ten, alternating between two named speakers.
  std::int64_t add_recording(std::size_t words, std::optional<std::string> title = std::nullopt,
                             std::optional<std::string> calendar_title = std::nullopt, bool ended = true,
                             const std::string& word = "budget",
                             std::pair<std::string, std::string> speakers = {"Ann", "Bo"}) {
    auto db = store_->connection();
    EXPECT_TRUE(db);
    auto insert = (*db)->prepare(
        "INSERT INTO sessions(started_at, ended_at, title, calendar_title) VALUES(1700000000, ?1, ?2, ?3)");
    EXPECT_TRUE(insert);
    // With ended false the column is bound as NULL, which is how the row of an unfinished
    // recording looks.
    EXPECT_TRUE(insert->bind_all(ended ? std::optional<std::int64_t>(1700000600) : std::optional<std::int64_t>(),
                                 title, calendar_title));
    EXPECT_TRUE(insert->execute());
    // SQLite keeps this value per connection, so it is read through the same db and before the
    // utterance inserts below can replace it.
    const std::int64_t id = (*db)->last_insert_rowid();
    std::size_t written = 0;
    // The inner loop advances written, so 25 words give turns of 10, 10 and 5, and 0 words give a
    // session without utterances.
    for (int turn = 0; written < words; ++turn) {
      std::string text;
      for (int w = 0; w < 10 && written < words; ++w, ++written) text += (w ? " " : "") + word;
      auto row = (*db)->prepare(
          "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
          "VALUES(?1, ?2, ?3, 'system', ?4, ?5, 0, ?6, ?7)");
      EXPECT_TRUE(row);
      // Turn 2, for example, is stored as u2, runs from 10000 to 14000 and belongs to
      // speakers.first; odd turns belong to speakers.second.
      EXPECT_TRUE(row->bind_all(id, turn, "u" + std::to_string(turn), std::int64_t{turn} * 5000,
                                std::int64_t{turn} * 5000 + 4000, turn % 2 ? speakers.second : speakers.first, text));
      EXPECT_TRUE(row->execute());
    }
    return id;
  }

  // The built-in model answering.
  static language_model::LanguageModelStatus ready_status() {
    auto ready = language_model::LanguageModelStatus::built_in("ready");
    ready.available = true;
    return ready;
  }

  std::int64_t int_of(const std::string& sql) { return query_int(*store_, sql); }
  std::optional<std::string> text_of(const std::string& sql) { return query_text(*store_, sql); }
  void run_sql(const std::string& sql) { execute_sql(*store_, sql); }

  // The requests the model saw, from `first` on, written out for a golden file (ids without their
  // process-wide number).
  std::string transcript_of_requests(std::size_t first = 0) const {
    std::ostringstream out;
    const auto requests = model_->requests();
    for (std::size_t i = first; i < requests.size(); ++i) {
      const auto& r = requests[i];
      // Cutting at the last hyphen keeps hyphens inside the stage: summary-fill-12 becomes
      // summary-fill. The number depends on what ran earlier in the process, so leaving it in
      // would make the golden text unstable.
      const std::string stage = r.id.substr(0, r.id.rfind('-'));
      out << "=== " << stage << " consumer=" << r.consumer << " priority=" << r.priority
          << " max_tokens=" << r.max_tokens << " temperature=" << r.temperature.dump()
          << " schema=" << (r.output_schema.is_null() ? "none" : r.output_schema.dump()) << "\n--- system\n"
          << r.system << "\n--- user\n"
          << r.user << "\n";
    }
    return out.str();
  }

  // Compares `actual` with the golden file `name`; with CORVALUNE_REBASELINE=1 rewrites the file instead
  // (tests/summary/rebaseline_prompts.sh).
  static void expect_golden(const std::string& name, const std::string& actual) {
    const std::filesystem::path path = std::filesystem::path(CORVALUNE_SUMMARY_GOLDEN_DIR) / name;
    if (rebaselining()) {
      // Binary mode keeps the line endings as they are in memory, so a rewritten file compares
      // equal byte for byte.
      std::ofstream(path, std::ios::binary) << actual;
      return;
    }
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path
                                               << "; run tests/summary/rebaseline_prompts.sh";
    EXPECT_EQ(actual, read_file(path)) << "golden file " << name << " differs; rebaseline on purpose only";
  }

  // The payload must equal the id as text, so an event for 12 is not counted for 1, and events
  // sent to another label are left out.
  std::size_t emitted_count(const std::string& event, std::int64_t id) const {
    std::size_t count = 0;
    for (const auto& e : shell_.emitted())
      if (e.event == event && e.payload == std::to_string(id) && e.label == "main") ++count;
    return count;
  }

  // Members are destroyed in reverse order, so the folder outlives the store opened in it, and
  // listening_ outlives the service whose callback reads it.
  TempDir temp_;
  FakeShell shell_;
  shell::ShellRef shell_ref_;
  std::shared_ptr<store::StoreHandle> store_;
  base::Slot<store::StoreHandle> store_slot_;
  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
  base::Slot<language_model::LanguageModelBridge> bridge_slot_;
  std::unique_ptr<ScriptedModel> model_;
  std::atomic<bool> listening_{false};
  std::unique_ptr<summary::Summaries> summaries_;
};

}  // namespace corvalune::testing
