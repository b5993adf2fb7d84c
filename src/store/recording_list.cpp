#include "store/recording_list.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "store/speaker_label.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::store {
namespace {

// Separates the pieces of the aggregated speaker and label columns.
constexpr char kUnitSeparator = '\x1f';

// The meetings list's page is chosen first and filled in afterwards. The candidates come from one index
// walked newest first: the recordings' own (started_at, id) without a label, and the label's order
// (session_label_order: label, started_at, id) with one, so a label's page costs the same wherever its
// recordings lie in time and however many carry it; no candidates are sorted. Each is probed for a
// transcript row only until the page is full. Then only the page's recordings get their counts,
// previews, speakers and labels. Aggregating or probing every recording before the limit would make the
// page grow with the history.
//
// Only the conditions the query has are written into the statement: a condition that reads "?n IS NULL
// OR ..." cannot bound a walk of the index, so a later page or a date range would read every newer
// recording first.
struct CandidatesStatement {
  std::string sql;
  std::vector<std::int64_t> numbers;  // bound to ?2, ?3, … in order; ?1 is the label
};

CandidatesStatement candidates_statement(const RecordingCardQuery& query) {
  CandidatesStatement statement;
  std::string conditions;
  auto add = [&](std::string_view condition) {
    conditions += conditions.empty() ? " WHERE " : " AND ";
    conditions += condition;
  };
  auto number = [&](std::int64_t value) {
    statement.numbers.push_back(value);
    // Built in place: GCC 12 at -O3 warns of an overlapping copy for "?" + a temporary string.
    std::string placeholder = "?";
    placeholder += std::to_string(statement.numbers.size() + 1);
    return placeholder;
  };
  const bool labelled = query.label.has_value();
  const std::string id = labelled ? "session_id" : "id";
  if (labelled) add("label = ?1");
  // The id only breaks ties within the cursor's second; without a start time it means nothing.
  if (query.before && query.before_id) {
    const std::string started = number(*query.before);
    add("(started_at, " + id + ") < (" + started + ", " + number(*query.before_id) + ")");
  } else if (query.before) {
    add("started_at < " + number(*query.before));
  }
  if (query.from) add("started_at >= " + number(*query.from));
  if (query.until) add("started_at < " + number(*query.until));
  statement.sql = "SELECT " + id + " FROM " + (labelled ? "session_label_order" : "sessions") + conditions +
                  " ORDER BY started_at DESC, " + id + " DESC";
  return statement;
}

Result<Statement> prepared_candidates(Connection& db, const RecordingCardQuery& query) {
  const auto statement = candidates_statement(query);
  auto candidates = TRY(db.prepare(statement.sql));
  if (query.label) TRY(candidates.bind(1, *query.label));
  for (std::size_t i = 0; i < statement.numbers.size(); ++i) {
    TRY(candidates.bind(static_cast<int>(i + 2), statement.numbers[i]));
  }
  return candidates;
}

constexpr const char* kHasTranscriptQuery = "SELECT EXISTS (SELECT 1 FROM utterances WHERE session_id = ?1)";

constexpr const char* kCardQuery = R"sql(
SELECT s.id, s.started_at, s.ended_at, s.title,
       (SELECT COALESCE(SUM(lines), 0) FROM recording_line_counts WHERE session_id = s.id),
       COALESCE((SELECT text FROM utterances WHERE session_id = s.id ORDER BY start_ms, idx, id LIMIT 1), ''),
       s.calendar_participants, s.calendar_agenda,
       COALESCE((SELECT group_concat(speaker, char(31)) FROM (
                   SELECT speaker FROM recording_line_counts
                    WHERE session_id = s.id AND speaker <> '' ORDER BY speaker)), ''),
       s.origin,
       COALESCE((SELECT group_concat(label, char(31)) FROM (
                   SELECT label FROM session_labels WHERE session_id = s.id ORDER BY created_at, rowid)), '')
  FROM sessions s
 WHERE s.id = ?1
)sql";

std::vector<std::string> split_units(const std::string& joined) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (begin <= joined.size()) {
    std::size_t end = joined.find(kUnitSeparator, begin);
    if (end == std::string::npos) end = joined.size();
    if (end > begin) pieces.push_back(joined.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

std::vector<std::string> named_speakers(const std::string& joined) {
  std::vector<std::string> speakers;
  for (const auto& piece : split_units(joined)) {
    std::string name(base::trim(piece));
    if (name.empty() || is_generic_speaker_label(name)) continue;
    // Labels that differ only by outer white space are one speaker.
    if (std::find(speakers.begin(), speakers.end(), name) == speakers.end())
      speakers.push_back(std::move(name));
  }
  return speakers;
}

// Stored participants that are not a JSON array of texts read as none.
std::vector<std::string> parse_participants(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto parsed = base::json::parse(*stored);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& name : *parsed) {
    if (!name.is_string()) return {};
    names.push_back(name.get<std::string>());
  }
  return names;
}

}  // namespace

Result<std::vector<RecordingCard>> recent_recording_cards(StoreHandle& store,
                                                          const RecordingCardQuery& query) {
  auto db = TRY(store.connection());
  auto has_transcript = TRY(db->prepare(kHasTranscriptQuery));
  // A negative limit, as SQLite reads it, is no limit.
  auto page_full = [&](std::size_t count) {
    return query.limit >= 0 && count >= static_cast<std::size_t>(query.limit);
  };
  std::vector<std::int64_t> page;
  auto candidates = TRY(prepared_candidates(*db, query));
  while (!page_full(page.size()) && TRY(candidates.step())) {
    const std::int64_t id = candidates.column_int64(0);
    has_transcript.reset();
    TRY(has_transcript.bind_all(id));
    if (TRY(has_transcript.step()) && has_transcript.column_int64(0) != 0) page.push_back(id);
  }

  auto rows = TRY(db->prepare(kCardQuery));
  std::vector<RecordingCard> cards;
  cards.reserve(page.size());
  for (const std::int64_t id : page) {
    rows.reset();
    TRY(rows.bind_all(id));
    if (!TRY(rows.step())) continue;
    RecordingCard card;
    card.id = rows.column_int64(0);
    card.started_at = rows.column_int64(1);
    card.ended_at = rows.column_optional_int64(2);
    card.title = rows.column_optional_text(3);
    card.utterances = rows.column_int64(4);
    card.preview = rows.column_text(5);
    card.participants = parse_participants(rows.column_optional_text(6));
    card.agenda = rows.column_optional_text(7);
    card.speakers = named_speakers(rows.column_text(8));
    card.origin = rows.column_optional_text(9);
    card.labels = split_units(rows.column_text(10));
    cards.push_back(std::move(card));
  }
  return cards;
}

std::string recording_cards_json(const std::vector<RecordingCard>& cards) {
  using Json = nlohmann::ordered_json;
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json array = Json::array();
  for (const auto& card : cards) {
    Json object;
    object["id"] = card.id;
    object["started_at"] = card.started_at;
    object["ended_at"] = card.ended_at ? Json(*card.ended_at) : Json(nullptr);
    object["title"] = optional_text(card.title);
    object["utterances"] = card.utterances;
    object["preview"] = card.preview;
    object["participants"] = card.participants;
    object["agenda"] = optional_text(card.agenda);
    object["speakers"] = card.speakers;
    object["origin"] = optional_text(card.origin);
    object["labels"] = card.labels;
    array.push_back(std::move(object));
  }
  return base::json::to_compact_string(array);
}

}  // namespace corvalune::store
