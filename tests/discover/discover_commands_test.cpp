// The Discover commands through the command guard and the dispatcher, over a real store file: chat keys,
// thread listing and deletion, run reads and cancellation, and the chat's attached documents with a fake
// file picker. Run control is a fake: the commands only hand over to it.

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "command/args.h"
#include "commands/call_probe.h"
#include "discover/commands.h"
#include "discover/documents/command_texts.h"
#include "discover/documents/selected_context.h"
#include "discover/feedback.h"
#include "discover/run/run_texts.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "store/store_handle.h"
#include "support/discover_view.h"
#include "support/fake_oauth_server.h"
#include "support/fake_shell.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::discover::command_tests {
namespace {

using lib::testing::Answer;
using lib::testing::rejected;
using lib::testing::resolved;
using Json = nlohmann::json;

// Drives commands as text in and text out: call() goes through handler_ to the dispatcher, while
// the helpers below write and read rows straight in the store, so a test can set up any past run
// without a worker. Run control is replaced by callbacks over active_ and cancelled_. Each test
// gets its own store in its own temporary directory.
class DiscoverCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.shell.set(&shell_);
    app_.environment.set("CORVALUNE_MODEL_DIR", (temp_.path() / "cache").string());
    store_ = std::shared_ptr<store::StoreHandle>(corvalune::testing::open_store(temp_.path()));
    ASSERT_TRUE(store_);
    app_.store.set(store_);
    // Only active_run and cancel are filled in here. A test that needs another callback, such as
    // start, sets it itself after SetUp.
    auto& control = discover_.commands.run_control;
    // The dispatcher is built on runtime_, so a command may ask for the active run from another
    // thread than the test's; hence the lock here and in set_active.
    control.active_run = [this] {
      std::lock_guard lock(mutex_);
      return active_;
    };
    // Records the argument as it came, including an absent run id, and reports success without
    // touching the store. A run's state therefore cannot change through this fake.
    control.cancel = [this](std::optional<std::int64_t> run) -> Result<void> {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(run);
      return {};
    };
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    // The commands must keep working on discover_.commands itself, not on a snapshot: two tests
    // replace run_control, or its start, after this call and expect the commands to see the
    // change.
    ASSERT_TRUE(install_discover_commands(*dispatcher, discover_.commands));
    app_.dispatcher = dispatcher;
  }
  // Members are destroyed in reverse order, so mutex_ and active_ would go before runtime_.
  // Shutting the runtime down first keeps a late command from calling back into members that are
  // gone.
  void TearDown() override { runtime_->shutdown(); }

  Answer call(const std::string& name, const std::string& args = "{}") {
    return lib::testing::one_answer(handler_, name, "main", args);
  }
  // A failed answer is recorded as a test failure and becomes a JSON null, whose size() is 0.
  // Tests that index into a const result assert its size first, because reading a missing element
  // of a const Json is undefined.
  Json json_of(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }
  // Sets what active_run reports from now on; nullopt means nothing is running. The value stays
  // until the next call, so a test that goes on to delete the same thread has to clear it.
  void set_active(std::optional<std::int64_t> run) {
    std::lock_guard lock(mutex_);
    active_ = run;
  }

  void exec(const std::string& sql) { corvalune::testing::execute_sql(*store_, sql); }
  std::int64_t int_of(const std::string& sql) { return corvalune::testing::query_int(*store_, sql); }
  // Inserts a recording of one hour and returns its id. Without a title the column is NULL, which
  // is a different case from the blank title one test passes.
  std::int64_t recording(std::optional<std::string> title = std::nullopt) {
    auto db = store_->connection();
    auto insert = (*db)->prepare(
        "INSERT INTO sessions(started_at, ended_at, title) VALUES(1700000000, 1700003600, ?1)");
    EXPECT_TRUE(insert && insert->bind_all(title) && insert->execute());
    // SQLite keeps the last row id per connection, so it has to be read from the connection that
    // did the insert.
    return (*db)->last_insert_rowid();
  }
  // Inserts a run row directly, by default a finished chat question over all recordings with no
  // parent. `scope` is the JSON text of an array of recording ids. Nothing here checks that
  // `scope_kind` and `scope` fit together; that is up to the test.
  std::int64_t run(std::string question, std::optional<std::int64_t> parent = std::nullopt,
                   std::string scope_kind = "all", std::string scope = "[]", std::int64_t created_at = 1000,
                   std::string origin = "chat", std::string state = "answered") {
    auto db = store_->connection();
    auto insert = (*db)->prepare(
        "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state, parent_run_id, "
        "origin) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    EXPECT_TRUE(insert && insert->bind_all(created_at, question, scope_kind, scope, state, parent, origin) &&
                insert->execute());
    return (*db)->last_insert_rowid();
  }
  void turn(std::int64_t session, std::string instruction, std::int64_t created_at,
            std::string state = "answered") {
    auto db = store_->connection();
    auto insert = (*db)->prepare(
        "INSERT INTO meeting_chat_turns(session_id, instruction, state, created_at) VALUES(?1, ?2, ?3, ?4)");
    EXPECT_TRUE(insert && insert->bind_all(session, instruction, state, created_at) && insert->execute());
  }
  void ledger(std::int64_t run_id, const std::string& chat_key, const Ledger& value) {
    auto db = store_->connection();
    auto insert =
        (*db)->prepare("INSERT INTO discover_selected_context(run_id, chat_key, ledger) VALUES(?1, ?2, ?3)");
    EXPECT_TRUE(insert && insert->bind_all(run_id, chat_key, value.to_json()) && insert->execute());
  }
  // Reads the ledger from its table rather than through a command, so a test sees exactly what a
  // removal left behind.
  Ledger stored_ledger(std::int64_t run_id) {
    auto text = corvalune::testing::query_text(
        *store_, "SELECT ledger FROM discover_selected_context WHERE run_id = " + std::to_string(run_id));
    EXPECT_TRUE(text);
    auto read = Ledger::from_json(text.value_or(""));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(Ledger{});
  }
  // A file for the picker to choose.
  std::filesystem::path file(const std::string& name, const std::string& content) {
    // Files share one directory, so using a name twice replaces the earlier content.
    const auto path = temp_.path() / "picked" / name;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, which the digest and length checks depend on. The
    // temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The picker's answer has to be set before the command runs, since the command asks for it
  // during the call; nullopt plays a closed picker. The key is pasted into the JSON unescaped, so
  // it must not contain quotes or backslashes.
  Answer attach(const std::string& chat_key, const std::optional<std::filesystem::path>& chosen) {
    shell_.answer_file_dialogs(chosen);
    return call("attach_chat_document", R"({"chatKey":")" + chat_key + R"("})");
  }

  // Declared first and so destroyed last: the store file lives in this directory and both store_
  // and app_ hold the store.
  corvalune::testing::TempDir temp_;
  corvalune::testing::FakeShell shell_;
  lib::Services app_;
  // A reference into app_, so app_ has to be declared before it.
  discover::Lifecycle& discover_ = corvalune::testing::discover_view(app_);
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  std::shared_ptr<store::StoreHandle> store_;
  // Made from app_ before SetUp has given it a shell, store or dispatcher, so no command may be
  // called until SetUp is done.
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
  std::mutex mutex_;
  std::optional<std::int64_t> active_;
  // In call order; a nullopt entry is a cancel that named no run.
  std::vector<std::optional<std::int64_t>> cancelled_;
};

// The SQL in the running-thread deletion test spells this key out, so the two have to change
// together.
constexpr const char* kChat = "chat-0001";

TEST_F(DiscoverCommands, ChatKeysAreEightToEightyLettersDigitsAndDashes) {
  const std::string invalid(kInvalidChatText);
  // Each refused key breaks one rule only. 7 and 81 letters lie just outside the length range,
  // while "chat_key-1" has ten characters and so can fail only for its underscore. The accepted
  // ones sit on the bounds, 8 and 80, and show that dashes alone or digits alone are enough.
  const std::pair<std::string, bool> cases[] = {
      {std::string(7, 'a'), false}, {std::string(81, 'a'), false}, {"chat_key-1", false},
      {"chat key-1", false},        {"chät-key-1", false},         {std::string(8, '-'), true},
      {"a1-B2-c3", true},           {std::string(80, '7'), true},
  };
  for (const auto& [key, valid] : cases) {
    const auto answer = call("chat_documents", Json{{"chatKey", key}}.dump());
    EXPECT_EQ(answer, valid ? resolved("[]") : rejected(invalid)) << key;
    // Only refused keys are tried on all three commands. With an accepted key, attach would go on
    // to the picker and the final check for no dialog requests would fail.
    if (!valid) {
      EXPECT_EQ(call("remove_chat_document", Json{{"chatKey", key}, {"documentId", 1}}.dump()),
                rejected(invalid));
      EXPECT_EQ(call("attach_chat_document", Json{{"chatKey", key}}.dump()), rejected(invalid));
    }
  }
  EXPECT_TRUE(shell_.file_dialog_requests().empty());  // a bad key never opens the picker
}

TEST_F(DiscoverCommands, ThreadsGroupFollowUpsAndMergeMeetingConversations) {
  const std::int64_t briefing = run("briefing", std::nullopt, "all", "[]", 900, "meeting_briefing");
  const std::int64_t orphan = run("follows a briefing", briefing, "all", "[]", 950);
  const std::int64_t first = run("first question", std::nullopt, "all", "[]", 1000);
  const std::int64_t second = run("second", first, "all", "[]", 1100, "chat", "clarifying");
  const std::int64_t third = run("third", second, "all", "[]", 1200, "chat", "exhausted");

  const std::int64_t meeting = recording("  ");  // a blank title: the first turn names the conversation
  const std::string only_meeting = "[" + std::to_string(meeting) + "]";
  const std::int64_t asked = run("about the meeting", std::nullopt, "sessions", only_meeting, 1300);
  // The id is not kept: threads[0] expects it as asked + 1, so no other run may be inserted
  // between these two.
  run("and then?", asked, "selected", only_meeting, 1400);  // as the meeting's own chat asks
  // This scope names the meeting and a second, untitled recording. Naming the meeting is not
  // enough to join its conversation; it must be the only recording in the scope.
  const std::int64_t wider =
      run("meeting and more", std::nullopt, "sessions",
          "[" + std::to_string(meeting) + "," + std::to_string(recording()) + "]", 1250);
  turn(meeting, "what was decided?", 1350);
  turn(meeting, "who owns it?", 1360, "draft");
  // A meeting with a turn but no research run: it still gets a thread, with 0 as its newest run
  // and its title as the question.
  const std::int64_t quiet = recording("Quiet meeting");
  turn(quiet, "anything?", 1200);

  // Five threads by latest activity: the meeting at 1400, the wider question at 1250, the chain of
  // three and the quiet meeting at 1200, and the briefing's follow-up at 950. The briefing itself
  // is not listed. The meeting's count of 4 is two research runs plus two turns, the draft one
  // included, and 1400 is the largest of 1300, 1350, 1360 and 1400. In the tie at 1200 the chain
  // wins because a meeting's root id is negative.
  const Json threads = json_of(call("discover_threads"));
  ASSERT_EQ(threads.size(), 5u) << threads.dump();
  // Latest activity first; equal times (1200) put the larger root id first.
  EXPECT_EQ(threads[0], (Json{{"root_id", -meeting},
                              {"newest_run_id", asked + 1},
                              {"question", "what was decided?"},
                              {"last_discovered_at", 1400},
                              {"runs", 4},
                              {"last_state", "answered"},
                              {"meeting_session_id", meeting}}));
  EXPECT_EQ(threads[1]["root_id"], wider);  // two recordings: not part of the conversation
  EXPECT_EQ(threads[2], (Json{{"root_id", first},
                              {"newest_run_id", third},
                              {"question", "first question"},
                              {"last_discovered_at", 1200},
                              {"runs", 3},
                              {"last_state", "exhausted"},
                              {"meeting_session_id", nullptr}}));
  EXPECT_EQ(threads[3]["root_id"], -quiet);
  EXPECT_EQ(threads[3]["newest_run_id"], 0);
  EXPECT_EQ(threads[3]["question"], "Quiet meeting");
  EXPECT_EQ(threads[4]["root_id"], orphan);  // its parent is not a chat run
  EXPECT_EQ(threads[4]["runs"], 1);
}

TEST_F(DiscoverCommands, DeletingARunningThreadIsRefusedAndAnEndedOneGoesInOneTransaction) {
  const std::int64_t first = run("first");
  const std::int64_t second = run("second", first);
  const std::int64_t other = run("other thread");
  ledger(second, kChat, Ledger{});
  exec(
      "INSERT INTO discover_chat_documents(chat_key, name, digest, original, markdown) "
      "VALUES('chat-0001', 'a.md', 'd', x'00', 'text')");

  // The root is named in both calls, but the running run is first the root and then its follow-up:
  // activity anywhere in the thread must block the deletion.
  for (std::int64_t running : {first, second}) {
    set_active(running);
    EXPECT_EQ(call("delete_discover_thread", Json{{"rootId", first}}.dump()), rejected(kStillAnsweredText));
  }
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM research_runs"), 3);

  set_active(other);  // another thread's run does not stop this deletion
  // A successful deletion answers with the threads that remain, so the page needs no second call.
  const Json after = json_of(call("delete_discover_thread", Json{{"rootId", first}}.dump()));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["root_id"], other);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM research_runs"), 1);
  // The run's selected context went with it, and with the chat's last ledger its attachments.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM discover_selected_context"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM discover_chat_documents"), 0);

  // A failure inside the transaction leaves every run in place.
  const std::int64_t kept = run("kept");
  const std::int64_t follow = run("follow", kept);
  // The trigger refuses only the root's row. Its follow-up can be deleted without trouble, so
  // finding both rows afterwards proves that whatever had been deleted was rolled back. The text
  // raised here must also come through behind the prefix in the answer.
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON research_runs WHEN old.id = " + std::to_string(kept) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto refused = call("delete_discover_thread", Json{{"rootId", kept}}.dump());
  EXPECT_EQ(refused, rejected(std::string(kForgetQuestionPrefix) + "refused"));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM research_runs WHERE id IN (" + std::to_string(kept) + "," +
                   std::to_string(follow) + ")"),
            2);
}

TEST_F(DiscoverCommands, DeletingAMeetingConversationTakesItsTurnsDraftsAndRuns) {
  const std::int64_t meeting = recording("Weekly");
  const std::int64_t other_meeting = recording("Other");
  const std::string scope = "[" + std::to_string(meeting) + "]";
  // The conversation owns a run through its scope, which here names just this recording. The
  // unrelated run has the default scope over everything and must survive.
  const std::int64_t asked = run("q", std::nullopt, "sessions", scope);
  run("q2", asked, "sessions", scope);
  const std::int64_t unrelated = run("elsewhere");
  turn(meeting, "summarise", 1000);
  turn(other_meeting, "keep me", 2000);
  // The draft is a row of its own besides the turns, so its removal is checked separately below.
  exec(
      "INSERT INTO meeting_chat_drafts(session_id, instruction, text, sources, summary_revision, "
      "fingerprint) "
      "VALUES(" +
      std::to_string(meeting) + ", 'i', 't', '[]', 'r', 'f')");

  set_active(-meeting);  // a meeting chat run registers under the negated recording id
  EXPECT_EQ(call("delete_discover_thread", Json{{"rootId", -meeting}}.dump()), rejected(kStillAnsweredText));
  set_active(std::nullopt);

  const Json after = json_of(call("delete_discover_thread", Json{{"rootId", -meeting}}.dump()));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM meeting_chat_turns WHERE session_id = " + std::to_string(meeting)),
            0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM meeting_chat_drafts"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM research_runs"), 1);
  EXPECT_EQ(int_of("SELECT id FROM research_runs"), unrelated);
  // The other meeting's turn at 2000 and the unrelated run at the default 1000 are left, in that
  // order.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["root_id"], -other_meeting);

  // A negative root id stands for a recording and has to be negated to find it. The smallest
  // 64-bit value has no positive counterpart, so it must be refused before the negation overflows.
  EXPECT_EQ(call("delete_discover_thread", Json{{"rootId", std::numeric_limits<std::int64_t>::min()}}.dump()),
            rejected(kInvalidConversationText));
}

TEST_F(DiscoverCommands, RunReadsThreadWalkAndCancel) {
  EXPECT_EQ(call("discover_thread"), resolved("[]"));  // no chat run yet
  EXPECT_EQ(call("discover_run", R"({"runId":99})"), rejected(kRunGoneText));

  std::int64_t parent = run("question 1", std::nullopt);
  // Builds one chain in which each question follows the one before. In a fresh store the ids are
  // consecutive, and `parent` ends as the id of question 25.
  for (int i = 2; i <= 25; ++i) parent = run("question " + std::to_string(i), parent);
  const Json newest_chain = json_of(call("discover_thread"));  // the newest chat run and what it follows
  // The walk back from the newest run stops at 20 runs, yet the answer is oldest first: questions
  // 6 to 25.
  ASSERT_EQ(newest_chain.size(), 20u);
  EXPECT_EQ(newest_chain.front()["question"], "question 6");
  EXPECT_EQ(newest_chain.back()["id"], parent);
  // parent - 23 is question 2, whose chain is questions 1 and 2. The walk follows parents only;
  // later runs that follow the named one are left out.
  EXPECT_EQ(json_of(call("discover_thread", Json{{"runId", parent - 23}}.dump())).size(), 2u);
  EXPECT_EQ(json_of(call("discover_run", Json{{"runId", parent}}.dump()))["state"], "answered");

  // Cancelling a finished run hands the id over and changes nothing.
  EXPECT_EQ(call("cancel_discover", Json{{"runId", parent}}.dump()), resolved("null"));
  EXPECT_EQ(cancelled_, (std::vector<std::optional<std::int64_t>>{parent}));
  EXPECT_EQ(json_of(call("discover_run", Json{{"runId", parent}}.dump()))["state"], "answered");
  // Releasing succeeds even though this fixture's run control has just active_run and cancel,
  // unlike preparing a model, which the next test shows being rejected when run control is empty.
  EXPECT_EQ(call("release_discover_model"), resolved("null"));
}

TEST_F(DiscoverCommands, RunControlThatDoesNotExistIsAnUnmanagedState) {
  discover_.commands.run_control = {};
  for (const char* name :
       {"start_discover", "continue_discover", "discover_state", "prepare_discover_model"}) {
    // start and continue get arguments that can be read, so the rejection can come only from the
    // empty run control and not from argument checking.
    const std::string args = std::string(name) == "start_discover"      ? R"({"question":"q","scope":"all"})"
                             : std::string(name) == "continue_discover" ? R"({"runId":1})"
                                                                        : "{}";
    EXPECT_EQ(call(name, args),
              rejected(command::state_not_managed_text("manager", name).text(), "state_not_managed"))
        << name;
  }
}

TEST_F(DiscoverCommands, StartHandsTheArgumentsOverAndAnswersTheView) {
  StartRequest seen;
  // Captures `seen` by reference, which is fine because each call() waits for its answer before
  // the test reads it.
  discover_.commands.run_control.start = [&](const StartRequest& request) -> Result<RunView> {
    seen = request;
    RunView view;
    view.id = 41;
    view.question = request.question;
    return view;
  };
  // The values show that the command passes things on unjudged: the spaces around the question
  // stay, the negative id -4 is kept, and an explicit null for the parent arrives as an absent
  // value.
  const auto answer =
      call("start_discover", R"({"question":" Who? ","scope":"sessions","sessions":[3,-4],)"
                             R"("parentRunId":null,"chatKey":"chat-0001","meetingSessionId":3})");
  EXPECT_EQ(json_of(answer)["id"], 41);
  EXPECT_EQ(seen.question, " Who? ");
  EXPECT_EQ(seen.sessions, (std::vector<std::int64_t>{3, -4}));
  EXPECT_EQ(seen.parent_run_id, std::nullopt);
  EXPECT_EQ(seen.chat_key, "chat-0001");
  EXPECT_EQ(seen.meeting_session_id, 3);
  // A recording id given as a JSON string is not converted; the whole command is refused.
  EXPECT_FALSE(call("start_discover", R"({"question":"q","scope":"all","sessions":["3"]})").ok);
}

TEST_F(DiscoverCommands, AttachedDocumentsAreListedOnceAndRemovedWithTheirLedgers) {
  EXPECT_EQ(attach(kChat, std::nullopt), resolved("null"));  // the picker was closed
  ASSERT_EQ(shell_.file_dialog_requests().size(), 1u);
  EXPECT_EQ(shell_.file_dialog_requests()[0].filters[0].name, "Chat documents");
  EXPECT_EQ(shell_.file_dialog_requests()[0].filters[0].extensions,
            (std::vector<std::string>{"pdf", "docx", "xlsx", "md", "txt"}));

  const auto notes = file("notes.md", "# Notes\nCafé prices rise in May.\n");
  const Json listed = json_of(attach(kChat, notes));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "notes.md");
  EXPECT_EQ(listed[0]["digest"], content_digest("# Notes\nCafé prices rise in May.\n"));
  EXPECT_EQ(listed[0]["bytes"], 33);  // characters: "é" makes the file 34 bytes
  EXPECT_EQ(listed[0]["meeting_id"], nullptr);
  EXPECT_EQ(json_of(attach(kChat, notes)), listed);  // the same bytes again: no second row, no error
  // Duplicates are judged within one chat: the same file is a new attachment in another.
  EXPECT_EQ(json_of(attach("chat-0002", notes)).size(), 1u);
  // The picker's filter is not relied on; the command checks the extension of whatever path comes
  // back.
  EXPECT_EQ(attach(kChat, file("slides.ppt", "x")),
            rejected("Choose a PDF, DOCX, XLSX, Markdown or text file."));
  EXPECT_EQ(attach(kChat, std::filesystem::path("relative.md")), rejected(kChooseLocalFileText));

  const Json both = json_of(attach(kChat, file("plan.txt", "Plan: ship it.")));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(json_of(call("chat_documents", Json{{"chatKey", kChat}}.dump())), both);
  const std::int64_t notes_id = listed[0]["id"];
  // The later attachment is listed last, so index 1 is the plan.
  const std::int64_t plan_id = both[1]["id"];

  // Two runs of the chat: one froze both files, one only the plan; the other chat's run keeps its own.
  Ledger with_both;
  // The digests d1 and d2 are not those of the stored files, so the removal below cannot be
  // finding its ledgers by digest.
  with_both.documents = {{notes_id, "notes.md", "d1", 33, std::nullopt},
                         {plan_id, "plan.txt", "d2", 14, std::nullopt}};
  with_both.sections = {{notes_id, "notes.md", "# Notes", 0, 33, "..."}};
  with_both.findings = {{notes_id, "notes.md", "# Notes", 0, 5, "Café", "prices"}};
  Ledger plan_only;
  plan_only.documents = {{plan_id, "plan.txt", "d2", 14, std::nullopt}};
  plan_only.sections = {{plan_id, "plan.txt", "", 0, 14, "Plan: ship it."}};
  const std::int64_t a = run("a"), b = run("b"), c = run("c");
  ledger(a, kChat, with_both);
  ledger(b, kChat, plan_only);
  ledger(c, "chat-0002", with_both);

  const Json remaining =
      json_of(call("remove_chat_document", Json{{"chatKey", kChat}, {"documentId", notes_id}}.dump()));
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0]["id"], plan_id);
  // The ledger row stays, but in the invalidated state and without the text taken from the files.
  // Its document list is kept whole, so it still tells which files the run had been given.
  const Ledger invalidated = stored_ledger(a);
  EXPECT_EQ(invalidated.state, LedgerState::invalidated);
  EXPECT_TRUE(invalidated.sections.empty());
  EXPECT_TRUE(invalidated.findings.empty());
  EXPECT_EQ(invalidated.documents, with_both.documents);
  // b never held the removed file, so it stays as it was. c lists the same document id, but under
  // the other chat's key, and only ledgers of the chat named in the call may be touched.
  EXPECT_EQ(stored_ledger(b), plan_only);
  EXPECT_EQ(stored_ledger(c), with_both);
  // A document that is not there: nothing removed, no error.
  EXPECT_EQ(json_of(call("remove_chat_document", Json{{"chatKey", kChat}, {"documentId", 999}}.dump())),
            remaining);
}

TEST_F(DiscoverCommands, ChatLimitsCountFilesAndConvertedTextInBytes) {
  // The contents have to differ as well as the names: identical bytes would count as a repeat, add
  // no row, and leave the ninth file within the limit.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(attach(kChat, file("doc" + std::to_string(i) + ".txt", "text " + std::to_string(i))).ok);
  }
  EXPECT_EQ(attach(kChat, file("ninth.txt", "nine")), rejected(kChatLimitsText));

  // Two files of 600,000 two-byte characters: 1.2 M characters, but 2.4 MB of converted text together.
  std::string accented;
  // "é" takes two bytes in UTF-8, so this text is 1,200,000 bytes long. One such file is accepted
  // and two are not, while a limit counted in characters would see only half of that.
  for (int i = 0; i < 600'000; ++i) accented += "é";
  ASSERT_TRUE(attach("chat-0003", file("first.md", accented)).ok);
  // The added "x" makes the bytes differ. Without it the file would be taken as the one already
  // attached and answered without an error, and the size limit would not be tested.
  EXPECT_EQ(attach("chat-0003", file("second.md", accented + "x")), rejected(kChatLimitsText));
  EXPECT_EQ(json_of(call("chat_documents", R"({"chatKey":"chat-0003"})")).size(), 1u);
}

// The feedback fixture's run: answered in 12 seconds, two answer lines, evidence found two ways.
class DiscoverFeedback : public DiscoverCommands {
 protected:
  // Created at 1000 and answered at 1012, which gives the 12 seconds behind "10_to_30s". The 200
  // model passes exceed what a report carries: the preview shows 128.
  std::int64_t answered_run(const std::string& question) {
    const std::int64_t id = run(question, std::nullopt, "about", "[]", 1000);
    exec(
        "UPDATE research_runs SET answered_at = 1012, model_passes = 200, answered = 'ANSWERED', "
        "controller_action = 'answer' WHERE id = " +
        std::to_string(id));
    for (int position = 0; position < 2; ++position) {
      exec(
          "INSERT INTO research_answer_sentences(run_id, position, text, evidence_keys, supported, bullet) "
          "VALUES(" +
          std::to_string(id) + ", " + std::to_string(position) + ", '  Line " + std::to_string(position) +
          "  ', '[\"E1\"]', " + std::to_string(1 - position) + ", 0)");
    }
    return id;
  }
  // Both settings are needed to reach the test server: the address alone leaves its certificate
  // untrusted, as the last test shows.
  void point_at(const corvalune::testing::FakeOAuthServer& server) {
    app_.environment.set("CORVALUNE_FEEDBACK_BASE_URL", server.base_url());
    app_.environment.set("CORVALUNE_PROVIDER_CA_FILE", server.ca_file());
  }
  Answer submit(std::int64_t id, const std::string& rating, const std::string& reason) {
    return call("submit_discover_feedback",
                Json{{"runId", id}, {"rating", rating}, {"reason", reason}}.dump());
  }
  // Finds the header in a lowercased copy, since header names ignore case, but cuts the value from
  // the original so that its own case survives. Lowercasing byte by byte keeps every offset the
  // same. Returns an empty string when the header is absent.
  static std::string idempotency_key(const corvalune::testing::FakeOAuthServer::Recorded& request) {
    std::string headers = request.headers;
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
    // which a plain char can hold.
    for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = headers.find("idempotency-key: ");
    if (at == std::string::npos) return "";
    // 17 is the length of "idempotency-key: ", including the space; the two must change together.
    const auto start = at + 17;
    return request.headers.substr(start, request.headers.find_first_of("\r\n", start) - start);
  }
};

TEST_F(DiscoverFeedback, PreviewIsTheReportWithoutTheRating) {
  // 2500 characters are more than a report takes: the question is cut to 2000 and `truncated`
  // turns true.
  const std::int64_t id = answered_run(std::string(2500, 'q'));
  const Json preview = json_of(call("discover_feedback_preview", Json{{"runId", id}}.dump()));
  // This expectation ties the test to Linux.
  EXPECT_EQ(preview["platform"], "linux");
  EXPECT_EQ(preview["askModel"], "off");  // no model bridge in this application
  EXPECT_EQ(preview["traceSchemaVersion"], 1);
  EXPECT_EQ(preview["runState"], "answered");
  EXPECT_EQ(preview["terminalAction"], "answer");
  EXPECT_EQ(preview["answerAudit"], "answered");
  EXPECT_EQ(preview["durationBucket"], "10_to_30s");
  EXPECT_EQ(preview["modelPasses"], 128);
  EXPECT_EQ(preview["sentenceCount"], 2);
  EXPECT_EQ(preview["unsupportedSentenceCount"], 1);
  EXPECT_EQ(preview["followup"], false);
  const Json& content = preview["runContent"];
  EXPECT_EQ(content["question"], std::string(2000, 'q'));
  EXPECT_FALSE(content.contains("resolvedQuestion"));
  EXPECT_EQ(content["answer"][0],
            (Json{{"text", "Line 0"}, {"evidence", {"E1"}}, {"supported", true}, {"bullet", false}}));
  EXPECT_EQ(content["truncated"], true);
  EXPECT_FALSE(preview.contains("rating"));

  // A refusal that abstained shows no answer lines; unanswered runs have no duration.
  exec("UPDATE research_runs SET answered = 'REFUSED', controller_action = 'abstain', answered_at = NULL");
  const Json refused = json_of(call("discover_feedback_preview", Json{{"runId", id}}.dump()));
  // The two answer rows are still in the store; it is the abstaining that keeps them out of the
  // report.
  EXPECT_EQ(refused["runContent"]["answer"], Json::array());
  EXPECT_EQ(refused["answerAudit"], "refused");
  EXPECT_EQ(refused["durationBucket"], "unknown");

  exec("UPDATE research_runs SET scope_kind = 'current'");
  EXPECT_EQ(call("discover_feedback_preview", Json{{"runId", id}}.dump()),
            rejected(kInvalidFeedbackScopeText));
  // Without a service address the preview works and sending says so.
  exec("UPDATE research_runs SET scope_kind = 'all'");
  ASSERT_TRUE(call("discover_feedback_preview", Json{{"runId", id}}.dump()).ok);
  EXPECT_EQ(submit(id, "helpful", "helpful"), rejected("Discover feedback is not configured in this build."));
}

TEST_F(DiscoverFeedback, SubmitSendsWhatWasPreviewedOverVerifiedHttps) {
  corvalune::testing::FakeOAuthServer server;
  server.set_reply(std::string(kFeedbackPath), corvalune::testing::FakeOAuthServer::reply(202, "{}"));
  point_at(server);
  const std::int64_t id = answered_run("When is the launch?");
  const auto shown = call("discover_feedback_preview", Json{{"runId", id}}.dump());
  ASSERT_TRUE(shown.ok) << shown.text;
  // The run changes after the preview: what goes out is still what the user saw.
  exec("UPDATE research_runs SET question = 'changed afterwards'");

  // Four refusals: a reason that does not go with its rating, in both directions, a rating in the
  // wrong case, and a reason that is not accepted even for "not_helpful".
  EXPECT_EQ(submit(id, "not_helpful", "helpful"), rejected(kInvalidRatingText));
  EXPECT_EQ(submit(id, "helpful", "too_slow"), rejected(kInvalidRatingText));
  EXPECT_EQ(submit(id, "Helpful", "helpful"), rejected(kInvalidRatingText));
  EXPECT_EQ(submit(id, "not_helpful", "slow"), rejected(kInvalidRatingText));
  ASSERT_EQ(submit(id, "not_helpful", "wrong_citation"), resolved("null"));
  ASSERT_EQ(submit(id, "helpful", "helpful"), resolved("null"));

  // The first request to arrive must be the "wrong_citation" one, which also shows that the four
  // refused submissions before it sent nothing.
  const auto sent = server.wait_for(std::string(kFeedbackPath), 2);
  ASSERT_EQ(sent.size(), 2u);
  // ordered_json keeps the fields as they were written, whereas plain json sorts them. Comparing
  // the dumps thus checks the order too: rating and reason first, then the preview's fields as
  // shown.
  const auto body = nlohmann::ordered_json::parse(sent[0].body);
  nlohmann::ordered_json expected;
  expected["rating"] = "not_helpful";
  expected["reason"] = "wrong_citation";
  const auto previewed = nlohmann::ordered_json::parse(shown.text);
  for (const auto& [name, value] : previewed.items()) expected[name] = value;
  EXPECT_EQ(body.dump(), expected.dump());
  EXPECT_EQ(sent[0].method, "POST");
  const std::string first_key = idempotency_key(sent[0]);
  EXPECT_EQ(first_key.size(), 24u);
  // The same run may be rated twice, and each submission carries a new key, so the second is not
  // taken for a repeat of the first.
  EXPECT_NE(first_key, idempotency_key(sent[1]));
}

TEST_F(DiscoverFeedback, AddressesThatAreNotVerifiedHttpsAreRefused) {
  const std::int64_t id = answered_run("q");
  // A loopback host does not excuse plain http; the scheme alone is enough for a refusal.
  app_.environment.set("CORVALUNE_FEEDBACK_BASE_URL", "http://127.0.0.1:9");
  EXPECT_EQ(submit(id, "helpful", "helpful"), rejected("Discover feedback URL must be https, not http"));
  app_.environment.set("CORVALUNE_FEEDBACK_BASE_URL", "https://feedback.example.org");
  EXPECT_EQ(
      submit(id, "helpful", "helpful"),
      rejected("Discover feedback URL override is accepted only for a loopback host or with the test CA."));
  // A loopback peer whose certificate the system does not trust is not sent to.
  corvalune::testing::FakeOAuthServer server;
  server.set_reply(std::string(kFeedbackPath), corvalune::testing::FakeOAuthServer::reply(202, "{}"));
  // Unlike point_at, this leaves the CA file unset. The address itself is acceptable, https on
  // loopback, so the refusal has to come from the certificate check, and no request may reach the
  // server.
  app_.environment.set("CORVALUNE_FEEDBACK_BASE_URL", server.base_url());
  EXPECT_FALSE(submit(id, "helpful", "helpful").ok);
  EXPECT_TRUE(server.requests_to(std::string(kFeedbackPath)).empty());
}

}  // namespace
}  // namespace corvalune::discover::command_tests
