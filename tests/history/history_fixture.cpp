/*
 * Gives the history tests an application in miniature: a fake shell, a store in a temporary folder
 * and the command dispatcher, joined through the application's own slots so that a test runs
 * export and import by command name. The SQL helpers take the store's connection anew for each
 * call and throw when a statement fails. Rows come back as plain text in one cell format, and the
 * dump is built on it, so two states of a store can be compared as strings. The seed data mixes
 * what an export carries with what it must leave out.
 */
#include "history/history_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sqlite3.h>

#include "base/ignore_failure.h"
#include "base/service_registry.h"
#include "history_transfer/component.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "support/store_fixture.h"
#include "workflows/settings_transfer.h"

namespace corvalune::testing {
namespace fs = std::filesystem;

// Revision 0 stands for settings that were never saved, and they are then reported as absent.
std::optional<std::string> FakeWorkflows::saved_settings() {
  std::lock_guard lock(mutex_);
  return revision_ > 0 ? settings_ : std::nullopt;
}

// The check and the write share one lock, so of two callers at revision 0 only one adopts and gets
// true. A refusal leaves the settings as they were.
bool FakeWorkflows::adopt_if_never_saved(std::string_view settings_json) {
  std::lock_guard lock(mutex_);
  if (revision_ != 0) return false;
  settings_ = std::string(settings_json);
  revision_ = 1;
  return true;
}

// Raises the revision even when the text is unchanged, so one save is enough to make a later
// adoption refuse.
void FakeWorkflows::save(std::string settings_json) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings_json);
  ++revision_;
}

// Looks at the settings without asking the revision.
std::optional<std::string> FakeWorkflows::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// With store_failure the handle is one that has already failed, carrying that text, so commands
// can be run against an unavailable store.
Installation::Installation(std::optional<std::string> store_failure, bool real_workflow_settings) {
  app.shell.set(&shell);
  auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
  auto history = lib::ModuleLine<history_transfer::kModule>::view(app);
  if (!history) throw std::runtime_error(history.error().text());
  if (auto installed = history_transfer::install_commands(*dispatcher, **history); !installed) {
    throw std::runtime_error(installed.error().text());
  }
  app.dispatcher = dispatcher;
  store = store_failure ? std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed(*store_failure))
                        : std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
  if (!store) throw std::runtime_error("the store did not open");
  app.store.set(store);
  (*history)->capture.set(capture);
  // The slot the meeting workflows fill in the application.
  auto& workflow_settings =
      **lib::shared_services(app).find<base::Slot<history_transfer::WorkflowSettings>>();
  if (real_workflow_settings) {
    meeting_workflows = std::make_shared<::corvalune::workflows::MeetingWorkflows>();
    // The callback keeps a bare pointer to this installation, so it must not run after the
    // installation is gone.
    workflow_settings.set(
        std::make_shared<::corvalune::workflows::SettingsTransfer>(meeting_workflows, app.store, [this] {
          base::ignore_failure(shell.emit("corvalune://workflows", "null", std::nullopt),
                               "tests read the emitted events");
        }));
  } else {
    // Only in this branch does the slot hold the fake. With the real settings chosen, what a test
    // saves into the fake is not what the slot offers.
    workflow_settings.set(workflows);
  }
  // The label has to match the one that call() passes with its commands.
  shell::WindowOptions main;
  main.label = "main";
  if (!shell.create_window(main)) throw std::runtime_error("no main window");
  handler_ = lib::make_command_handler(app);
}

// The body runs before any member is destroyed, so the runtime shuts down while the shell, the
// store and the slots still exist.
Installation::~Installation() {
  runtime_->shutdown();
}

// The arguments are an empty object, so this suits commands that need none.
lib::testing::Answer Installation::call(const std::string& name) {
  return lib::testing::one_answer(handler_, name, "main", "{}");
}

// The path should already end in .corvalune, since the export puts that extension in place of
// another one. A failed assertion returns from this function only: the test is marked as failed,
// but the caller runs on without the file.
void Installation::export_to(const fs::path& path) {
  shell.answer_file_dialogs(path);
  const auto answer = call("export_history");
  ASSERT_TRUE(answer.ok) << answer.text;
}

void Installation::exec(const std::string& sql) {
  auto db = store->connection();
  if (!db) throw std::runtime_error(db.error().text());
  if (auto done = (*db)->execute_batch(sql); !done)
    throw std::runtime_error(sql + ": " + done.error().text());
}

std::int64_t Installation::query_int(const std::string& sql) {
  auto db = store->connection();
  if (!db) throw std::runtime_error(db.error().text());
  return testing::query_int(**db, sql);
}

// Cells are joined by a bar and written by their stored type: text in quotes, a float with six
// decimals, a blob as x and its byte count. The values 2, 'Ann', 0.9, NULL and a three-byte blob
// give 2|'Ann'|0.900000|NULL|x3. The quotes keep the text '1' apart from the number 1. Nothing
// inside a text is escaped, so splitting at bars suits only cells without them. Only the first
// statement in sql is run.
std::vector<std::string> Installation::rows(const std::string& sql) {
  auto db = store->connection();
  if (!db) throw std::runtime_error(db.error().text());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2((*db)->raw(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + (*db)->last_error());
  }
  // Declared after the connection and so destroyed before it: the statement is finalized while the
  // connection is still held, also when a throw leaves the function.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
  std::vector<std::string> rows;
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      if (i > 0) row += "|";
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_NULL:
          row += "NULL";
          break;
        case SQLITE_INTEGER:
          row += std::to_string(sqlite3_column_int64(raw, i));
          break;
        case SQLITE_FLOAT:
          row += std::to_string(sqlite3_column_double(raw, i));
          break;
        case SQLITE_TEXT:
          row += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, i))) + "'";
          break;
        default:
          row += "x" + std::to_string(sqlite3_column_bytes(raw, i));
      }
    }
    rows.push_back(std::move(row));
  }
  // The loop also ends on an error, and the rows read until then must not pass for the whole
  // result.
  if (code != SQLITE_DONE) throw std::runtime_error(sql + ": " + (*db)->last_error());
  return rows;
}

std::string Installation::database_dump() {
  std::string dump;
  std::vector<std::string> tables;
  {
    // Held in a block of its own because rows() takes the connection itself, and must not ask for
    // it while it is still held here.
    auto db = store->connection();
    if (!db) throw std::runtime_error(db.error().text());
    tables = testing::query_texts(**db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  }
  for (const auto& table : tables) {
    dump += "[" + table + "]\n";
    for (const auto& row : rows("SELECT * FROM \"" + table + "\"")) dump += row + "\n";
  }
  // The schema too: an import may rebuild indexes, and a failed one must leave them all in place.
  dump += "[sqlite_schema]\n";
  for (const auto& row : rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name"))
    dump += row + "\n";
  return dump;
}

std::vector<std::string> Installation::data_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    const std::string relative = fs::relative(entry.path(), data_dir()).string();
    // The prefix covers the database and the side files SQLite puts next to it, which may come, go
    // or change size without any change to the other data.
    if (relative.starts_with("corvalune.db")) continue;
    // A folder ends in a slash and a file in its size, as in agendas/ and
    // agendas/weekly-sync.md:24.
    files.push_back(entry.is_directory() ? relative + "/"
                                         : relative + ":" + std::to_string(fs::file_size(entry.path())));
  }
  // Directory iteration has no fixed order, and callers compare whole lists.
  std::sort(files.begin(), files.end());
  return files;
}

// Recording 3 has no end, so an export leaves it out with its utterance and label, while evidence
// e2, which points to it, is still carried. Tests count these rows: 3 recordings, 5 utterances and
// 2 answers exported, and the 3 utterances of recording 1 raise a queued generation from 4 to 7. A
// row added here changes such numbers.
void seed_history(Installation& installation) {
  installation.exec(R"sql(
INSERT INTO sessions(id, started_at, ended_at, title, calendar_key, calendar_title, summary, summary_version,
                     created_at, updated_at, origin, import_digest)
VALUES (1, 1700000000, 1700003600, 'Weekly sync', 'cal-1', 'Weekly', 'We agreed.', 2, 1700000000, 1700003700,
        NULL, NULL),
       (2, 1700100000, 1700100600, 'Client call', NULL, NULL, NULL, 0, 1700100000, 1700100600, 'audio_import',
        'audio:abc'),
       (3, 1700200000, NULL, 'Still recording', NULL, NULL, NULL, 0, 1700200000, 1700200000, NULL, NULL),
       (4, 1700300000, 1700300010, 'Silent', NULL, NULL, NULL, 0, 1700300000, 1700300010, NULL, NULL);
INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, text)
VALUES (1, 0, 'u1', 'microphone', 0, 1500, 1700000001, 'Ann', 'en', 'Good morning.'),
       (1, 1, 'u2', 'system', 1500, 4000, 1700000002, 'Bob', 'en', 'Morning! Shall we start?'),
       (1, 2, 'u3', 'microphone', 4000, 7000, 1700000003, NULL, 'de', 'Ja, gerne.'),
       (2, 0, 'c1', 'system', 0, 2500, 1700100001, 'Client', 'en', 'Thanks for joining.'),
       (2, 1, 'c2', 'microphone', 2500, 5200, 1700100002, NULL, 'en', 'Happy to help.'),
       (3, 0, 'o1', 'microphone', 0, 1000, 1700200001, NULL, 'en', 'Not finished yet.');
INSERT INTO session_labels(session_id, label, created_at)
VALUES (1, 'Team', 1700000100), (1, 'roadmap', 1700000200), (2, 'Clients', 1700100100), (3, 'Live', 1700200100);
INSERT INTO summary_templates(id, definition, created_at, updated_at)
VALUES ('brief', '{"sections":["Decisions"]}', 1690000000, 1690000001),
       ('long', '{"sections":["Everything"]}', 1690000002, 1690000003);
INSERT INTO summary_template_meetings(title_key, template, updated_at) VALUES ('weekly sync', 'brief', 1690000004);
INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state, answer, parent_run_id,
                          memory_snapshot)
VALUES (1, 1700400000, 'What did we agree?', 'selected', '[1,2,3]', 'answered', 'To start.', NULL, 'private'),
       (2, 1700400100, 'And then?', 'selected', '[2]', 'answered', 'Help.', 1, NULL);
INSERT INTO research_branches(run_id, branch_index, label, queries, status)
VALUES (1, 0, 'agreement', '["agree"]', 'done'), (2, 0, 'next', '["next"]', 'done');
INSERT INTO research_evidence(run_id, evidence_key, chunk_id, row_position, session_id, stable_id, word_start,
                              word_end, score)
VALUES (1, 'e1', 'chunk-1', 0, 1, 'u1', 0, 2, 0.9),
       (1, 'e2', 'chunk-3', 0, 3, 'o1', 0, 3, 0.5),
       (2, 'e3', 'chunk-2', 0, 2, 'c2', 0, 3, 0.7);
INSERT INTO research_branch_evidence(run_id, branch_index, evidence_key) VALUES (1, 0, 'e1'), (2, 0, 'e3');
INSERT INTO research_answer_sentences(run_id, position, text, evidence_keys, supported, reason)
VALUES (1, 0, 'You agreed to start.', '["e1"]', 1, NULL),
       (1, 1, 'You did not agree to stop.', '["e1"]', 0, 'Why this line is unverified.');
INSERT INTO research_controller_steps(run_id, step, action, recording_ids)
VALUES (1, 0, 'search', '[1,3]'), (2, 0, 'search', '[2]');
)sql");

  // Of the files in this folder an export takes weekly-sync.md and empty.md. The others are each
  // unfit in one way, so that each rule is tested alone.
  const fs::path agendas = installation.data_dir() / "agendas";
  fs::create_directories(agendas);
  write_file(agendas / "weekly-sync.md", "# Weekly sync\n- roadmap\n");
  write_file(agendas / "empty.md", "");
  write_file(agendas / "Team.md", "capital letter");
  write_file(agendas / "team notes.md", "blank in the name");
  write_file(agendas / "a.txt", "not markdown");
  // One byte more than 256 KiB (262,144), under a name that is otherwise acceptable.
  write_file(agendas / "too-big.md", std::string(262'145, 'x'));
  write_file(installation.temp_ / "outside.md", "outside the folder");
  // The target is small and the name fits, so being a link is what keeps it out.
  fs::create_symlink(installation.temp_ / "outside.md", agendas / "linked.md");

  write_file(
      installation.data_dir() / "speaker-profiles.json",
      R"({"version": 2, "encoder": "ecapa", "profiles": [{"id": "p1", "name": "Ann", "embedding": [0.5, 1]},)"
      R"( {"name": "Bob", "embedding": [2]}]})");
  // Moves the fake from revision 0 to 1: an export now has settings to carry, and an adoption here
  // is refused.
  installation.workflows->save(R"({"detect_followups":true,"workflows":[]})");
}

store::Connection open_file(const fs::path& path) {
  return open_plain(path);
}

}  // namespace corvalune::testing
