/*
 * Answers the page's commands over saved recordings: the storage report, search, lists, titles,
 * labels, transcript reads and edits, and deletion. Handlers read their arguments first, then take
 * the store from its slot; most then refuse while the store is not open. After that they run the
 * store call and turn its result into a reply. TRY leaves at the first failure, so a later step
 * can rely on the earlier ones. Text edits also start the search index and summary catch-up, once
 * the store has accepted the change.
 */
#include "recordings/commands.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "command/args.h"
#include "command/handler.h"
#include "recordings/collaborators.h"
#include "search/index/backlog.h"
#include "search/index/unreadable.h"
#include "search/model/backlog_status.h"
#include "storage_startup/failure.h"
#include "store/held_rows.h"
#include "store/passage_rows.h"
#include "store/recording_edits.h"
#include "store/recording_list.h"
#include "store/store_handle.h"
#include "store/titles_labels.h"
#include "summary/runs.h"
#include "workflows/forget_recording.h"

namespace corvalune::recordings {
namespace {

using namespace store;

using command::Args;
using command::CommandCall;
using command::CommandValue;
using Json = nlohmann::ordered_json;

// The default applies when the page names no limit; the maximum cuts a larger request down without
// refusing it.
constexpr std::uint32_t kDefaultSearchLimit = 50;
constexpr std::uint32_t kMaxSearchLimit = 500;
// Far above any question a person types or pastes; a longer query costs the search seconds per thousand
// words and would only ever be a mistake or an attack.
constexpr std::size_t kMaxSearchQueryCharacters = 4000;
// The figure is written out in the message, so it has to change together with
// kMaxSearchQueryCharacters.
constexpr std::string_view kSearchQueryTooLong = "The search text is too long: use at most 4,000 characters.";
constexpr std::uint32_t kDefaultListLimit = 30;
constexpr std::uint32_t kMaxListLimit = 200;
// Transcript pages have larger bounds than the list: 500 rows when no limit is given, at most 2000
// in one reply.
constexpr std::uint32_t kDefaultPageSize = 500;
constexpr std::uint32_t kMaxPageSize = 2000;

CommandValue json_reply(const Json& value) {
  return {base::json::to_compact_string(value)};
}

// The storage failure text. Commands answer it before any check of their own arguments' content.
Result<void> require_open(StoreHandle& store) {
  // The error is read without a test, which relies on connection() failing whenever is_open() is
  // false.
  if (store.is_open()) return ok();
  return fail(store.connection().error());
}

// Only an absent value takes the fallback; a given 0 stays 0. With the search bounds, no limit
// gives 50, 20 gives 20 and 800 gives 500.
std::uint32_t capped(std::optional<std::uint32_t> given, std::uint32_t fallback, std::uint32_t most) {
  return given ? std::min(*given, most) : fallback;
}

// --- The storage report, the list and the search ---

Result<CommandValue> storage_state(Services& services, const CommandCall& call) {
  // A store that did not open is a successful reply here, not a failed command, so the page can
  // show the reason. Each branch fills the same eight keys, with null or zero where nothing
  // applies, and the page can read them without testing which case it got.
  auto store = TRY(command::require(services.store, call, "store"));
  Json reply;
  if (store->is_open()) {
    reply["available"] = true;
    reply["error"] = nullptr;
    if (auto backlog = search::model::backlog_status(*store)) {
      reply["search_available"] = backlog->available;
      reply["search_ready"] = backlog->ready;
      reply["search_pending_sessions"] = backlog->pending;
      reply["search_total_sessions"] = backlog->total;
      reply["search_error"] = backlog->error ? Json(*backlog->error) : Json(nullptr);
    } else {
      // A backlog that cannot be read affects the search fields alone: the store still counts as
      // available, and the reason goes into search_error.
      reply["search_available"] = false;
      reply["search_ready"] = false;
      reply["search_pending_sessions"] = 0;
      reply["search_total_sessions"] = 0;
      reply["search_error"] = backlog.error().text();
    }
    reply["failure"] = nullptr;
    return json_reply(reply);
  }
  // Dereferencing open_error() requires it to be set whenever the store is not open.
  const auto failure = storage_startup::classify_failure(*store->open_error());
  reply["available"] = false;
  reply["error"] = store->connection().error().text();
  reply["search_available"] = false;
  reply["search_ready"] = false;
  reply["search_pending_sessions"] = 0;
  reply["search_total_sessions"] = 0;
  // Stays null because the cause is the store's, already told in error and failure.
  reply["search_error"] = nullptr;
  Json details;
  details["reason"] = storage_startup::kind_text(failure.reason);
  // The version found may be unknown, for which the page gets null; the expected one is a plain
  // value.
  details["schema_found"] = failure.schema_found ? Json(*failure.schema_found) : Json(nullptr);
  details["schema_expected"] = failure.schema_expected;
  details["details"] = failure.details;
  reply["failure"] = std::move(details);
  return json_reply(reply);
}

Result<CommandValue> search_transcript(Services& services, const CommandCall& call) {
  Args args(call);
  const std::string query = TRY(args.string("query"));
  const auto given_limit = TRY(args.optional_u32("limit"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  const std::uint32_t limit = capped(given_limit, kDefaultSearchLimit, kMaxSearchLimit);
  // A view into query, which therefore has to live until the search returns.
  const std::string_view trimmed = base::trim(query);
  // Blank text or an explicit limit of 0 is answered with an empty list, without running a search.
  if (trimmed.empty() || limit == 0) return CommandValue{"[]"};
  // Counts Unicode scalar values after trimming, not bytes, so accented letters and surrounding
  // spaces do not use up the allowance. Exactly 4000 passes; 4001 is refused.
  if (base::scalar_count(trimmed) > kMaxSearchQueryCharacters) return fail(uncoded, std::string(kSearchQueryTooLong));
  auto rows = TRY(search_transcript_passages(*store, trimmed, limit));
  // Holds the reply to the limit even if the search returns more rows.
  if (rows.size() > limit) rows.resize(limit);
  return CommandValue{passage_rows_json(rows)};
}

// Lists recording cards, with optional time bounds and a label filter. The bounds go to the store
// query as given, each left unset when the page omits it.
Result<CommandValue> recent_sessions(Services& services, const CommandCall& call) {
  Args args(call);
  const auto given_limit = TRY(args.optional_u32("limit"));
  const auto label = TRY(args.optional_string("label"));
  RecordingCardQuery query;
  query.before = TRY(args.optional_int64("before"));
  query.before_id = TRY(args.optional_int64("beforeId"));
  query.from = TRY(args.optional_int64("from"));
  query.until = TRY(args.optional_int64("until"));
  if (label) {
    // A label of nothing but whitespace leaves the filter unset, so the list is not narrowed to a
    // blank label. The trimmed view is copied because the query keeps its own string.
    if (auto trimmed = base::trim(*label); !trimmed.empty()) query.label = std::string(trimmed);
  }
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  query.limit = capped(given_limit, kDefaultListLimit, kMaxListLimit);
  return CommandValue{recording_cards_json(TRY(recent_recording_cards(*store, query)))};
}

Result<CommandValue> meeting_people(Services& services, const CommandCall& call) {
  auto store = TRY(command::require(services.store, call, "store"));
  // The connection stays held while the JSON is built, as meeting_people_json requires. A store
  // that is not open is answered by the failure of connection() itself, so there is no separate
  // check.
  auto db = TRY(store->connection());
  return CommandValue{TRY(meeting_people_json(*db))};
}

// --- Titles and labels ---

Result<CommandValue> reply_labels(Result<std::vector<std::string>> labels) {
  if (!labels) return fail(std::move(labels).error());
  return json_reply(Json(*labels));
}

Result<CommandValue> rename_session_command(Services& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::string title = TRY(args.string("title"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  TRY(rename_session(*store, recording, title));
  // An empty value tells the page the rename succeeded; there is no data to send back.
  return CommandValue{};
}

Result<CommandValue> session_labels_command(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(command::require(services.store, call, "store"));
  return reply_labels(session_labels(*store, recording));
}

Result<CommandValue> set_session_labels_command(Services& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const auto labels = TRY(args.string_list("labels"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  // Replies with the list the store returns, which the page should show in place of the one it
  // sent.
  return reply_labels(set_session_labels(*store, recording, labels));
}

Result<CommandValue> session_label_counts_command(Services& services, const CommandCall& call) {
  auto store = TRY(command::require(services.store, call, "store"));
  // Starts as an explicit array so that no labels gives `[]`; a default Json would be null.
  Json reply = Json::array();
  for (const auto& entry : TRY(session_label_counts(*store))) {
    // The JSON library reads a braced list of pairs that begin with strings as an object, so each
    // entry becomes one object with two keys.
    reply.push_back(Json{{"label", entry.label}, {"count", entry.count}});
  }
  return json_reply(reply);
}

Result<CommandValue> session_months_command(Services& services, const CommandCall& call) {
  const auto label = TRY(Args(call).optional_string("label"));
  auto store = TRY(command::require(services.store, call, "store"));
  Json reply = Json::array();
  // The buckets keep the order the store returned them in.
  for (const auto& bucket : TRY(session_months(*store, label))) {
    reply.push_back(Json{{"year", bucket.year}, {"month", bucket.month}, {"count", bucket.count}});
  }
  return json_reply(reply);
}

// --- Reading and editing one saved recording ---

Result<CommandValue> rename_session_speaker_command(Services& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const auto speaker = TRY(args.optional_string("speaker"));
  const std::string name = TRY(args.string("name"));
  // An absent speaker and a blank one get the same refusal, so rename_session_speaker receives
  // only a label with visible text.
  if (!speaker || base::is_blank(*speaker)) {
    return fail(uncoded, "This passage has no identified speaker. Only a real speaker label can be renamed.");
  }
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  TRY(rename_session_speaker(*store, recording, *speaker, name));
  return CommandValue{};
}

Result<CommandValue> edit_session_utterance_command(Services& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const auto stable_ids = TRY(args.string_list("stableIds"));
  const std::string text = TRY(args.string("text"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  TRY(edit_session_utterance(*store, recording, stable_ids, text));
  // Reached only after a successful edit, so a refused one starts no background work. The stored
  // words have changed, and the search index has to catch up with them.
  search::index::start_backlog_catchup();
  // The edit marked the recording's summary outdated.
  services.summaries.start_summary_backlog();
  return CommandValue{};
}

// Replaces text across one recording and replies with the number of changes the store reports.
Result<CommandValue> replace_session_text_command(Services& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::string find = TRY(args.string("find"));
  const std::string replace = TRY(args.string("replace"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  const std::int64_t changed = TRY(replace_session_text(*store, recording, find, replace));
  search::index::start_backlog_catchup();
  // With nothing changed the summary still fits the text, so no summary work is started; the index
  // catch-up above runs either way.
  if (changed > 0) services.summaries.start_summary_backlog();
  // The bare digits are already valid JSON: three changes are sent as `3`.
  return CommandValue{std::to_string(changed)};
}

Result<CommandValue> delete_session_command(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(command::require(services.store, call, "store"));
  // forget_recording is handed to the store as a callback, to be run as part of the deletion
  // instead of as a separate step here.
  TRY(store::delete_saved_recording(*store, recording, workflows::forget_recording));
  // The hook is optional, and it is called only once the deletion has succeeded.
  if (services.recording_deleted) services.recording_deleted();
  return CommandValue{};
}

Result<CommandValue> session_transcript_command(Services& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const auto limit = TRY(args.optional_u32("limit"));
  const auto offset = TRY(args.optional_u32("offset"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  // Without a limit 500 rows are read from the offset, and a request for 5000 is cut to 2000, so
  // the page must ask again with a higher offset. The offset itself has no upper bound here.
  const auto page = TRY(store->session_utterances_page(
      recording, capped(limit, kDefaultPageSize, kMaxPageSize), offset.value_or(0)));
  std::vector<TranscriptReplyRow> rows;
  rows.reserve(page.size());
  // Rows are converted to the type the search returns, so both commands share one JSON writer.
  for (const auto& row : page) rows.push_back(TranscriptReplyRow::from_utterance(row));
  return CommandValue{passage_rows_json(rows)};
}

// {"offset": n}: how many of the recording's rows come before the moment `atMs` in the order the pages
// read them, so a page opened at a moment (a search hit) can read the rows around it first.
Result<CommandValue> session_transcript_position_command(Services& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::int64_t at = TRY(args.int64("atMs"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  auto db = TRY(store->reader());
  // The comparison is strict, so a row starting exactly at the moment is not counted. With rows at
  // 0, 1000 and 2000 ms and atMs 1000 the answer is 1, and a page read from that offset begins
  // with the row at 1000.
  auto query = TRY(db->prepare("SELECT COUNT(*) FROM utterances WHERE session_id = ?1 AND start_ms < ?2"));
  TRY(query.bind_all(recording, at));
  // COUNT(*) yields a row even when nothing matches; the 0 covers a step that returns none.
  const std::int64_t before = TRY(query.step()) ? query.column_int64(0) : 0;
  return json_reply(Json{{"offset", before}});
}

// null when the recording lost no lines, else {"lines": n}, null for a count that is not known.
Result<CommandValue> session_lost_lines_command(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  auto db = TRY(store->connection());
  const auto lost = TRY(lost_lines(*db, recording));
  if (!lost) return json_reply(Json());
  // Json() is null, so an unknown count still arrives inside an object and cannot be mistaken for
  // the bare null that means no loss.
  return json_reply(Json{{"lines", lost->lines ? Json(*lost->lines) : Json()}});
}

// null while the recording's words can be searched, else {"unreadable": part}: the part of its stored
// text that is not valid UTF-8, for which the index leaves it out (its code, which the page words).
Result<CommandValue> session_search_state_command(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  auto db = TRY(store->reader());
  const auto part = TRY(search::index::recording_unreadable_part(*db, recording));
  if (!part) return json_reply(Json());
  // Sends a code and not a sentence, which leaves the wording to the page.
  return json_reply(Json{{"unreadable", search::index::unreadable_part_code(*part)}});
}

Result<CommandValue> saved_session_summary_command(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(command::require(services.store, call, "store"));
  TRY(require_open(*store));
  // The helper's text is already JSON and goes out unchanged.
  return CommandValue{TRY(saved_summary_view_json(*store, services.summaries, recording))};
}

}  // namespace

// The handlers have internal linkage, so this table is their one way out of the file: a new
// handler cannot be called until it has a row here.
Result<void> install_recording_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {
                              {"storage_state", storage_state},
                              {"search_transcript", search_transcript},
                              {"recent_sessions", recent_sessions},
                              {"meeting_people", meeting_people},
                              {"rename_session", rename_session_command},
                              {"session_labels", session_labels_command},
                              {"set_session_labels", set_session_labels_command},
                              {"session_label_counts", session_label_counts_command},
                              {"session_months", session_months_command},
                              {"rename_session_speaker", rename_session_speaker_command},
                              {"edit_session_utterance", edit_session_utterance_command},
                              {"replace_session_text", replace_session_text_command},
                              {"delete_session", delete_session_command},
                              {"session_transcript", session_transcript_command},
                              {"session_transcript_position", session_transcript_position_command},
                              {"saved_session_summary", saved_session_summary_command},
                              {"session_lost_lines", session_lost_lines_command},
                              {"session_search_state", session_search_state_command},
                          });
}

}  // namespace corvalune::recordings
