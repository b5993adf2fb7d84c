/*
 * Reads a recording's chat turns back and presents them as records, as JSON or as the preview of a
 * feedback report. recent_turns does the reading for both uses in this code: its result is what
 * turns_json writes, and turn_report_preview picks one turn from it. The preview passes that turn
 * through answer_lines, which words the stored state and reply as sentences, and then cuts them to
 * the limits below. The reply keys looked up there are the ones record_outcome stores.
 */
#include "discover/meeting_tools/turns.h"

#include "base/json.h"
#include "base/text.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "summary/store.h"

namespace corvalune::discover::meeting_tools {
namespace {

std::string_view status_label(FollowupStatus status) {
  switch (status) {
    case FollowupStatus::open:
      return "To do";
    case FollowupStatus::done:
      return "Done";
    case FollowupStatus::cancelled:
      return "Cancelled";
  }
  return {};
}

constexpr std::size_t kQuestionChars = 2000;
constexpr std::size_t kLineChars = 1500;
constexpr std::size_t kPreviewLines = 12;

// `text` trimmed; longer than `limit` characters: its first `limit` with trailing white space removed.
std::string cut_trimmed(std::string_view text, std::size_t limit, bool& truncated) {
  // The flag is only ever set here, not cleared, so one flag can collect cuts over several calls.
  // The cut is trimmed again because it may end in white space: "ab cd" with a limit of 3 gives
  // "ab " and then "ab".
  const std::u32string scalars = base::decode_utf8(base::trim(text));
  if (scalars.size() <= limit) return std::string(base::trim(text));
  truncated = true;
  const std::string cut = base::encode_utf8(scalars.substr(0, limit));
  return std::string(base::trim(cut));
}

// Reads a count leniently: a missing member, a negative number, a fraction or another type gives
// 0. The JSON library keeps signed and unsigned integers apart, so both are accepted.
std::uint64_t count_member(const nlohmann::json& object, const char* name) {
  const auto* found = base::json::find_member(object, name);
  if (!found) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 0;
}

// Adds only " to " itself; the outer parts must bring their own spaces. "Renamed ", Ana, Eva and "
// in the summary." give "Renamed Ana to Eva in the summary."
std::string rename_line(std::string_view pattern_before, const nlohmann::json& request, std::string_view after) {
  return std::string(pattern_before) + base::json::text_or_empty(request, "from") + " to " + base::json::text_or_empty(request, "to") +
         std::string(after);
}

// Builds a line of totals, then one line per item, then the skipped count if it is above 0. Two
// created and one updated give "Follow-ups saved: 2 added, 1 updated."
std::vector<std::string> followup_lines(const nlohmann::json& changed) {
  std::vector<std::string> lines;
  const std::uint64_t created = count_member(changed, "created");
  const std::uint64_t updated = count_member(changed, "updated");
  if (created == 0 && updated == 0) {
    lines.emplace_back("No new follow-ups to add.");
  } else {
    lines.push_back("Follow-ups saved: " + std::to_string(created) + " added, " + std::to_string(updated) +
                    " updated.");
  }
  if (const auto* items = base::json::find_member(changed, "items"); items && items->is_array()) {
    for (const auto& item : *items) {
      std::vector<std::string> parts;
      for (const char* field : {"title", "owner", "due"}) {
        std::string value = item.is_object() ? base::json::text_or_empty(item, field) : std::string();
        if (!value.empty()) parts.push_back(std::move(value));
      }
      // A status word that does not parse leaves the part out and keeps the rest of the line.
      if (const auto status = kFollowupStatusWords.parse(item.is_object() ? base::json::text_or_empty(item, "status") : std::string()))
        parts.emplace_back(status_label(*status));
      std::string line;
      // The separator goes in only once the line has text, and empty fields were dropped before,
      // so a done item without a due date reads "Send deck · Ana · Done".
      for (const auto& part : parts) line += (line.empty() ? "" : " \u00b7 ") + part;
      lines.push_back(std::move(line));
    }
  }
  if (const std::uint64_t skipped = count_member(changed, "skipped"); skipped > 0)
    lines.push_back("Skipped " + std::to_string(skipped) + " existing follow-ups.");
  return lines;
}

// The first match wins, so the order matters. Failed, interrupted, kept and cancelled turns are
// worded from their state alone, whatever reply they hold; only then is the reply examined.
std::vector<std::string> answer_lines(const ChatTurn& turn) {
  const nlohmann::json reply = turn.reply.value_or(nlohmann::json());
  const bool object = reply.is_object();
  auto member = [&](const char* name) -> const nlohmann::json* {
    return object ? base::json::find_member(reply, name) : nullptr;
  };
  if (turn.state == ChatTurnState::failed || turn.state == ChatTurnState::interrupted)
    return {"Could not finish this request. " +
            turn.error.value_or("The previous request was interrupted. Try again.")};
  if (turn.state == ChatTurnState::kept) return {"Kept the current summary."};
  if (turn.state == ChatTurnState::cancelled) return {"Request cancelled. Nothing was changed."};
  if (const auto* renamed = member("summary_renamed")) return {rename_line("Renamed ", *renamed, " in the summary.")};
  if (const auto* renamed = member("speaker_renamed"))
    return {rename_line("Renamed ", *renamed, " in this recording\u2019s transcript.")};
  if (const auto* changed = member("followups_changed"))
    return followup_lines(changed->is_object() ? *changed : nlohmann::json::object());
  // Must come after the rename and follow-up checks: those turns are stored as applied too and
  // would otherwise all get this general sentence.
  if (turn.state == ChatTurnState::applied) return {"Summary changes applied."};
  if (const auto* text = member("text"); text && text->is_string()) return {text->get<std::string>()};
  if (const auto* request = member("rename_request")) return {rename_line("Rename ", *request, "")};
  return {};
}

}  // namespace

Result<std::vector<ChatTurn>> recent_turns(store::StoreHandle& store, std::int64_t recording) {
  // The summary itself is not used; the call is here for its failure, which ends the function
  // before any turn is read.
  TRY(summary::saved_summary(store, recording));
  std::vector<ChatTurn> turns;
  auto db = TRY(store.connection());
  // The inner query takes the newest 200 rows and the outer one puts them back in ascending order:
  // a recording with turns 1 to 250 yields 51 to 250.
  auto query = TRY(db->prepare(
      "SELECT id,client_request_id,parent_run_id,instruction,state,reply,error FROM (SELECT * FROM "
      "meeting_chat_turns WHERE session_id=?1 ORDER BY id DESC LIMIT 200) ORDER BY id"));
  TRY(query.bind(1, recording));
  while (TRY(query.step())) {
    ChatTurn turn;
    turn.id = query.column_int64(0);
    turn.client_request_id = query.column_optional_text(1);
    turn.parent_run_id = query.column_optional_int64(2);
    turn.instruction = query.column_text(3);
    turn.state = query.column_text(4);
    // Changes only the returned record; the row stays pending. With no stored error, answer_lines
    // then falls back to its own sentence about an interrupted request.
    if (turn.state == ChatTurnState::pending) turn.state = ChatTurnState::interrupted;
    if (const auto reply = query.column_optional_text(5)) turn.reply = TRY(base::json::parse(*reply));
    turn.error = query.column_optional_text(6);
    turns.push_back(std::move(turn));
  }
  return turns;
}

// Writes every key for each turn, with null for an absent optional, unlike write_feedback_preview,
// which leaves such keys out.
std::string turns_json(const std::vector<ChatTurn>& turns) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& turn : turns) {
    nlohmann::ordered_json entry;
    entry["id"] = turn.id;
    entry["client_request_id"] =
        turn.client_request_id ? nlohmann::ordered_json(*turn.client_request_id) : nlohmann::ordered_json();
    entry["parent_run_id"] = turn.parent_run_id ? nlohmann::ordered_json(*turn.parent_run_id) : nlohmann::ordered_json();
    entry["instruction"] = turn.instruction;
    entry["state"] = turn.state.text();
    entry["reply"] = turn.reply ? nlohmann::ordered_json(*turn.reply) : nlohmann::ordered_json();
    entry["error"] = turn.error ? nlohmann::ordered_json(*turn.error) : nlohmann::ordered_json();
    array.push_back(std::move(entry));
  }
  return base::json::to_compact_string(array);
}

Result<FeedbackPreview> turn_report_preview(store::StoreHandle& store, std::int64_t recording, std::int64_t turn_id) {
  const auto turns = TRY(recent_turns(store, recording));
  // Points into turns, which must stay unchanged while it is used. Only the turns from
  // recent_turns are searched, so one older than the newest 200 gets the same message as one that
  // does not exist.
  const ChatTurn* turn = nullptr;
  for (const auto& candidate : turns) {
    if (candidate.id == turn_id) turn = &candidate;
  }
  if (!turn) return fail(uncoded, std::string(kRequestGone));
  FeedbackPreview preview;
  preview.question = cut_trimmed(turn->instruction, kQuestionChars, preview.truncated);
  std::vector<std::string> lines = answer_lines(*turn);
  // Drops whole lines before the per-line cut: of 15 lines the first 12 remain, and the flag
  // records the loss even if no single line is shortened.
  if (lines.size() > kPreviewLines) {
    lines.resize(kPreviewLines);
    preview.truncated = true;
  }
  for (const auto& line : lines) {
    // The lines are worded here from state and reply, so they carry no evidence keys and are not
    // marked as supported.
    preview.answer.push_back(FeedbackAnswerLine{.text = cut_trimmed(line, kLineChars, preview.truncated),
                                                .evidence = {},
                                                .supported = false,
                                                .bullet = false});
  }
  return preview;
}

}  // namespace corvalune::discover::meeting_tools
