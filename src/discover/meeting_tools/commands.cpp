/*
 * Handles the meeting chat commands: it reads a call's arguments, works on the store or starts a
 * run, and returns the reply as text. A request becomes a row in meeting_chat_turns first, in
 * state pending; the run's outcome is then recorded on that row. A rename that needs a decision
 * waits in state choice until resolve_meeting_rename applies or dismisses it. Cancelling goes
 * through the run manager instead and uses the slot number that the run took. Argument and store
 * errors return through TRY before anything is written.
 */
#include "discover/meeting_tools/commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "command/args.h"
#include "discover/discover_manager.h"
#include "discover/meeting_tools/chat_run.h"
#include "discover/meeting_tools/draft_writer.h"
#include "discover/meeting_tools/intent.h"
#include "discover/meeting_tools/turns.h"
#include "discover/runs.h"
#include "discover/threads.h"
#include "store/recording_edits.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "summary/store.h"

namespace corvalune::discover::meeting_tools {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

inline constexpr std::string_view kRenameGone = "This rename request is no longer available.";
inline constexpr std::string_view kInvalidRename = "Invalid saved rename request.";
inline constexpr std::string_view kReopenSummary = "Reopen the summary before renaming it.";
// Differs from kLabelChanged: here the speaker was not among those saved with the request, there
// it was offered but no longer matches.
inline constexpr std::string_view kSpeakerNotOffered = "That speaker was not part of this rename request.";
inline constexpr std::string_view kLabelChanged =
    "That speaker label has changed. Reopen the transcript before renaming it.";
inline constexpr std::string_view kRenameUnfinished = "The rename could not finish.";
inline constexpr std::string_view kInvalidRequestId = "Invalid meeting request identifier.";
inline constexpr std::string_view kNoDraftCreated = "No draft was created.";
inline constexpr std::size_t kRequestIdChars = 64;

// Handlers ask for the store on each call and keep no handle between calls, so a store that isn't
// open shows up as an ordinary command error.
Result<std::shared_ptr<store::StoreHandle>> chat_store(ChatServices& services) {
  return store::require_open(services.runs.store);
}

// An empty optional becomes the JSON word null, so the caller can parse the result either way.
CommandValue json_reply(const std::optional<nlohmann::ordered_json>& reply) {
  return CommandValue{reply ? base::json::to_compact_string(*reply) : std::string("null")};
}

// Size is counted in bytes, which equals characters here because only ASCII letters, digits and
// hyphens pass. A 36-character UUID is accepted; an empty id, one with an underscore and one of 65
// characters are refused.
bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kRequestIdChars) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return base::is_ascii_alnum(c) || c == '-'; });
}

// resolve_rename searches the same recent_turns list, so a rename can be settled only while its
// turn is still among those returned here.
Result<CommandValue> meeting_chat_turns(ChatServices& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(chat_store(services));
  return CommandValue{turns_json(TRY(recent_turns(*store, recording)))};
}

Result<CommandValue> latest_meeting_chat(ChatServices& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(chat_store(services));
  // Called only for its error, which ends the command before the conversation is looked up.
  TRY(summary::saved_summary(*store, recording));
  const auto run = TRY(meeting_conversation_newest_run(*store, recording));
  return CommandValue{run ? std::to_string(*run) : std::string("null")};
}

Result<CommandValue> cancel_meeting_draft(ChatServices& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  // Chat slots are negative. Without this check a sessionId of -5 would be negated to 5 and
  // address a slot that is no chat request's.
  if (recording < 1) return fail(uncoded, std::string(kChooseMeeting));
  // Only this recording's chat request is stopped; another run keeps going.
  TRY(services.runs.manager.cancel(-recording));
  return CommandValue{};
}

Result<CommandValue> meeting_chat_report_preview(ChatServices& services, const CommandCall& call) {
  const Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::int64_t turn = TRY(args.int64("turnId"));
  auto store = TRY(chat_store(services));
  return CommandValue{write_feedback_preview(TRY(turn_report_preview(*store, recording, turn)))};
}

// Settles a rename that was left to the user. Without a speaker the name is replaced in the
// summary, with one that speaker's label is renamed. The new name comes from the request saved on
// the turn, never from the call, so the caller can choose the target but not the text.
Result<std::optional<nlohmann::ordered_json>> resolve_rename(store::StoreHandle& store, std::int64_t recording,
                                                             std::int64_t turn_id, const std::optional<std::string>& speaker,
                                                             const std::optional<std::string>& expected_revision) {
  const auto turns = TRY(recent_turns(store, recording));
  const auto found = std::find_if(turns.begin(), turns.end(), [&](const ChatTurn& t) { return t.id == turn_id; });
  if (found == turns.end()) return fail(uncoded, std::string(kRenameGone));
  if (found->state == ChatTurnState::applied) {
    // A second confirmation repeats the first answer.
    if (!found->reply) return fail(uncoded, std::string(kRenameGone));
    // Returns before the speaker is looked at, so a repeat with another choice gets the first
    // answer too and renames nothing further.
    return std::optional(nlohmann::ordered_json(*found->reply));
  }
  // Past this point the turn must still be waiting for a choice and hold the saved request; a
  // pending or cancelled turn ends here.
  if (found->state != ChatTurnState::choice || !found->reply || !found->reply->is_object())
    return fail(uncoded, std::string(kRenameGone));
  const auto saved = found->reply->find("rename_request");
  if (saved == found->reply->end()) return fail(uncoded, std::string(kRenameGone));
  auto request = RenameRequest::from_value(*saved);
  if (!request) return fail(uncoded, std::string(kInvalidRename));
  ChatOutcome outcome;
  if (!speaker) {
    // The revision has to come from the caller, since time may have passed since the offer.
    // Reading the current one here would hide that the summary the user saw has been replaced.
    if (!expected_revision) return fail(uncoded, std::string(kReopenSummary));
    outcome = ChatOutcome::of_rename(ChatOutcome::Kind::summary_renamed,
                                     TRY(rename_in_summary(store, recording, *expected_revision, request->from, request->to)));
  } else {
    if (std::find(request->speakers.begin(), request->speakers.end(), *speaker) == request->speakers.end())
      return fail(uncoded, std::string(kSpeakerNotOffered));
    // The saved offer may be old, so the candidates are computed again. If speakers A and B were
    // offered and B has been relabelled since, choosing B passes the first check and fails this
    // one.
    const auto fresh = TRY(rename_candidates(store, recording, request->from, request->to));
    if (std::find(fresh.speakers.begin(), fresh.speakers.end(), *speaker) == fresh.speakers.end())
      return fail(uncoded, std::string(kLabelChanged));
    // Must come before the next statement, which moves the request and its new name into the
    // outcome.
    TRY(store::rename_session_speaker(store, recording, *speaker, request->to));
    outcome = ChatOutcome::of_rename(ChatOutcome::Kind::speaker_renamed, std::move(*request));
  }
  const auto reply = TRY(record_outcome(store, recording, turn_id, outcome));
  if (!reply) return fail(uncoded, std::string(kRenameUnfinished));
  return reply;
}

// Either dismisses the proposal or passes the choice to resolve_rename. A missing dismiss counts
// as false; when it is true, speaker and expectedRevision are still parsed but play no part.
Result<CommandValue> resolve_meeting_rename(ChatServices& services, const CommandCall& call) {
  const Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::int64_t turn = TRY(args.int64("turnId"));
  const auto speaker = TRY(args.optional_string("speaker"));
  const auto expected = TRY(args.optional_string("expectedRevision"));
  const bool dismiss = TRY(args.optional_boolean("dismiss")).value_or(false);
  auto store = TRY(chat_store(services));
  if (dismiss) {
    auto db = TRY(store->connection());
    // The state condition makes test and change one statement. A turn that is already applied,
    // already cancelled or in another recording matches no row, and the count below reports it.
    auto update = TRY(db->prepare(
        "UPDATE meeting_chat_turns SET state='cancelled' WHERE session_id=?1 AND id=?2 AND state='choice'"));
    TRY(update.bind_all(recording, turn));
    if (TRY(update.execute()) != 1) return fail(uncoded, std::string(kRenameGone));
    return CommandValue{"{}"};
  }
  return json_reply(TRY(resolve_rename(*store, recording, turn, speaker, expected)));
}

// Checks everything it can before the insert, so a refused request leaves no turn behind. After
// the insert, a failed run is an outcome like any other and is recorded on the turn, not returned
// as a command error.
Result<CommandValue> prepare_meeting_reply(ChatServices& services, const CommandCall& call) {
  // 1. The arguments.
  const Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::string instruction = TRY(args.string("instruction"));
  const auto parent = TRY(args.optional_int64("parentRunId"));
  const auto context = TRY(args.optional_string("editContext"));
  const auto request_id = TRY(args.optional_string("clientRequestId"));
  // Two cases give no value here, a missing argument and an unknown word, and only the second is
  // an error: "notes" is refused, while a missing editContext runs as a request outside the
  // transcript.
  const auto edit_context = context ? kEditContextWords.parse(*context) : std::nullopt;
  if (context && !edit_context) {
    return fail(command::invalid_args_text(
        call.name, "editContext", "unknown variant `" + *context + "`, expected `summary` or `transcript`"));
  }
  // 2–6. The store, the recording, the request, its identifier and the conversation it continues.
  auto store = TRY(chat_store(services));
  TRY(summary::saved_summary(*store, recording));
  if (!request_length_ok(instruction)) return fail(uncoded, std::string(kRequestLength));
  if (request_id && !valid_request_id(*request_id)) return fail(uncoded, std::string(kInvalidRequestId));
  // The text is dropped; this only rejects early a parent run that belongs to another meeting or
  // is too long. The draft writer's path loads it again.
  if (parent) TRY(previous_discussion(*store, recording, *parent));
  // 7. The turn, pending until the outcome is recorded.
  std::int64_t turn_id = 0;
  {
    // The block returns the connection before the run, which takes connections of its own.
    auto db = TRY(store->connection());
    auto insert = TRY(db->prepare(
        "INSERT INTO meeting_chat_turns(session_id,client_request_id,parent_run_id,instruction,state) "
        "VALUES(?1,?2,?3,?4,'pending')"));
    TRY(insert.bind_all(recording, request_id, parent, instruction));
    TRY(insert.execute());
    // SQLite keeps the last row id per connection, so it has to be read from the one that did the
    // insert, before that connection is given back.
    turn_id = db->last_insert_rowid();
  }
  // 8. The run.
  const ChatOutcome outcome =
      spawn_chat_run(services, ChatInput{.recording = recording,
                                         .instruction = instruction,
                                         .parent_run_id = parent,
                                         .transcript_context = edit_context == EditContext::transcript,
                                         .draft_mode = false});
  // 9–10. The outcome on the turn.
  auto still_open = TRY(chat_store(services));
  return json_reply(TRY(record_outcome(*still_open, recording, turn_id, outcome)));
}

// Inserts no turn and names no parent run, so nothing of this request enters the chat history. The
// length of the instruction is not checked here but by the draft writer, whose refusal arrives as
// an error outcome.
Result<CommandValue> draft_meeting_context(ChatServices& services, const CommandCall& call) {
  const Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::string instruction = TRY(args.string("instruction"));
  const ChatOutcome outcome = spawn_chat_run(
      services, ChatInput{.recording = recording, .instruction = instruction, .draft_mode = true});
  if (outcome.kind == ChatOutcome::Kind::draft) return CommandValue{meeting_workspace::draft_value(*outcome.draft)};
  if (outcome.kind == ChatOutcome::Kind::error) return fail(uncoded, outcome.message);
  return fail(uncoded, std::string(kNoDraftCreated));
}

}  // namespace

// The names here and in kCommands of the header are the same set and have to be kept in step.
Result<void> install_meeting_chat_commands(command::Registrar& registrar, ChatServices& services) {
  return command::install(registrar, services,
                          {{"meeting_chat_turns", meeting_chat_turns},
                           {"latest_meeting_chat", latest_meeting_chat},
                           {"cancel_meeting_draft", cancel_meeting_draft},
                           {"meeting_chat_report_preview", meeting_chat_report_preview},
                           {"resolve_meeting_rename", resolve_meeting_rename},
                           {"prepare_meeting_reply", prepare_meeting_reply},
                           {"draft_meeting_context", draft_meeting_context}});
}

}  // namespace corvalune::discover::meeting_tools
