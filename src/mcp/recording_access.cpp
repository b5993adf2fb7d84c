/*
 * Decides which finished recordings a grant may see, reads them from the store, and takes links
 * out of text bound for clients. resolve_recording is the path from a client's id: it parses the
 * text, loads the row with read_recording and applies recording_visible; newest_visible_recording
 * applies the same rule while walking rows from the newest. Results have two layers: the outer
 * error means bad input or a failed read, while an empty inner optional means nothing was given or
 * found. The row helpers read columns by position, so each SELECT must list its columns in the
 * order they expect.
 */
#include "mcp/recording_access.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/date_time.h"
#include "base/json.h"
#include "base/text.h"
#include "mcp/dates.h"
#include "mcp/texts.h"
#include "store/speaker_label.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using wire::ApplicationError;
namespace codes = wire::codes;

// The word without the quotes, brackets, href attribute and trailing punctuation around a link.
std::string_view link_core(std::string_view word) {
  constexpr std::string_view kOpen = "\"'<([{";
  constexpr std::string_view kClose = "\"'>)]}.,;:!?";
  while (!word.empty() && kOpen.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  if (const std::size_t href = base::ascii_lower(word).find("href="); href != std::string::npos) {
    word.remove_prefix(href + 5);
    while (!word.empty() && kOpen.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  }
  while (!word.empty() && kClose.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

// A scheme with "//" (https://, zoommtg://), mailto: or tel:, "www." hosts, and host names with a path
// (meet.example.com/abc). A bare "word.word" is not taken for a link, so names like Node.js stay.
bool is_link_word(std::string_view word) {
  const std::string core = base::ascii_lower(link_core(word));
  if (core.empty()) return false;
  if (core.starts_with("mailto:") || core.starts_with("tel:") || core.starts_with("www.")) return true;
  // Walks over the characters a URL scheme may have, a letter first, and then wants "://" right
  // there. If the scan reaches the end, at equals the size, which compare accepts and answers as
  // unequal.
  if (base::is_ascii_alpha(core.front())) {
    std::size_t at = 1;
    while (at < core.size() && (base::is_ascii_alpha(core[at]) || base::is_ascii_digit(core[at]) ||
                                core[at] == '+' || core[at] == '.' || core[at] == '-')) {
      ++at;
    }
    if (core.compare(at, 3, "://") == 0) return true;
  }
  // What is left must look like host/path. "meet.example.com/abc" gives the host
  // "meet.example.com" with the ending "com" and is a link; "and/or" has no dot before the slash,
  // and "1.5/2" ends in a digit, so both stay.
  const std::size_t slash = core.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string_view host = std::string_view(core).substr(0, slash);
  const std::size_t dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tld = host.substr(dot + 1);
  if (tld.size() < 2 || !std::all_of(tld.begin(), tld.end(), base::is_ascii_alpha)) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return base::is_ascii_alpha(c) || base::is_ascii_digit(c) || c == '.' || c == '-';
  });
}

// An optional sign and decimal digits fitting a signed 64-bit integer.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // Checking the digits after one sign refuses empty text, a lone sign, inner spaces and doubled
  // signs such as "+-5".
  if (body.empty() || !std::all_of(body.begin(), body.end(), base::is_ascii_digit)) return std::nullopt;
  // std::from_chars accepts a minus but no plus, so the plus has to go first. Numbers too large
  // for 64 bits come back as an error and give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ApplicationError recording_not_found(std::string id) {
  ApplicationError error = ApplicationError::make(codes::kNotFound, texts::kRecordingNotFound);
  error.entity = "recording";
  error.id = std::move(id);
  return error;
}

// Reads the stored JSON array of names. Absent, unparsable or non-array text gives an empty list,
// not an error, so a recording stays readable without its participants.
std::vector<std::string> participants_from(const std::optional<std::string>& stored) {
  std::vector<std::string> names;
  if (!stored) return names;
  auto parsed = base::json::parse(*stored);
  if (!parsed || !parsed->is_array()) return names;
  for (const auto& value : *parsed) {
    // One entry that is not a string discards the whole list, including names already read:
    // ["Ann", 5] gives no names.
    if (!value.is_string()) return {};
    names.push_back(strip_links(value.get_ref<const std::string&>()));
  }
  return names;
}

}  // namespace

// An absent argument is a success holding an empty optional, so callers must check the error first
// and the value second. A full timestamp is tried before a plain date, and end_of_day affects only
// the latter.
ToolResult<std::optional<std::int64_t>> parse_date_argument(const std::optional<std::string>& value,
                                                            bool end_of_day) {
  if (!value) return std::optional<std::int64_t>();
  const std::string trimmed(base::trim(*value));
  if (const auto instant = base::parse_rfc3339(trimmed, "Tt "))
    return std::optional<std::int64_t>(instant->unix_seconds);
  if (const auto date = parse_calendar_date(trimmed)) {
    // 86399 is 24 * 3600 - 1, which moves the first second of the day to 23:59:59.
    return std::optional<std::int64_t>(civil_to_unix(*date) + (end_of_day ? 86399 : 0));
  }
  return std::unexpected(ApplicationError::make(codes::kInvalidArgument,
                                                fmt::format(fmt::runtime(texts::kInvalidDate), trimmed)));
}

// The single rule for what a grant reaches. Date ranges include both ends, and a missing end is
// open; a selection goes by id alone, whatever the start time.
bool recording_visible(const AuthorizedGrant& grant, std::int64_t recording_id, std::int64_t started_at) {
  switch (grant.kind) {
    case DataScopeKind::since_authorized:
      return started_at >= grant.authorized_at;
    case DataScopeKind::all_history:
      return true;
    case DataScopeKind::date_range:
      return (!grant.from || started_at >= *grant.from) && (!grant.to || started_at <= *grant.to);
    case DataScopeKind::selected_recordings:
      return grant.selected_recordings.contains(recording_id);
  }
  // Reached only by a kind outside the cases above, which then sees nothing.
  return false;
}

// Rewrites the filter into the stored spelling and leaves the number itself to the store's parser:
// " SPEAKER +3 " becomes "Speaker 3". The prefix includes the space, so "speaker3" and a bare
// "speaker" are no match.
std::optional<std::uint64_t> generic_speaker_number(std::string_view text) {
  // A filter is read leniently (any ASCII case, spaces around, a "+" before the number); what it names is
  // the stored label "Speaker N", never speaker 0.
  const std::string_view trimmed = base::trim(text);
  constexpr std::string_view kPrefix = "speaker ";
  if (trimmed.size() < kPrefix.size() || !base::equals_ignoring_ascii_case(trimmed.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  std::string_view number = trimmed.substr(kPrefix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  const auto value = store::generic_speaker_number(fmt::format("Speaker {}", number));
  // An empty optional never equals 0, so text the store's parser rejects passes this test and is
  // returned as nullopt below.
  if (value == 0u) return std::nullopt;
  return value;
}

// Loads one finished recording without looking at any grant; callers serving a client must apply
// recording_visible, as resolve_recording does. A recording still running has no ended_at and
// reads as absent.
ToolResult<std::optional<RecordingMeta>> read_recording(store::StoreHandle& store, std::int64_t recording_id) {
  const auto failed = [] {
    return std::unexpected(ApplicationError::make(codes::kInternalError, texts::kReadRecording));
  };
  auto db = store.connection();
  if (!db) return failed();
  // Blank titles count as missing: a title of spaces with the calendar title "Standup" gives
  // "Standup". The LEFT JOIN keeps recordings nobody edited; their e columns are NULL, so COALESCE
  // falls back to the generated summary and its time, and the last column is 0.
  auto row = (*db)->prepare(
      "SELECT sessions.id, started_at, ended_at, COALESCE(NULLIF(TRIM(title), ''), NULLIF(TRIM(calendar_title), ''), "
      "'Untitled recording'), COALESCE(e.text, summary), calendar_key, calendar_title, calendar_agenda, "
      "calendar_participants, sessions.created_at, updated_at, COALESCE(e.created_at, summary_updated_at), "
      "(SELECT COUNT(*) FROM utterances WHERE session_id = sessions.id), e.id IS NOT NULL "
      // The summary a person reads: their latest edit when they edited it, else the generated one.
      "FROM sessions LEFT JOIN meeting_summary_edits e ON e.id = (SELECT MAX(id) FROM meeting_summary_edits "
      "WHERE session_id = sessions.id) WHERE sessions.id = ?1 AND ended_at IS NOT NULL");
  if (!row || !row->bind(1, recording_id)) return failed();
  auto stepped = row->step();
  if (!stepped) return failed();
  if (!*stepped) return std::optional<RecordingMeta>();
  // The indexes follow the SELECT list above and must move with it. Titles and participant names
  // lose their links here, while summary and calendar_agenda are copied as stored.
  RecordingMeta meta;
  meta.id = row->column_int64(0);
  meta.started_at = row->column_int64(1);
  meta.ended_at = row->column_int64(2);
  meta.title = strip_links(row->column_text(3));
  meta.summary = row->column_optional_text(4);
  meta.calendar_key = row->column_optional_text(5);
  if (auto title = row->column_optional_text(6)) meta.calendar_title = strip_links(*title);
  meta.calendar_agenda = row->column_optional_text(7);
  meta.participants = participants_from(row->column_optional_text(8));
  meta.created_at = row->column_int64(9);
  meta.updated_at = row->column_int64(10);
  meta.summary_updated_at = row->column_optional_int64(11);
  meta.utterance_count = row->column_int64(12);
  meta.summary_edited = row->column_int64(13) != 0;
  return std::optional<RecordingMeta>(std::move(meta));
}

ToolResult<RecordingMeta> resolve_recording(store::StoreHandle& store, const AuthorizedGrant& grant,
                                            std::string_view id_text) {
  const auto id = parse_signed(id_text);
  // Ids below 1 are answered as not found without touching the store. The text is echoed as given
  // here, while the later refusal echoes the parsed number, so "+7" comes back as "7".
  if (!id || *id < 1) return std::unexpected(recording_not_found(std::string(id_text)));
  auto recording = read_recording(store, *id);
  if (!recording) return std::unexpected(recording.error());
  // Hidden and missing recordings give the same answer.
  if (!*recording || !recording_visible(grant, (*recording)->id, (*recording)->started_at)) {
    return std::unexpected(recording_not_found(std::to_string(*id)));
  }
  return std::move(**recording);
}

std::string strip_links(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  const std::string collapsed = base::collapse_white_space(text);
  const std::string_view words = collapsed;
  while (at < words.size()) {
    std::size_t end = words.find(' ', at);
    if (end == std::string_view::npos) end = words.size();
    const std::string_view word = words.substr(at, end - at);
    if (!is_link_word(word)) {
      if (!out.empty()) out.push_back(' ');
      out.append(word);
    }
    // Steps past the space; after the last word this lands beyond the size, which ends the loop.
    at = end + 1;
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> id_and_start_from_row(const store::Statement& row) {
  return {row.column_int64(0), row.column_int64(1)};
}

// Fills the struct by position, so the query must yield an integer, a text, two integers, a
// nullable text and a text in this order.
StoredUtterance stored_utterance_from_row(const store::Statement& row) {
  return StoredUtterance{row.column_int64(0), row.column_text(1),          row.column_int64(2),
                         row.column_int64(3), row.column_optional_text(4), row.column_text(5)};
}

// With a calendar key only that meeting's recordings are considered, without one all finished
// recordings. failure_text is the message for any failed read, so each tool can word its own.
ToolResult<std::optional<std::int64_t>> newest_visible_recording(
    store::StoreHandle& store, const AuthorizedGrant& grant, const std::optional<std::string>& calendar_key,
    std::string_view failure_text) {
  const auto failed = [&] {
    return std::unexpected(ApplicationError::make(codes::kInternalError, failure_text));
  };
  auto db = store.connection();
  if (!db) return failed();
  // No LIMIT 1 here, because the grant is checked per row in C++: the newest recording may be
  // hidden and an older one visible. The id breaks ties between equal start times, which keeps the
  // choice stable.
  auto rows = (*db)->prepare(calendar_key ? "SELECT id, started_at FROM sessions WHERE calendar_key = ?1 AND "
                                            "ended_at IS NOT NULL ORDER BY started_at DESC, id DESC"
                                          : "SELECT id, started_at FROM sessions WHERE ended_at IS NOT NULL "
                                            "ORDER BY started_at DESC, id DESC");
  if (!rows || (calendar_key && !rows->bind(1, *calendar_key))) return failed();
  for (;;) {
    auto next = rows->step();
    if (!next) return failed();
    // The rows ran out with none visible, which is a success with no id.
    if (!*next) return std::optional<std::int64_t>();
    const auto [id, started_at] = id_and_start_from_row(*rows);
    if (recording_visible(grant, id, started_at)) return std::optional<std::int64_t>(id);
  }
}

}  // namespace corvalune::mcp
