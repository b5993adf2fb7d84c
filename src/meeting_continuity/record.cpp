/*
 * Keeps briefings in the meeting_briefings table and ties each statement in them to the
 * transcript. A briefing is stored as JSON text under its meeting key and fingerprint, and strict
 * readers turn it back, refusing the whole text over one bad member. For new and restored points
 * alike, the quote is looked up in the utterance it cites and the label text is built from what
 * was found. Loading therefore takes two steps: load_saved_briefing parses the text, then
 * restore_saved_briefing checks the sources, refreshes the earlier meeting's title and adds the
 * discussion.
 */
#include "meeting_continuity/record.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "discover/run/run_state.h"
#include "meeting_continuity/texts.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::meeting_continuity {
namespace {

using Json = nlohmann::ordered_json;

// Yields at most five rows in time order: up to two before the anchor, the anchor itself (the >=
// includes it) and up to two after. Comparing start_ms, idx and id together gives utterances with
// equal start times a fixed order, so none is skipped or taken twice. For a recording's first
// utterance at most three rows remain. An unknown stable_id leaves the anchor empty, and with it
// the whole result.
constexpr std::string_view kExcerptQuery = R"sql(WITH anchor AS (
  SELECT start_ms, idx, id FROM utterances WHERE session_id=?1 AND stable_id=?2
), preceding AS (
  SELECT u.* FROM utterances u, anchor a WHERE u.session_id=?1 AND (u.start_ms,u.idx,u.id) < (a.start_ms,a.idx,a.id)
  ORDER BY u.start_ms DESC, u.idx DESC, u.id DESC LIMIT 2
), following AS (
  SELECT u.* FROM utterances u, anchor a WHERE u.session_id=?1 AND (u.start_ms,u.idx,u.id) >= (a.start_ms,a.idx,a.id)
  ORDER BY u.start_ms, u.idx, u.id LIMIT 3
), picked AS (SELECT * FROM preceding UNION SELECT * FROM following)
SELECT s.title, s.started_at, p.stable_id, p.source, p.speaker, p.start_ms, p.end_ms, p.ts, p.text
FROM picked p JOIN sessions s ON s.id = p.session_id ORDER BY p.start_ms, p.idx, p.id)sql";

// There is one row per meeting key. Saving under a new fingerprint replaces the old briefing and
// restarts its age, which the purge below measures.
constexpr std::string_view kSaveQuery =
    "INSERT INTO meeting_briefings(event_key,fingerprint,result) VALUES(?1,?2,?3) ON CONFLICT(event_key) DO UPDATE "
    "SET fingerprint=excluded.fingerprint,result=excluded.result,created_at=unixepoch()";
// unixepoch() counts seconds, so 604800 keeps a row for seven days (7 times 86400) after its
// created_at.
constexpr std::string_view kPurgeQuery = "DELETE FROM meeting_briefings WHERE created_at < unixepoch()-604800";

constexpr std::string_view kEmDash = " \u2014 ";

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json previous_json(const std::optional<Previous>& previous) {
  if (!previous) return nullptr;
  return Json{{"session_ids", previous->session_ids},
              {"title", previous->title},
              {"started_at", previous->started_at},
              {"shared_participants", previous->shared_participants},
              {"current_participants", previous->current_participants},
              {"previous_participants", previous->previous_participants}};
}

// The same form serves the saved text and the result sent to the window, so a member renamed here
// must also be renamed in read_points and read_source.
Json points_json(const std::vector<Point>& points) {
  Json list = Json::array();
  for (const Point& point : points) {
    Json sources = Json::array();
    for (const BriefingSource& source : point.sources) {
      sources.push_back({{"session_id", source.session_id},
                         {"session_title", text_or_null(source.session_title)},
                         {"started_at", source.started_at},
                         {"stable_id", source.stable_id},
                         {"speaker", text_or_null(source.speaker)},
                         {"start_ms", source.start_ms},
                         {"text", source.text}});
    }
    list.push_back({{"text", point.text}, {"sources", std::move(sources)}});
  }
  return list;
}

// Reading the saved text: members by name, unknown ones skipped.
Result<std::int64_t> read_int(const nlohmann::json& object, std::string_view name) {
  const auto* value = base::json::find_member(object, name);
  // Whole numbers only: 3 is read, while 3.0 and a quoted "3" are refused.
  if (!value || !value->is_number_integer()) return fail(uncoded, "missing or invalid " + std::string(name));
  return value->get<std::int64_t>();
}

Result<std::string> read_text(const nlohmann::json& object, std::string_view name) {
  const auto* value = base::json::find_member(object, name);
  if (!value || !value->is_string()) return fail(uncoded, "missing or invalid " + std::string(name));
  return value->get<std::string>();
}

Result<std::optional<std::string>> read_text_or_null(const nlohmann::json& object, std::string_view name) {
  const auto* value = base::json::find_member(object, name);
  // A missing member and null both mean no text here; a value of another type is still an error.
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(uncoded, "invalid " + std::string(name));
  return std::optional<std::string>(value->get<std::string>());
}

Result<BriefingSource> read_source(const nlohmann::json& value) {
  if (!value.is_object()) return fail(uncoded, "a source is not an object");
  return BriefingSource{.stable_id = TRY(read_text(value, "stable_id")),
                        .text = TRY(read_text(value, "text")),
                        .session_title = TRY(read_text_or_null(value, "session_title")),
                        .speaker = TRY(read_text_or_null(value, "speaker")),
                        .session_id = TRY(read_int(value, "session_id")),
                        .started_at = TRY(read_int(value, "started_at")),
                        .start_ms = TRY(read_int(value, "start_ms"))};
}

Result<std::vector<Point>> read_points(const nlohmann::json& value) {
  if (!value.is_array()) return fail(uncoded, "points are not an array");
  std::vector<Point> points;
  for (const auto& item : value) {
    if (!item.is_object()) return fail(uncoded, "a point is not an object");
    Point point{.text = TRY(read_text(item, "text")), .sources = {}};
    const auto* sources = base::json::find_member(item, "sources");
    if (!sources || !sources->is_array()) return fail(uncoded, "missing sources");
    // One unreadable source fails the point, the list and with them the saved briefing, so nothing
    // is dropped quietly. An empty array passes.
    for (const auto& source : *sources) point.sources.push_back(TRY(read_source(source)));
    points.push_back(std::move(point));
  }
  return points;
}

Result<std::optional<Previous>> read_previous(const nlohmann::json* value) {
  if (!value || value->is_null()) return std::optional<Previous>();
  if (!value->is_object()) return fail(uncoded, "previous is not an object");
  // Once a previous meeting is present, its members are all required. The id list may be empty,
  // though, and restore_saved_briefing checks for that before it uses the first id.
  const auto* ids = base::json::find_member(*value, "session_ids");
  if (!ids || !ids->is_array()) return fail(uncoded, "missing session_ids");
  Previous previous;
  for (const auto& id : *ids) {
    if (!id.is_number_integer()) return fail(uncoded, "invalid session id");
    previous.session_ids.push_back(id.get<std::int64_t>());
  }
  previous.title = TRY(read_text(*value, "title"));
  previous.started_at = TRY(read_int(*value, "started_at"));
  previous.shared_participants = static_cast<std::uint64_t>(TRY(read_int(*value, "shared_participants")));
  previous.current_participants = static_cast<std::uint64_t>(TRY(read_int(*value, "current_participants")));
  previous.previous_participants = static_cast<std::uint64_t>(TRY(read_int(*value, "previous_participants")));
  return std::optional<Previous>(std::move(previous));
}

}  // namespace

Previous Previous::of(const ContinuityGroup& group) {
  return Previous{.session_ids = group.session_ids,
                  .title = group.title,
                  .started_at = group.started_at,
                  .shared_participants = group.shared_participants,
                  .current_participants = group.current_participants,
                  .previous_participants = group.previous_participants};
}

std::string Saved::to_json() const {
  // These six names must stay the same as kMembers in Saved::read, or a briefing saved here cannot
  // be read back.
  Json saved{{"status", status},
             {"previous", previous_json(previous)},
             {"discussion_run", discussion_run ? Json(*discussion_run) : Json(nullptr)},
             {"agreed", points_json(agreed)},
             {"deferred", points_json(deferred)},
             {"partial", partial}};
  return base::json::to_compact_string(saved);
}

Result<Saved> Saved::read(std::string_view text) {
  static constexpr std::string_view kMembers[] = {"status", "previous", "discussion_run", "agreed", "deferred", "partial"};
  const auto parsed = TRY(base::json::parse(text));
  if (parsed.is_array() && parsed.size() < std::size(kMembers)) return fail(uncoded, "a short saved briefing");
  const auto object = TRY(base::json::record_fields(parsed, kMembers));
  Saved saved;
  saved.status = TRY(read_text(object, "status"));
  saved.previous = TRY(read_previous(base::json::find_member(object, "previous")));
  if (const auto* run = base::json::find_member(object, "discussion_run"); run && !run->is_null()) {
    if (!run->is_number_integer()) return fail(uncoded, "invalid discussion_run");
    saved.discussion_run = run->get<std::int64_t>();
  }
  const auto* agreed = base::json::find_member(object, "agreed");
  const auto* deferred = base::json::find_member(object, "deferred");
  const auto* partial = base::json::find_member(object, "partial");
  // previous and discussion_run may be missing, but these three may not. Whether the two lists are
  // arrays is checked by read_points.
  if (!agreed || !deferred || !partial || !partial->is_boolean()) return fail(uncoded, "a saved briefing lacks a member");
  saved.agreed = TRY(read_points(*agreed));
  saved.deferred = TRY(read_points(*deferred));
  saved.partial = partial->get<bool>();
  return saved;
}

std::string BriefingResult::to_json() const {
  // discussion already holds JSON text, so it is parsed to nest it as a value instead of quoting
  // it as a string. The parse throws on malformed text, so the member must hold serialized JSON
  // whenever it is set.
  Json result{{"event_key", event_key},
              {"context_stamp", context_stamp},
              {"status", status},
              {"previous", previous_json(previous)},
              {"discussion", discussion ? Json::parse(*discussion) : Json(nullptr)},
              {"agreed", points_json(agreed)},
              {"deferred", points_json(deferred)},
              {"partial", partial}};
  // Unlike the nullable members above, reason is left out entirely when there is none.
  if (reason) result["reason"] = *reason;
  return base::json::to_compact_string(result);
}

BriefingResult BriefingResult::with_status(std::string event_key, std::string_view status) {
  BriefingResult result;
  result.event_key = std::move(event_key);
  result.status = std::string(status);
  return result;
}

Result<std::optional<DialogueExcerpt>> load_dialogue_excerpt(store::StoreHandle& store, std::int64_t recording,
                                                             std::string_view stable_id) {
  auto db = TRY(store.connection());
  auto query = TRY(db->prepare(kExcerptQuery));
  TRY(query.bind_all(recording, stable_id));
  DialogueExcerpt excerpt;
  while (TRY(query.step())) {
    if (excerpt.rows.empty()) {
      excerpt.title = query.column_optional_text(0);
      excerpt.started_at = query.column_int64(1);
    }
    excerpt.rows.push_back(ExcerptRow{.stable_id = query.column_text(2),
                                      .source = query.column_text(3),
                                      .speaker = query.column_optional_text(4),
                                      .start_ms = query.column_int64(5),
                                      .end_ms = query.column_int64(6),
                                      .ts = query.column_int64(7),
                                      .text = query.column_text(8)});
  }
  // An utterance that does not exist gives none, not an error; failures of the database itself
  // have already returned through TRY.
  if (excerpt.rows.empty()) return std::optional<DialogueExcerpt>();
  excerpt.key = "\tdialogue:" + std::to_string(recording) + ":" + std::string(stable_id);
  return std::optional<DialogueExcerpt>(std::move(excerpt));
}

// Accepts a quote only while the cited utterance still contains it. "We ship Friday" is found in
// "Fine. We ship Friday."; after an edit to "Fine. We ship Monday." the call fails with
// kSourceChangedText, and with kSourceGoneText once the utterance no longer exists.
Result<BriefingSource> load_briefing_source(store::StoreHandle& store, std::int64_t recording,
                                            std::string_view stable_id, std::string_view quote) {
  const auto excerpt = TRY(load_dialogue_excerpt(store, recording, stable_id));
  if (!excerpt) return fail(uncoded, std::string(kSourceGoneText));
  for (const ExcerptRow& row : excerpt->rows) {
    // The excerpt also holds neighbouring utterances, and a quote found in one of those must not
    // count.
    if (row.stable_id != stable_id) continue;
    // The blank check is needed because find() reports an empty quote as found at position 0 of
    // every text. The comparison is exact, including case and spacing.
    if (base::is_blank(quote) || row.text.find(quote) == std::string::npos) return fail(uncoded, std::string(kSourceChangedText));
    return BriefingSource{.stable_id = std::string(stable_id),
                          .text = std::string(quote),
                          .session_title = excerpt->title,
                          .speaker = row.speaker,
                          .session_id = recording,
                          .started_at = excerpt->started_at,
                          .start_ms = row.start_ms};
  }
  return fail(uncoded, std::string(kSourceGoneText));
}

Result<Point> load_briefing_sources(store::StoreHandle& store, const BriefingStatement& statement) {
  Point point;
  // The main source and any further ones come from the same recording, and one that fails to load
  // fails the whole point. What that costs is up to the caller: prepare_ready drops the point and
  // goes on.
  point.sources.push_back(TRY(load_briefing_source(store, statement.session_id, statement.stable_id, statement.quote)));
  if (statement.include_further) {
    for (const auto& [stable_id, quote] : statement.further)
      point.sources.push_back(TRY(load_briefing_source(store, statement.session_id, stable_id, quote)));
  }
  point.text = format_source_labels(point.sources);
  return point;
}

// Joins the sources in their given order. Speaker A with "We ship Friday", followed by "Agreed"
// without a known speaker, gives "A: We ship Friday — Agreed".
std::string format_source_labels(const std::vector<BriefingSource>& sources) {
  std::string text;
  for (const BriefingSource& source : sources) {
    if (!text.empty()) text += kEmDash;
    if (source.speaker) text += *source.speaker + ": ";
    text += source.text;
  }
  return text;
}

Result<void> save_briefing(store::StoreHandle& store, std::string_view event_key, std::string_view fingerprint,
                           const Saved& saved) {
  const std::string json = saved.to_json();
  auto db = TRY(store.connection());
  auto upsert = TRY(db->prepare(kSaveQuery));
  TRY(upsert.bind_all(event_key, fingerprint, json));
  TRY(upsert.execute());
  // Saving one briefing also clears expired rows of other meetings. A purge that fails is returned
  // as a failed save although the upsert has run; prepare_briefing then deletes the new row
  // through forget_saved.
  auto purge = TRY(db->prepare(kPurgeQuery));
  TRY(purge.execute());
  return ok();
}

Result<std::optional<Saved>> load_saved_briefing(store::StoreHandle& store, std::string_view event_key,
                                                 std::string_view fingerprint) {
  std::optional<std::string> text;
  {
    auto db = TRY(store.connection());
    auto query = TRY(db->prepare("SELECT result FROM meeting_briefings WHERE event_key=?1 AND fingerprint=?2"));
    TRY(query.bind_all(event_key, fingerprint));
    if (TRY(query.step())) text = query.column_text(0);
  }
  // No row under this key and fingerprint is a normal answer, while a row whose text cannot be
  // read is an error, so callers can tell the two apart.
  if (!text) return std::optional<Saved>();
  return std::optional<Saved>(TRY(Saved::read(*text)));
}

// Rebuilds the briefing against the transcript as it is now. One missing or changed source, or a
// discussion run that cannot be loaded, fails the whole restore, where prepare_ready would only
// mark the briefing partial for a lost source. context_stamp and reason are left unset.
Result<BriefingResult> restore_saved_briefing(store::StoreHandle& store, std::string_view event_key,
                                              const Saved& saved) {
  BriefingResult result;
  result.event_key = std::string(event_key);
  result.status = saved.status;
  result.previous = saved.previous;
  if (result.previous && !result.previous->session_ids.empty()) {
    // Named as the earlier meeting is named now: a rename since the recap was prepared follows.
    auto db = TRY(store.connection());
    // Takes the first of title and calendar_title that is not null, else an empty text. If the
    // session's row is gone, the saved title stays.
    auto read = TRY(db->prepare("SELECT COALESCE(title,calendar_title,'') FROM sessions WHERE id=?1"));
    TRY(read.bind(1, result.previous->session_ids.front()));
    if (TRY(read.step())) result.previous->title = read.column_text(0);
  }
  result.partial = saved.partial;
  const auto restore_points = [&](const std::vector<Point>& points) -> Result<std::vector<Point>> {
    std::vector<Point> fresh;
    for (const Point& point : points) {
      Point again;
      for (const BriefingSource& source : point.sources)
        again.sources.push_back(
            TRY(load_briefing_source(store, source.session_id, source.stable_id, source.text)));
      // Built anew from the sources just read, so a speaker renamed since the save appears under
      // the present name, while the quote stays as it was saved.
      again.text = format_source_labels(again.sources);
      fresh.push_back(std::move(again));
    }
    return fresh;
  };
  result.agreed = TRY(restore_points(saved.agreed));
  result.deferred = TRY(restore_points(saved.deferred));
  if (saved.discussion_run) result.discussion = TRY(discover::load_run_view(store, *saved.discussion_run)).serialize();
  return result;
}

}  // namespace corvalune::meeting_continuity
