/*
 * Writes how a chat request ended onto its row in meeting_chat_turns and hands the matching reply
 * back. Follow-up changes go through one transaction that saves them together with the turn,
 * research deletes the row, and an error is stored and then returned as a failure. The remaining
 * kinds build a reply object that finish_turn stores as compact JSON. Rows are addressed by turn
 * id and recording together, so an id from another recording matches nothing.
 */
#include "discover/meeting_tools/outcome.h"

#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "meeting_followups/meeting.h"
#include "meeting_followups/save.h"
#include "discover/words/dialogue_words.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::discover::meeting_tools {
namespace {

using Ordered = nlohmann::ordered_json;

// Counts Unicode scalars rather than bytes, so a cut cannot split a multi-byte character: with a
// limit of 2, "äöü" (6 bytes) becomes "äö" (4 bytes).
std::string first_chars(std::string_view text, std::size_t limit) {
  const std::u32string scalars = base::decode_utf8(text);
  if (scalars.size() <= limit) return std::string(text);
  return base::encode_utf8(std::u32string_view(scalars).substr(0, limit));
}

Result<void> finish_turn(store::StoreHandle& store, std::int64_t recording, std::int64_t turn_id,
                         ChatTurnState state, const std::optional<std::string>& reply,
                         const std::optional<std::string>& error) {
  auto db = TRY(store.connection());
  auto update =
      TRY(db->prepare("UPDATE meeting_chat_turns SET state=?3,reply=?4,error=?5 WHERE session_id=?1 AND id=?2"));
  TRY(update.bind_all(recording, turn_id, kChatTurnStateWords.word(state), reply, error));
  TRY(update.execute());
  return ok();
}

// A type of its own so that record_outcome can tell this failure, which must leave the row as it
// is, from the plain text failures it stores as failed.
struct StillPending {
  std::string message;
};

// Saves the follow-up changes and finishes the turn in one transaction. A turn that is no longer pending
// is reported apart: its stored state is left alone.
Result<Ordered, std::variant<StillPending, std::string>> save_followups(store::StoreHandle& store,
                                                                         std::int64_t recording, std::int64_t turn_id,
                                                                         const meeting_followups::ProposalSet& set) {
  using Failure = std::variant<StillPending, std::string>;
  auto db = store.connection();
  if (!db) return std::unexpected(Failure(db.error().text()));
  Ordered reply;
  std::optional<StillPending> not_pending;
  // An immediate transaction takes SQLite's write lock before the first read, so no other
  // connection can finish the turn or change the follow-ups between the checks and the writes.
  const auto stored = store::in_immediate_transaction(**db, [&]() -> Result<void> {
    auto state = TRY((*db)->prepare("SELECT state FROM meeting_chat_turns WHERE id=?1 AND session_id=?2"));
    TRY(state.bind_all(turn_id, recording));
    if (!TRY(state.step())) return fail(uncoded, std::string("Query returned no rows"));
    if (kChatTurnStateWords.parse(state.column_text(0)) != ChatTurnState::pending) {
      // Kept outside the lambda because the transaction's own failure carries only the text, which
      // would not show that the turn must be left alone.
      not_pending = StillPending{std::string(kFollowUpFinished)};
      return fail(uncoded, std::string(kFollowUpFinished));
    }
    state.reset();
    const auto context = TRY(meeting_followups::load_meeting(**db, recording));
    // The meeting is loaded again under the lock; proposals prepared against an older state stop
    // here, before the first write.
    if (context.fingerprint != set.fingerprint) return fail(uncoded, std::string(kFollowUpsMoved));
    const Ordered saved = TRY(meeting_followups::save_to_workflow_run(
        **db, recording, context, set, "meeting_chat", "meeting-chat:" + std::to_string(turn_id),
        nlohmann::json{{"chat_turn_id", turn_id}, {"session_id", recording}}));
    // This stored reply already holds conversation_turn_id, while record_outcome adds it to the
    // other replies only after storing them.
    reply = Ordered{{"followups_changed", saved}, {"conversation_turn_id", turn_id}};
    auto finish = TRY((*db)->prepare(
        "UPDATE meeting_chat_turns SET state='applied',reply=?3,error=NULL WHERE id=?1 AND session_id=?2 "
        "AND state='pending'"));
    TRY(finish.bind_all(turn_id, recording, base::json::to_compact_string(reply)));
    // The follow-ups are already written at this point, so a turn that did not change must fail
    // the transaction and not commit them alone.
    if (TRY(finish.execute()) != 1) {
      not_pending = StillPending{std::string(kFollowUpInterrupted)};
      return fail(uncoded, std::string(kFollowUpInterrupted));
    }
    return ok();
  });
  if (not_pending) return std::unexpected(Failure(*not_pending));
  if (!stored) return std::unexpected(Failure(stored.error().text()));
  return reply;
}

}  // namespace

// The optional that belongs to the kind must be filled, as ChatOutcome's factory functions do,
// because it is dereferenced directly.
Result<std::optional<Ordered>> record_outcome(store::StoreHandle& store, std::int64_t recording, std::int64_t turn_id,
                                              const ChatOutcome& outcome) {
  using Kind = ChatOutcome::Kind;
  if (outcome.kind == Kind::followups_changed) {
    auto saved = save_followups(store, recording, turn_id, *outcome.followups);
    if (saved) return std::optional<Ordered>(std::move(*saved));
    if (const auto* pending = std::get_if<StillPending>(&saved.error())) return fail(uncoded, pending->message);
    const std::string message = std::get<std::string>(saved.error());
    // Runs after the transaction has ended, so the failed state is not undone with it. Only the
    // stored copy is shortened; the caller gets the whole message.
    TRY(finish_turn(store, recording, turn_id, ChatTurnState::failed, std::nullopt,
                    first_chars(message, kStoredErrorChars)));
    return fail(uncoded, message);
  }
  if (outcome.kind == Kind::research) {
    auto db = TRY(store.connection());
    auto remove = TRY(db->prepare("DELETE FROM meeting_chat_turns WHERE session_id=?1 AND id=?2"));
    TRY(remove.bind_all(recording, turn_id));
    TRY(remove.execute());
    return std::optional<Ordered>();
  }
  if (outcome.kind == Kind::error) {
    TRY(finish_turn(store, recording, turn_id, ChatTurnState::failed, std::nullopt,
                    first_chars(outcome.message, kStoredErrorChars)));
    return fail(uncoded, outcome.message);
  }
  Ordered reply;
  // Finished renames keep this value; a draft and a rename request still wait for the owner and
  // replace it below.
  ChatTurnState state = ChatTurnState::applied;
  switch (outcome.kind) {
    case Kind::draft:
      reply = outcome.draft->to_json();
      state = ChatTurnState::draft;
      break;
    case Kind::rename_request:
      reply = Ordered{{"rename_request", outcome.rename->to_value()}};
      state = ChatTurnState::choice;
      break;
    case Kind::speaker_renamed:
      reply = Ordered{{"speaker_renamed", outcome.rename->to_value()}};
      break;
    case Kind::summary_renamed:
      reply = Ordered{{"summary_renamed", outcome.rename->to_value()}};
      break;
    default:
      break;
  }
  TRY(finish_turn(store, recording, turn_id, state, base::json::to_compact_string(reply), std::nullopt));
  reply["conversation_turn_id"] = turn_id;
  return std::optional<Ordered>(std::move(reply));
}

}  // namespace corvalune::discover::meeting_tools
