// Meeting chat through the command guard and the dispatcher, over a real store file and the scripted
// stage model: the turn history and its feedback preview, cancelling, routing a request to a rename (at
// once, or after the owner's choice), to research or to a revision draft, the draft's review, applying
// and undoing it, and the refusals of stale drafts.

#include <fstream>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agenda/commands.h"
#include "base/environment.h"
#include "commands/call_probe.h"
#include "discover/discover_manager.h"
#include "discover/meeting_tools/commands.h"
#include "discover/meeting_tools/component.h"
#include "discover/meeting_tools/draft_writer.h"
#include "discover/meeting_tools/name_matching.h"
#include "discover/runs.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "meeting_workspace/component.h"
#include "store/store_handle.h"
#include "summary/commands.h"
#include "summary/component.h"
#include "summary/store.h"
#include "support/discover_kit.h"
#include "support/discover_view.h"
#include "support/fake_shell.h"
#include "support/module_view.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::discover::meeting_tools {
namespace {

using lib::testing::Answer;
using lib::testing::rejected;
using Json = nlohmann::json;

// Sends meeting chat commands as JSON through the handler and checks both the answer and the rows
// left in the store. A Line is one transcript row; recording() writes such rows under a new
// session, and turn() plants a chat turn in a chosen state without any model. For a full request,
// a test first queues the stage replies in the order they will be used (intent, then action, then
// the draft replies), then calls the command, and the turn ends as applied, choice, draft or
// failed. Research requests leave no turn. Later commands settle that turn by its id, or by the id
// of its draft, together with the summary revision the owner last saw.
struct Line {
  std::string source;
  std::optional<std::string> speaker;
  std::string text;
};

class MeetingChat : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.shell.set(&shell_);
    app_.environment.set("CORVALUNE_DATA_DIR", temp_.path().string());
    app_.data_folder.path = temp_.path();
    app_.environment.set("CORVALUNE_MODEL_DIR", (temp_.path() / "cache").string());
    store_ = std::shared_ptr<store::StoreHandle>(corvalune::testing::open_store(temp_.path()));
    ASSERT_TRUE(store_);
    app_.store.set(store_);
    // The factory hands out the same scripted model each time, so the stages of a request draw on
    // one queue and the test can inspect what they sent.
    discover_.runs.make_model_client = [this] { return std::shared_ptr<StageClient>(model_); };
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    // The chat, workspace and summary commands share one dispatcher, because a test may prepare a
    // draft, save it and undo it in turn.
    ASSERT_TRUE(install_meeting_chat_commands(*dispatcher, chat_));
    ASSERT_TRUE(lib::ModuleLine<meeting_workspace::kModule>::install(*dispatcher, app_));
    ASSERT_TRUE(summary::install_summary_commands(
        *dispatcher, corvalune::testing::view_of<summary::kCommandsModule>(app_)));
    app_.dispatcher = dispatcher;
  }
  // The manager is stopped before the runtime given to the dispatcher shuts down. Both steps
  // happen while the store and the model still exist, as fixture members are destroyed only after
  // TearDown.
  void TearDown() override {
    discover_.manager.stop();
    runtime_->shutdown();
  }

  Answer call(const std::string& name, const Json& args) {
    return lib::testing::one_answer(handler_, name, "main", args.dump());
  }
  // A refusal is recorded as a test failure but does not end the test; the caller then gets a null
  // value, since the refusal text need not be JSON.
  Json ok_json(const std::string& name, const Json& args) {
    const Answer answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }
  void exec(const std::string& sql) { corvalune::testing::execute_sql(*store_, sql); }
  std::int64_t int_of(const std::string& sql) { return corvalune::testing::query_int(*store_, sql); }
  std::string text_of(const std::string& sql) {
    return corvalune::testing::query_text(*store_, sql).value_or("<none>");
  }

  // Lines are numbered from 0 and spaced one second apart: the third gets index 2, stable id u2
  // and the span 2000 to 2900 ms. Passing no summary stores NULL.
  std::int64_t recording(const std::optional<std::string>& summary, const std::vector<Line>& lines = {}) {
    auto db = store_->connection();
    auto insert = (*db)->prepare(
        "INSERT INTO sessions(started_at, ended_at, title, summary, summary_version) "
        "VALUES(1700000000, 1700003600, 'Budget review', ?1, 4)");
    EXPECT_TRUE(insert && insert->bind_all(summary) && insert->execute());
    // The id is taken before the lines are inserted, because each further insert changes what
    // last_insert_rowid returns.
    const std::int64_t id = (*db)->last_insert_rowid();
    int index = 0;
    for (const auto& line : lines) {
      auto row = (*db)->prepare(
          "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8)");
      EXPECT_TRUE(row && row->bind_all(id, index, "u" + std::to_string(index), line.source,
                                       std::int64_t{index} * 1000, std::int64_t{index} * 1000 + 900, line.speaker,
                                       line.text) &&
                  row->execute());
      ++index;
    }
    return id;
  }
  // Writing the row directly allows states and replies that a normal request would not leave
  // behind, such as a turn still pending or a reply that is not JSON. The client request id stays
  // NULL.
  std::int64_t turn(std::int64_t session, const std::string& instruction, const std::string& state,
                    const std::optional<std::string>& reply = std::nullopt,
                    const std::optional<std::string>& error = std::nullopt) {
    auto db = store_->connection();
    auto insert = (*db)->prepare(
        "INSERT INTO meeting_chat_turns(session_id, instruction, state, reply, error) VALUES(?1, ?2, ?3, ?4, ?5)");
    EXPECT_TRUE(insert && insert->bind_all(session, instruction, state, reply, error) && insert->execute());
    return (*db)->last_insert_rowid();
  }
  // Each saved change gives the summary another revision, so tests read it at the point of use or
  // keep an earlier value to compare with after an undo.
  std::string revision(std::int64_t session) {
    auto saved = summary::saved_summary(*store_, session);
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->revision : std::string();
  }
  // With the default null request id the same text can be sent repeatedly; a given id is accepted
  // only once.
  Answer ask(std::int64_t session, const std::string& instruction, const std::string& context = "summary",
             const Json& request_id = nullptr) {
    return call("prepare_meeting_reply", {{"sessionId", session},
                                          {"instruction", instruction},
                                          {"parentRunId", nullptr},
                                          {"editContext", context},
                                          {"clientRequestId", request_id}});
  }
  // Each reply serves one call. A request whose action is refused and asked again needs a second
  // action reply queued by the test.
  void route(const std::string& action_reply) {
    model_->reply("intent", R"({"editing":true})", 1);
    model_->reply("action", action_reply, 1);
  }

  // Declared first and therefore destroyed last, after the members that work with the store file
  // in this folder.
  corvalune::testing::TempDir temp_;
  corvalune::testing::FakeShell shell_;
  lib::Services app_;
  // This reference and chat_ point into app_, so app_ must be declared before them and outlive
  // them.
  discover::Lifecycle& discover_ = corvalune::testing::discover_view(app_);
  meeting_tools::ChatServices& chat_ = *lib::ModuleLine<meeting_tools::kModule>::view(app_).value();
  std::shared_ptr<store::StoreHandle> store_;
  std::shared_ptr<corvalune::testing::ScriptedStageModel> model_ =
      std::make_shared<corvalune::testing::ScriptedStageModel>();
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  // The handler is built before SetUp puts the store and the dispatcher into app_, so it has to
  // look them up when a command arrives.
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

// S2 occurs on both sides: twice among the system lines and once on the microphone. A rename
// limited to the meeting side therefore changes two lines out of three.
const std::vector<Line> kSpeakers = {{"system", "S1", "The budget is 40k for the kitchen."},
                                     {"system", "S2", "I will send the deck on Friday."},
                                     {"microphone", "S2", "Thanks, noted."},
                                     {"system", "S2", "And the menu after that."}};

TEST_F(MeetingChat, TheHistoryListsTheNewestTwoHundredTurnsAndShowsUnfinishedOnesAsInterrupted) {
  const auto empty = recording("Summary");
  EXPECT_EQ(ok_json("meeting_chat_turns", {{"sessionId", empty}}), Json::array());
  // A recording without turns answers an empty list, while an unknown recording is refused, so the
  // two cannot be confused.
  EXPECT_EQ(call("meeting_chat_turns", {{"sessionId", 999}}), rejected("This meeting is no longer available."));

  const auto id = recording("Summary");
  // These 249 turns and the pending one make 250. Keeping the newest 200 drops requests 1 to 50,
  // and since the list runs from oldest to newest it starts at request 51.
  for (int i = 1; i <= 249; ++i) turn(id, "request " + std::to_string(i), "kept");
  const auto pending = turn(id, "last request", "pending");
  const Json turns = ok_json("meeting_chat_turns", {{"sessionId", id}});
  ASSERT_EQ(turns.size(), 200u);
  EXPECT_EQ(turns.front()["instruction"], "request 51");
  EXPECT_EQ(turns.back(), (Json{{"id", pending},
                                {"client_request_id", nullptr},
                                {"parent_run_id", nullptr},
                                {"instruction", "last request"},
                                {"state", "interrupted"},
                                {"reply", nullptr},
                                {"error", nullptr}}));
  // Only the listing says interrupted; the stored state is left as pending.
  EXPECT_EQ(text_of(fmt::format("SELECT state FROM meeting_chat_turns WHERE id = {}", pending)), "pending");

  // One stored reply that is not JSON fails the whole listing.
  turn(id, "broken", "applied", std::string("{not json"));
  EXPECT_FALSE(call("meeting_chat_turns", {{"sessionId", id}}).ok);
}

TEST_F(MeetingChat, AReportPreviewDescribesTheTurnFromItsStateAndReply) {
  const auto id = recording("Summary");
  Json fifteen = Json::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back({{"title", "Task " + std::to_string(i)}, {"status", "open"}});
  struct Case {
    std::string state;
    std::optional<std::string> reply;
    std::optional<std::string> error;
    std::vector<std::string> lines;
    bool truncated = false;
  };
  // The preview is derived from state, reply and error without a model. Odd values are tolerated:
  // a new name given as the number 7 becomes empty text, and an updated count of -1 is shown as 0.
  // The answer holds at most twelve lines, so with fifteen tasks the heading and Task 0 to Task 10
  // remain and truncated becomes true.
  const std::vector<Case> cases = {
      {"kept", R"({"id":4,"text":"Draft text"})", std::nullopt, {"Kept the current summary."}},
      {"pending", std::nullopt, std::nullopt,
       {"Could not finish this request. The previous request was interrupted. Try again."}},
      {"failed", std::nullopt, "The model is busy.", {"Could not finish this request. The model is busy."}},
      {"cancelled", std::nullopt, std::nullopt, {"Request cancelled. Nothing was changed."}},
      {"applied", R"({"speaker_renamed":{"from":"S2","to":"Dana"}})", std::nullopt,
       {"Renamed S2 to Dana in this recording\u2019s transcript."}},
      {"applied", R"({"summary_renamed":{"from":"Ann","to":7}})", std::nullopt, {"Renamed Ann to  in the summary."}},
      {"applied",
       R"({"followups_changed":{"created":0,"updated":0,"items":[{"title":"Send deck","due":"Friday","status":"done"},{"title":"Book room","owner":"Ana","status":"open"}]}})",
       std::nullopt,
       {"No new follow-ups to add.", "Send deck \u00b7 Friday \u00b7 Done", "Book room \u00b7 Ana \u00b7 To do"}},
      {"applied", R"({"followups_changed":{"created":2,"updated":-1,"items":[],"skipped":3}})", std::nullopt,
       {"Follow-ups saved: 2 added, 0 updated.", "Skipped 3 existing follow-ups."}},
      {"applied", Json{{"followups_changed", {{"created", 15}, {"items", fifteen}}}}.dump(), std::nullopt,
       {"Follow-ups saved: 15 added, 0 updated.", "Task 0 \u00b7 To do", "Task 1 \u00b7 To do", "Task 2 \u00b7 To do",
        "Task 3 \u00b7 To do", "Task 4 \u00b7 To do", "Task 5 \u00b7 To do", "Task 6 \u00b7 To do",
        "Task 7 \u00b7 To do", "Task 8 \u00b7 To do", "Task 9 \u00b7 To do", "Task 10 \u00b7 To do"},
       true},
      {"applied", R"({"id":3})", std::nullopt, {"Summary changes applied."}},
      {"draft", R"({"id":3,"text":"  The proposed text  "})", std::nullopt, {"The proposed text"}},
      {"choice", R"({"rename_request":{"from":"S2","to":"Dana","speakers":["S2"],"summary_available":false}})",
       std::nullopt, {"Rename S2 to Dana"}},
      {"draft", std::nullopt, std::nullopt, {}},
      // A state or a follow-up status outside its words is shown as no known one.
      {"Applied", R"({"id":3})", std::nullopt, {}},
      {"applied", R"({"followups_changed":{"items":[{"title":"Call Ana","status":"Done"}]}})", std::nullopt,
       {"No new follow-ups to add.", "Call Ana"}},
  };
  for (const auto& c : cases) {
    // The spaces around the question are there on purpose, as the preview is expected to trim
    // them.
    const auto turn_id = turn(id, "  What changed?  ", c.state, c.reply, c.error);
    const Json preview = ok_json("meeting_chat_report_preview", {{"sessionId", id}, {"turnId", turn_id}});
    // These lines come from the app and not from the recording, so each one has no evidence and is
    // marked as unsupported.
    Json answer = Json::array();
    for (const auto& line : c.lines)
      answer.push_back({{"text", line}, {"evidence", Json::array()}, {"supported", false}, {"bullet", false}});
    EXPECT_EQ(preview, (Json{{"question", "What changed?"}, {"answer", answer}, {"passages", Json::array()},
                             {"truncated", c.truncated}}))
        << c.state << " " << c.reply.value_or("");
  }

  // The record keeps its member order, and an over-long question is cut.
  const auto long_turn = turn(id, std::string(2001, 'q'), "kept");
  // The raw text is compared here because parsing into Json sorts the keys and would hide their
  // order. The 2001 characters are cut to 2000, and cutting the question also sets truncated.
  const Answer long_preview = call("meeting_chat_report_preview", {{"sessionId", id}, {"turnId", long_turn}});
  EXPECT_EQ(long_preview.text,
            R"({"question":")" + std::string(2000, 'q') +
                R"(","answer":[{"text":"Kept the current summary.","evidence":[],"supported":false,"bullet":false}],"passages":[],"truncated":true})");

  const auto other = recording("Other");
  // The turn exists but belongs to another recording, so looking it up by turn id alone would
  // wrongly show it.
  const auto foreign = turn(other, "Elsewhere", "kept");
  EXPECT_EQ(call("meeting_chat_report_preview", {{"sessionId", id}, {"turnId", foreign}}),
            rejected("This meeting request is no longer available."));
}

TEST_F(MeetingChat, CancellingStopsOnlyThisRecordingsRequest) {
  EXPECT_EQ(call("cancel_meeting_draft", {{"sessionId", 0}}), rejected("Choose a saved meeting."));
  RunShares shares;
  // A meeting request holds the run slot under the negative of its recording id, here -8 for
  // recording 8. Cancelling for recording 7 still answers null but must leave this flag unset.
  ASSERT_TRUE(discover_.manager.begin_run(-8, shares));
  EXPECT_EQ(call("cancel_meeting_draft", {{"sessionId", 7}}), lib::testing::resolved("null"));
  EXPECT_FALSE(shares.cancel_flag->load());
  EXPECT_EQ(call("cancel_meeting_draft", {{"sessionId", 8}}), lib::testing::resolved("null"));
  EXPECT_TRUE(shares.cancel_flag->load());
  // The slot is released under the id it was taken with, since no command is running here to do
  // it.
  discover_.manager.end_run(-8);
}

TEST_F(MeetingChat, ASpeakerRenameWithOneMatchingLabelIsMadeAtOnceOnTheMeetingSideOnly) {
  const auto id = recording("Summary without names", kSpeakers);
  // The model writes "speaker 2" in lower case, while the transcript label is S2. The name has to
  // be matched to the label, and the answer should show the owner's own "Speaker 2".
  route(R"({"action":"rename_speaker","old_name":"speaker 2","new_name":"Dana","needs_transcript_evidence":true})");
  const Json reply = ok_json("prepare_meeting_reply", {{"sessionId", id},
                                                       {"instruction", "Rename Speaker 2 to Dana"},
                                                       {"parentRunId", nullptr},
                                                       {"editContext", "transcript"},
                                                       {"clientRequestId", "meeting-1-abc"}});
  const auto turn_id = int_of("SELECT max(id) FROM meeting_chat_turns");
  EXPECT_EQ(reply, (Json{{"speaker_renamed",
                          {{"from", "Speaker 2"}, {"to", "Dana"}, {"speakers", {"S2"}}, {"summary_available", false}}},
                         {"conversation_turn_id", turn_id}}));
  // Of the three S2 lines only the two from the system source become Dana.
  EXPECT_EQ(int_of(fmt::format("SELECT count(*) FROM utterances WHERE session_id = {} AND speaker = 'Dana'", id)), 2);
  EXPECT_EQ(text_of(fmt::format("SELECT speaker FROM utterances WHERE session_id = {} AND source = 'microphone'", id)),
            "S2");
  EXPECT_EQ(text_of(fmt::format("SELECT state FROM meeting_chat_turns WHERE id = {}", turn_id)), "applied");

  ASSERT_EQ(model_->labels(), (std::vector<std::string>{"intent", "action"}));
  const auto requests = model_->requests();
  // The action stage is given the distinct labels, so S2 is listed once despite its three lines.
  // It gets no transcript text, even though the action asks for evidence.
  EXPECT_EQ(Json::parse(requests[1].request.user),
            (Json{{"request", "Rename Speaker 2 to Dana"},
                  {"canonical_speaker_labels", {"S1", "S2"}},
                  {"visible_edit_context", "transcript"}}));
  EXPECT_EQ(requests[0].request.max_tokens, 32u);
  EXPECT_EQ(requests[1].request.max_tokens, 160u);
  // Each stage call carries its own tag, so calls of the same request can be told apart.
  EXPECT_NE(requests[0].tag, requests[1].tag);
  EXPECT_TRUE(requests[0].tag.starts_with("discover-meeting-intent-")) << requests[0].tag;
  // The slot is free again.
  EXPECT_FALSE(discover_.manager.busy());
}

TEST_F(MeetingChat, TwoMatchingLabelsWaitForTheOwnersChoiceWhichIsSettledOnce) {
  std::vector<Line> lines = kSpeakers;
  // This literal label makes the old name ambiguous: "Speaker 2" now matches both S2 and itself.
  // The summary contains the name too, which is why it is offered as a further target.
  lines.push_back({"system", "Speaker 2", "A label someone typed."});
  const auto id = recording("Speaker 2 sends the deck.", lines);
  route(R"({"action":"rename_speaker","old_name":"Speaker 2","new_name":"Dana","needs_transcript_evidence":false})");
  const Json reply = ok_json("prepare_meeting_reply", {{"sessionId", id},
                                                       {"instruction", "Rename Speaker 2 to Dana"},
                                                       {"parentRunId", nullptr},
                                                       {"editContext", "transcript"},
                                                       {"clientRequestId", nullptr}});
  const auto turn_id = reply["conversation_turn_id"].get<std::int64_t>();
  EXPECT_EQ(reply["rename_request"], (Json{{"from", "Speaker 2"},
                                           {"to", "Dana"},
                                           {"speakers", {"S2", "Speaker 2"}},
                                           {"summary_available", true}}));
  // Until the owner chooses, the proposal changes no line at all.
  EXPECT_EQ(int_of("SELECT count(*) FROM utterances WHERE speaker = 'Dana'"), 0);

  const Json settle = {{"sessionId", id}, {"turnId", turn_id}, {"speaker", "S9"}, {"expectedRevision", nullptr}};
  // A speaker outside the proposal is refused without using the choice up, so the valid call below
  // still succeeds on the same turn.
  EXPECT_EQ(call("resolve_meeting_rename", settle), rejected("That speaker was not part of this rename request."));
  Json chosen = settle;
  chosen["speaker"] = "S2";
  const Json applied = ok_json("resolve_meeting_rename", chosen);
  EXPECT_EQ(applied["conversation_turn_id"], turn_id);
  EXPECT_TRUE(applied.contains("speaker_renamed"));
  // Only the chosen label is renamed; the line labelled "Speaker 2" is not counted among the two.
  EXPECT_EQ(int_of("SELECT count(*) FROM utterances WHERE source = 'system' AND speaker = 'Dana'"), 2);
  // Confirming again answers the stored reply and renames nothing more.
  Json again = applied;
  // The first answer carries the turn id in addition to the stored reply, so it is removed before
  // comparing the two.
  again.erase("conversation_turn_id");
  EXPECT_EQ(ok_json("resolve_meeting_rename", chosen), again);
  // Once applied, the choice can no longer be dismissed, or the turn would say that a rename
  // already made had been declined.
  EXPECT_EQ(call("resolve_meeting_rename", {{"sessionId", id}, {"turnId", turn_id}, {"dismiss", true}}),
            rejected("This rename request is no longer available."));

  // A proposal the owner declines: once, then it is gone.
  const auto declined = turn(id, "Rename S1", "choice",
                             R"({"rename_request":{"from":"S1","to":"Ana","speakers":["S1"],"summary_available":false}})");
  EXPECT_EQ(call("resolve_meeting_rename", {{"sessionId", id}, {"turnId", declined}, {"dismiss", true}}),
            lib::testing::resolved("{}"));
  EXPECT_EQ(call("resolve_meeting_rename", {{"sessionId", id}, {"turnId", declined}, {"dismiss", true}}),
            rejected("This rename request is no longer available."));
  // A summary rename needs the revision the owner saw.
  const auto summary_choice = turn(
      id, "Rename", "choice", R"({"rename_request":{"from":"Speaker 2","to":"Ana","speakers":[],"summary_available":true}})");
  // With neither a speaker nor a dismissal the call means the summary. Refusing it for want of a
  // revision leaves the choice open for the next call.
  EXPECT_EQ(call("resolve_meeting_rename", {{"sessionId", id}, {"turnId", summary_choice}}),
            rejected("Reopen the summary before renaming it."));
  EXPECT_TRUE(ok_json("resolve_meeting_rename",
                      {{"sessionId", id}, {"turnId", summary_choice}, {"expectedRevision", revision(id)}})
                  .contains("summary_renamed"));
  // The summary still held "Speaker 2" up to here, which shows that the speaker rename above
  // touched the transcript alone.
  EXPECT_EQ(summary::saved_summary(*store_, id)->text, "Ana sends the deck.");
}

TEST_F(MeetingChat, ASummaryRenameKeepsTheOwnersSpellingCitationsAndCanBeUndone) {
  // The name occurs three times: in plain text, inside a bracketed note and in capitals. The first
  // and the last are replaced, the bracketed one stays, and [#0] must survive unchanged.
  const auto id = recording("Speaker 1 owns the budget [#0]. See [Speaker 1 notes]; SPEAKER 1 agreed.", kSpeakers);
  const std::string generated = revision(id);
  // The model returns the old name in lower case. The answer takes "Speaker 1" from the request,
  // and the new name goes in as typed, without a capital.
  route(R"({"action":"replace_summary_text","old_name":"speaker 1","new_name":"dario","needs_transcript_evidence":true})");
  const Json reply = ok_json("prepare_meeting_reply", {{"sessionId", id},
                                                       {"instruction", "Rename Speaker 1 into dario"},
                                                       {"parentRunId", nullptr},
                                                       {"editContext", nullptr},
                                                       {"clientRequestId", nullptr}});
  EXPECT_EQ(reply["summary_renamed"]["from"], "Speaker 1");
  EXPECT_EQ(reply["summary_renamed"]["to"], "dario");
  EXPECT_EQ(summary::saved_summary(*store_, id)->text, "dario owns the budget [#0]. See [Speaker 1 notes]; dario agreed.");
  const Json undone = ok_json("undo_meeting_summary", {{"sessionId", id}, {"expectedRevision", revision(id)}});
  // The undo returns to the very revision read before the rename, so callers holding that revision
  // can go on using it.
  EXPECT_EQ(undone["revision"], generated);
}

TEST_F(MeetingChat, RenameNamesMustBeTheOwnersOwnWords) {
  // Both attempts name words the request does not hold: the second failure is the answer.
  const auto id = recording("Anthropic and anthropic", kSpeakers);
  route(R"({"action":"replace_summary_text","old_name":"Anthropic","new_name":"Acme","needs_transcript_evidence":false})");
  // The second attempt answers with an array instead of an object and ends in the same refusal
  // about names, not in the one about an unknown action.
  model_->reply("action", R"(["rename_summary","Anthropic","Acme"])", 1);
  const Answer answer = ask(id, "Rename Anthropic and anthropic to Acme");
  EXPECT_EQ(answer, rejected("The model's rename action did not match the names you entered. Nothing was changed."));
  const auto requests = model_->requests();
  // One intent call and two action calls: the retry repeats only the action stage.
  ASSERT_EQ(requests.size(), 3u);
  // The retry tells the model why its first action was refused by adding the message to the end of
  // the system text.
  EXPECT_TRUE(requests[2].request.system.ends_with(
      " Your previous action failed validation: The model's rename action did not match the names you entered. "
      "Nothing was changed. Choose the action again and copy the names from the owner's request exactly, "
      "preserving its spelling. Do not substitute a canonical label for the owner's words."));
  EXPECT_NE(requests[1].tag, requests[2].tag);
  EXPECT_EQ(text_of("SELECT state FROM meeting_chat_turns"), "failed");

  struct Case {
    std::string request, name;
    bool old_name;
    std::set<std::string> spellings;
  };
  // An old name is also found through its speaker forms, so S2 yields "speaker 2", "Speaker2" and
  // "s2" as typed. For a new name only the name itself counts, in any case: "speaker 2" is no
  // spelling of S2 there. Repeated spaces are accepted, but the match must be a whole word, so
  // neither Anna nor S23 qualifies.
  const std::vector<Case> cases = {
      {"Rename speaker 2, Speaker2 and s2 to Dana", "S2", true, {"speaker 2", "Speaker2", "s2"}},
      {"Rename S2 to speaker 2", "S2", false, {"S2"}},
      {"Call her S2 now", "s2", false, {"S2"}},
      {"Rename Mary  Ann to Ann", "Mary Ann", true, {"Mary  Ann"}},
      {"Rename Anna to Ann", "Ann", true, {"Ann"}},
      {"Rename S23 to Bo", "S2", true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_spellings(c.request, c.name, c.old_name), c.spellings) << c.request;
}

TEST_F(MeetingChat, ReplacingANameTouchesWholeWordsOutsideCitations) {
  struct Case {
    std::string text, from;
    std::optional<std::string> result;
  };
  // No result means that nothing outside brackets matched, which a caller can tell from a changed
  // text. A bracket protects its contents only if it closes on the same line, so both names around
  // the line break are replaced. Spellings of the new name itself are brought to the given form:
  // "dana" and "DANA" become "Dana".
  const std::vector<Case> cases = {
      {"Ann met Anna; see [Ann's note]", "Ann", "Dana met Anna; see [Ann's note]"},
      {"Only [Ann] here", "Ann", std::nullopt},
      {"dana, Dana and DANA", "dana", "Dana, Dana and Dana"},
      {"Ann [unclosed\nAnn]", "Ann", "Dana [unclosed\nDana]"},
      {"Zoë agreed", "zoë", "Dana agreed"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_exact_name(c.text, c.from, "Dana"), c.result) << c.text;
}

TEST_F(MeetingChat, AQuestionGoesToResearchAndLeavesNoTurn) {
  const auto id = recording("Summary", kSpeakers);
  // The words before the JSON object are there to show that the reader finds the object inside
  // other text.
  model_->reply("intent", R"(Sure. {"editing": false})", 1);
  EXPECT_EQ(ask(id, "What did we decide about the budget?"), lib::testing::resolved("null"));
  // The null answer leaves no row behind, so a question sent to research does not appear in the
  // edit history.
  EXPECT_EQ(ok_json("meeting_chat_turns", {{"sessionId", id}}), Json::array());
  EXPECT_EQ(model_->labels(), std::vector<std::string>{"intent"});
  // An intent reply cut off after its value is still read.
  model_->reply("intent", R"({"editing": true)", 1);
  // The reply is queued twice because a refused action is asked for once more. Choosing research
  // contradicts the intent stage, which had already found an edit.
  model_->reply("action", R"({"action":"research","old_name":null,"new_name":null,"needs_transcript_evidence":true})", 2);
  EXPECT_EQ(ask(id, "Fix the summary"), rejected("An explicit edit request must select a meeting edit tool."));
  model_->reply("intent", "editing", 1);
  EXPECT_EQ(ask(id, "Fix the summary"),
            rejected("The model could not identify your meeting request. Nothing was changed. Try again."));
  // An action outside the tool list, even one differing only in case, is no action, twice over.
  model_->reply("intent", R"({"editing": true})", 1);
  model_->reply("action", R"({"action":"Revise_Summary","old_name":null,"new_name":null,"needs_transcript_evidence":true})", 2);
  EXPECT_EQ(ask(id, "Fix the summary"), rejected("The model returned an unknown meeting action. Nothing was changed."));
}

TEST_F(MeetingChat, ARequestIsCheckedBeforeItsTurnIsWritten) {
  const auto id = recording("Summary", kSpeakers);
  EXPECT_EQ(ask(id, "   "), rejected("Enter a request of up to 2,000 characters."));
  EXPECT_EQ(ask(id, std::string(2001, 'x')), rejected("Enter a request of up to 2,000 characters."));
  // One character beyond a limit of 64. The next call shows that an underscore is refused as well,
  // whereas letters, digits and hyphens pass elsewhere in these tests.
  EXPECT_EQ(ask(id, "Shorten", "summary", std::string(65, 'a')), rejected("Invalid meeting request identifier."));
  EXPECT_EQ(ask(id, "Shorten", "summary", "has_underscore"), rejected("Invalid meeting request identifier."));
  // The context is matched with its exact case while the arguments are read, so this refusal has
  // another wording and its own error code.
  EXPECT_EQ(
      ask(id, "Shorten", "Transcript"),
      rejected(
          "invalid args `editContext` for command `prepare_meeting_reply`: unknown variant `Transcript`, "
          "expected `summary` or `transcript`",
          "invalid_argument"));
  EXPECT_EQ(ask(999, "Shorten"), rejected("This meeting is no longer available."));
  // None of the refusals above wrote a turn, so input that fails these checks leaves nothing to
  // show in the history.
  EXPECT_EQ(int_of("SELECT count(*) FROM meeting_chat_turns"), 0);

  // While a Discover question runs the request fails, and its turn says so.
  RunShares shares;
  // A Discover question uses a positive id but takes the same single slot, so the meeting request
  // cannot start beside it.
  ASSERT_TRUE(discover_.manager.begin_run(41, shares));
  EXPECT_EQ(ask(id, "Shorten", "summary", "meeting-1"), rejected("A question is already being researched."));
  EXPECT_EQ(text_of("SELECT state || ':' || error FROM meeting_chat_turns"),
            "failed:A question is already being researched.");
  // The turn of the first attempt already holds the id meeting-1, so inserting another with the
  // same id breaks the uniqueness rule and writes no row.
  const Answer repeated =
      call("prepare_meeting_reply", {{"sessionId", id}, {"instruction", "Shorten"}, {"clientRequestId", "meeting-1"}});
  EXPECT_FALSE(repeated.ok);
  EXPECT_NE(repeated.text.find("UNIQUE"), std::string::npos) << repeated.text;
  EXPECT_EQ(ask(id, "Shorten").text, "A question is already being researched.");
  EXPECT_EQ(ask(id, "Shorten").text, "A question is already being researched.");
  // The first attempt and the two without an id make three. NULL ids do not collide with one
  // another, and the repeated id added nothing.
  EXPECT_EQ(int_of("SELECT count(*) FROM meeting_chat_turns"), 3);
  discover_.manager.end_run(41);
  // The slot is claimed before any stage is asked, so a busy manager costs no model call.
  EXPECT_TRUE(model_->requests().empty());
}

TEST_F(MeetingChat, FollowUpRequestsGoToTheFollowUpEngine) {
  const auto id = recording("Summary", kSpeakers);
  // The names x and y do not occur in the request, yet the answer is the follow-up refusal and not
  // the one about names: for this action they are not checked.
  route(R"({"action":"update_followups","old_name":"x","new_name":"y","needs_transcript_evidence":false})");
  EXPECT_EQ(ask(id, "Mark the deck follow-up done"),
            rejected("There are no editable local follow-ups in this meeting. Service drafts keep their existing "
                     "review."));
  EXPECT_EQ(text_of("SELECT state FROM meeting_chat_turns"), "failed");
}

TEST_F(MeetingChat, ACancelledRequestEndsWithTheRunsCancellationAndIsNoted) {
  const auto id = recording("Summary", kSpeakers);
  // The cancellation arrives while the intent call is still out, under the negative recording id.
  // The reply itself is valid, so the request has to notice the flag after the stage returns and
  // stop before choosing an action.
  model_->add({.label = "intent",
               .outcome = StageOutcome::reply(R"({"editing":true})"),
               .while_out = [this, id] { ASSERT_TRUE(discover_.manager.cancel(-id)); },
               .times = 1});
  EXPECT_EQ(ask(id, "Shorten the summary"), rejected("The Discover run was cancelled."));
  EXPECT_EQ(text_of("SELECT state || ':' || error FROM meeting_chat_turns"), "failed:The Discover run was cancelled.");
  std::ifstream log(temp_.path() / "diagnostics" / "failures-latest.ndjson");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string line((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(line.find(R"("kind":"meeting_action_failed")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("cancelRequested":true)"), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format(R"("sessionId":{})", id)), std::string::npos) << line;
  // A cancelled request must give the slot back too, or later requests would be refused as busy.
  EXPECT_FALSE(discover_.manager.busy());
}

// Adds what draft tests need: a full revision request with its scripted replies, and a way to
// change the recording's sources behind a draft's back.
class MeetingDrafts : public MeetingChat {
 protected:
  // A revision request answered with one excerpt and a draft citing it.
  Json draft_via_chat(std::int64_t id) {
    route(R"({"action":"revise_summary","old_name":null,"new_name":null,"needs_transcript_evidence":false})");
    // Both draft replies share one label, so their order matters: the first picks excerpts, the
    // second is the finished text. The quote is a literal part of the first transcript line.
    model_->reply("draft", R"({"excerpts":[{"key":"T1_0","quote":"budget is 40k"}]})", 1);
    // The two references differ in origin: [S1] names the excerpt just picked, while [#0] is
    // carried over from the existing summary, which must therefore contain it.
    model_->reply("draft", "## Decisions\n- The budget is 40k [S1], approved [#0]", 1);
    return ok_json("prepare_meeting_reply", {{"sessionId", id},
                                             {"instruction", "Make the summary shorter"},
                                             {"parentRunId", nullptr},
                                             {"editContext", "summary"},
                                             {"clientRequestId", nullptr}});
  }
  // The name also serves as the digest and is pasted into the SQL, so it must hold no single
  // quote.
  void add_document(std::int64_t id, const std::string& name) {
    exec(fmt::format("INSERT INTO meeting_documents(session_id, name, digest, original, markdown) "
                     "VALUES({}, '{}', '{}', x'00', '# Notes')",
                     id, name, name));
  }
};

TEST_F(MeetingDrafts, ARevisionDraftIsReviewedAppliedAndUndone) {
  const auto id = recording("## Decisions\n- Budget approved [#0]", kSpeakers);
  // Kept from before the draft so that the draft can be tied to it, the save can expect it and the
  // undo can be seen to return to it.
  const std::string generated = revision(id);
  const Json draft = draft_via_chat(id);
  ASSERT_TRUE(draft.contains("id")) << draft.dump();
  EXPECT_EQ(draft["text"], "## Decisions\n- The budget is 40k [S1], approved [#0]");
  // The key S1 is what the draft cites; the name S1 is the speaker of the quoted line, and they
  // only happen to be equal. The start is 0 because the quote comes from the line with index 0.
  // The reference [#0] adds no source.
  EXPECT_EQ(draft["sources"], (Json::array({{{"key", "S1"},
                                             {"kind", "transcript"},
                                             {"name", "S1"},
                                             {"text", "budget is 40k"},
                                             {"start_ms", 0},
                                             {"document_id", nullptr}}})));
  EXPECT_EQ(draft["summary_revision"], generated);
  const auto turn_id = draft["conversation_turn_id"].get<std::int64_t>();
  EXPECT_EQ(text_of(fmt::format("SELECT state FROM meeting_chat_turns WHERE id = {}", turn_id)), "draft");
  // One excerpt window, announced to the main window.
  const auto emitted = shell_.emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().event, "corvalune://meeting-draft-progress");
  EXPECT_EQ(Json::parse(emitted.back().payload), (Json{{"session_id", id}, {"current", 1}, {"total", 1}}));

  const Json listed = ok_json("meeting_context_drafts", {{"sessionId", id}});
  ASSERT_EQ(listed.size(), 1u);
  Json stored = draft;
  // The turn id belongs to the chat answer only; the stored draft does not carry it.
  stored.erase("conversation_turn_id");
  EXPECT_EQ(listed[0], stored);
  EXPECT_EQ(ok_json("review_meeting_draft", {{"sessionId", id}, {"draftId", draft["id"]}}), stored);

  // A wrong revision leaves draft, turn and summary as they were.
  EXPECT_EQ(call("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", "edit:99"}, {"text", "x"},
                                          {"draftId", draft["id"]}}),
            rejected("The summary changed. Reopen it before applying your edit; your draft has been kept."));
  // The draft must outlive the refused save, since the message promises that it was kept and the
  // next call applies it.
  EXPECT_EQ(int_of("SELECT count(*) FROM meeting_chat_drafts"), 1);
  // Passing the draft id does more than save the text: the turn becomes applied, the draft row is
  // removed and its sources move to the summary edit.
  const Json saved = ok_json("save_meeting_summary", {{"sessionId", id},
                                                      {"expectedRevision", generated},
                                                      {"text", draft["text"]},
                                                      {"draftId", draft["id"]}});
  EXPECT_EQ(saved["text"], draft["text"]);
  EXPECT_EQ(text_of(fmt::format("SELECT state FROM meeting_chat_turns WHERE id = {}", turn_id)), "applied");
  EXPECT_EQ(int_of("SELECT count(*) FROM meeting_chat_drafts"), 0);
  EXPECT_EQ(Json::parse(text_of("SELECT sources FROM meeting_summary_edits")), draft["sources"]);
  // Dismissing the applied draft's id afterwards keeps the turn applied.
  EXPECT_EQ(call("dismiss_meeting_draft", {{"sessionId", id}, {"draftId", draft["id"]}}), lib::testing::resolved("null"));
  EXPECT_EQ(text_of(fmt::format("SELECT state FROM meeting_chat_turns WHERE id = {}", turn_id)), "applied");

  const Json undone = ok_json("undo_meeting_summary", {{"sessionId", id}, {"expectedRevision", saved["revision"]}});
  // Undoing the only edit brings back the generated revision and text, not a further edit with the
  // old wording.
  EXPECT_EQ(undone["revision"], generated);
  EXPECT_EQ(undone["text"], "## Decisions\n- Budget approved [#0]");
}

TEST_F(MeetingDrafts, ADraftWhoseSourcesOrSummaryMovedOnIsRefusedUntilItIsCurrentAgain) {
  const auto id = recording("## Decisions\n- Budget approved [#0]", kSpeakers);
  const Json draft = draft_via_chat(id);
  const Json review = {{"sessionId", id}, {"draftId", draft["id"]}};
  // A new document changes what a draft could have drawn on, so the draft is refused although its
  // own excerpt is unaffected. Deleting the document restores the earlier sources and the same
  // draft is accepted again.
  add_document(id, "plan.md");
  EXPECT_EQ(call("review_meeting_draft", review),
            rejected("The draft's sources have changed. Create a new draft before applying it."));
  exec("DELETE FROM meeting_documents");
  EXPECT_TRUE(call("review_meeting_draft", review).ok);
  const Json edited =
      ok_json("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", revision(id)}, {"text", "Mine"}});
  EXPECT_EQ(call("review_meeting_draft", review),
            rejected("Your summary has changed since this draft. Create a new draft using your latest edits."));
  // The draft was tied to the generated revision. Undo restores exactly that revision, so the
  // draft becomes current without being written anew.
  ok_json("undo_meeting_summary", {{"sessionId", id}, {"expectedRevision", edited["revision"]}});
  EXPECT_TRUE(call("review_meeting_draft", review).ok);

  // Ten newer drafts push it out of reach; the row stays.
  for (int i = 0; i < 10; ++i) {
    // With these ten there are eleven drafts. The listing and the lookup reach only the newest
    // ten, which leaves out the one made through the chat.
    exec(fmt::format("INSERT INTO meeting_chat_drafts(session_id, instruction, text, sources, summary_revision, "
                     "fingerprint) VALUES({}, 'x', 'y', '[]', 'r', 'f')",
                     id));
  }
  EXPECT_EQ(call("review_meeting_draft", review), rejected("This draft is no longer available."));
  EXPECT_EQ(ok_json("meeting_context_drafts", {{"sessionId", id}}).size(), 10u);
  // Dismissing keeps the current summary: the waiting turn becomes "kept".
  EXPECT_EQ(call("dismiss_meeting_draft", review), lib::testing::resolved("null"));
  EXPECT_EQ(text_of("SELECT state FROM meeting_chat_turns"), "kept");
}

TEST_F(MeetingDrafts, TheDraftOnlyCommandWritesNoTurnAndRefusesUncitedDrafts) {
  const auto id = recording("## Decisions\n- Budget approved [#0]", kSpeakers);
  // No excerpts are picked, so the only reference the text could carry is one from the summary.
  // The first text has none and is refused; the second keeps [#0] and passes.
  model_->reply("draft", R"({"excerpts":[]})", 1);
  model_->reply("draft", "## Decisions\n- Approved", 1);
  EXPECT_EQ(call("draft_meeting_context", {{"sessionId", id}, {"instruction", "Shorten it"}}),
            rejected("The model returned a draft without source references. Use Edit summary to make this change, "
                     "or retry with a more specific request."));
  model_->reply("draft", R"({"excerpts":[]})", 1);
  model_->reply("draft", "## Decisions\n- Approved [#0]", 1);
  const Json draft = ok_json("draft_meeting_context", {{"sessionId", id}, {"instruction", "Shorten it"}});
  // The kept [#0] satisfies the citation check but names no excerpt, so the list of sources is
  // empty.
  EXPECT_EQ(draft["sources"], Json::array());
  EXPECT_FALSE(draft.contains("conversation_turn_id"));
  EXPECT_EQ(int_of("SELECT count(*) FROM meeting_chat_turns"), 0);
  // Each command made two draft calls and no intent or action call, because this command already
  // implies a revision.
  EXPECT_EQ(model_->labels(), (std::vector<std::string>{"draft", "draft", "draft", "draft"}));
}

TEST(DraftCitations, EachReferenceMustNameASuppliedSourceOrAReferenceOfTheSummary) {
  const std::vector<summary::PromptSource> sources = {{"S2", "transcript", "Ana", "text", 0, std::nullopt},
                                                      {"S5", "document", "plan.md", "text", std::nullopt, 7}};
  const std::string summary = "Kept [#12] and [#12, #15].";
  struct Case {
    std::string draft;
    Result<std::set<std::string>> result;
  };
  // Old references are compared as whole brackets: "[#12, #15]" stands in the summary and passes,
  // while the same numbers reordered do not. The result lists only the supplied keys that were
  // cited, so a draft with old references alone gives an empty set. Brackets such as [S] or [note]
  // do not count as references, which gives a different error from an unknown [S3].
  const std::vector<Case> cases = {
      {"Only [#12] stays.", std::set<std::string>{}},
      {"Both [#12, #15] stay.", std::set<std::string>{}},
      {"Reordered [#15, #12].", fail(uncoded, std::string(kUnknownCitation))},
      {"New [S2] and [S5], old [#12].", std::set<std::string>{"S2", "S5"}},
      {"Unknown [S3].", fail(uncoded, std::string(kUnknownCitation))},
      {"Not a reference [S] or [note].", fail(uncoded, std::string(kNoReferences))},
  };
  for (const auto& c : cases) EXPECT_EQ(check_draft_citations(c.draft, sources, summary), c.result) << c.draft;
}

}  // namespace
}  // namespace corvalune::discover::meeting_tools
