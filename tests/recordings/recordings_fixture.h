#pragma once
// An application with the in-memory shell, a real store in a temporary folder and the saved-recording
// commands, reached through the command guard exactly as pages reach it. Recordings are seeded through
// the store's own connection; the wall clock is a manual one, so stored times can be compared exactly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "recordings/commands.h"
#include "recordings/component.h"
#include "store/sql.h"
#include "store/store_handle.h"
#include "support/fake_shell.h"
#include "support/module_view.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

// One utterance to seed.
struct Line {
  Line(std::string stable_id_, std::string text_, std::int64_t start, std::int64_t end,
       std::optional<std::string> speaker_ = std::nullopt, std::string source_ = "system")
      : stable_id(std::move(stable_id_)),
        text(std::move(text_)),
        start_ms(start),
        end_ms(end),
        speaker(std::move(speaker_)),
        source(std::move(source_)) {}

  std::string stable_id;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> speaker;
  std::string source;
};

// `unit` written `times` times: names and labels just over a length limit.
inline std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

class RecordingsFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNowMillis = 1'800'000'000'000;
  static constexpr std::int64_t kNow = kNowMillis / 1000;

  void SetUp() override {
    app_.shell.set(&shell_);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(recordings::install_recording_commands(*dispatcher, view_of<recordings::kModule>(app_)));
    app_.dispatcher = dispatcher;
    store_ = make_store();
    ASSERT_TRUE(store_);
    app_.store.set(store_);
  }

  void TearDown() override { runtime_->shutdown(); }

  virtual std::shared_ptr<store::StoreHandle> make_store() {
    return std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
  }

  // Calls a command from the main window and waits for its one answer.
  lib::testing::Answer call(const std::string& name, const std::string& args = "{}") {
    return lib::testing::one_answer(handler_, name, "main", args);
  }

  // A recording with its utterances; finished unless `finished` is false (then it is a plain open row,
  // not the store's recording in progress).
  std::int64_t add_recording(std::int64_t started_at, const std::vector<Line>& lines, bool finished = true) {
    auto db = store_->connection();
    EXPECT_TRUE(db) << db.error();
    auto insert = (*db)->prepare("INSERT INTO sessions(started_at, ended_at) VALUES(?1, ?2)");
    EXPECT_TRUE(insert);
    EXPECT_TRUE(insert->bind_all(started_at, finished ? std::optional<std::int64_t>(started_at + 3600)
                                                      : std::optional<std::int64_t>()));
    EXPECT_TRUE(insert->execute());
    const std::int64_t id = (*db)->last_insert_rowid();
    add_lines(**db, id, lines);
    return id;
  }

  void add_lines(store::Connection& db, std::int64_t recording, const std::vector<Line>& lines) {
    auto insert = db.prepare(
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 100, ?7, ?8)");
    ASSERT_TRUE(insert) << insert.error();
    std::int64_t index = 0;
    for (const auto& line : lines) {
      insert->reset();
      ASSERT_TRUE(insert->bind_all(recording, index++, line.stable_id, line.source, line.start_ms,
                                   line.end_ms, line.speaker, line.text));
      ASSERT_TRUE(insert->execute());
    }
  }

  // Runs a statement on the store's connection.
  void exec(const std::string& sql) { execute_sql(*store_, sql); }
  std::int64_t int_of(const std::string& sql) { return query_int(*store_, sql); }
  std::vector<std::string> texts_of(const std::string& sql) {
    auto db = store_->connection();
    return query_texts(**db, sql);
  }
  std::int64_t outbox_generation(std::int64_t recording) {
    return int_of("SELECT generation FROM index_outbox WHERE session_id = " + std::to_string(recording));
  }

  base::ManualClock clock_{kNowMillis};
  base::ScopedClockOverride clock_override_{clock_};
  TempDir temp_;
  FakeShell shell_;
  lib::Services app_;
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  std::shared_ptr<store::StoreHandle> store_;
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

}  // namespace corvalune::testing
