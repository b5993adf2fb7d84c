/*
 * Serves transcripts in pages and resolves a requested range, given as utterance ids or as times,
 * to the rows that overlap it. tool_get_transcript_range settles the recording and the range,
 * widens it by the requested context and hands it to read_transcript_page. That function checks
 * the cursor first, then loads aliases if names are hidden, reads one row more than the page
 * holds, and stops at the row limit or the text budget. The next cursor counts the rows really
 * emitted, so paging relies on the fixed sort order in read_rows. Store failures come back as
 * internal errors with a fixed text.
 */
#include "mcp/transcript_page.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "mcp/cursor.h"
#include "mcp/service.h"
#include "mcp/texts.h"
#include "mcp/tool_support.h"
#include "store/speaker_label.h"
#include "store/sqlite.h"
#include "store/titles_labels.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using nlohmann::json;
using wire::ApplicationError;
namespace codes = wire::codes;

// Caps a limit sent by the client; the default_limit passed in by a tool is not clamped.
constexpr std::uint64_t kMaxPage = 200;

// The order of the checks matters: microphone rows are "Me" whatever speaker is stored, and a row
// without a speaker gives null. Only then does the grant decide between the stored name and an
// alias.
json speaker_label(const StoredUtterance& row, const AuthorizedGrant& grant,
                   const std::map<std::string, std::string>& aliases) {
  if (row.source == "microphone") return json{{"label", "Me"}, {"kind", "source"}};
  if (!row.speaker) return nullptr;
  if (grant.expose_speaker_names) {
    return json{{"label", *row.speaker}, {"kind", store::is_generic_speaker_label(*row.speaker) ? "provisional" : "identified"}};
  }
  const auto alias = aliases.find(*row.speaker);
  // speaker_aliases covers only system rows with a non-blank speaker, so a row outside that set
  // has no entry. It gets the bare "Speaker", which keeps the stored name hidden.
  return json{{"label", alias == aliases.end() ? std::string("Speaker") : alias->second}, {"kind", "pseudonymous"}};
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  // Here the result moves against the sign of b: taking away a positive value can only pass the
  // minimum, taking away a negative one only the maximum.
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return difference;
}

// Sorting by start_ms, idx and id leaves no ties, provided id is unique, so an offset means the
// same row on each page while the data is unchanged. The range test is inclusive at both ends: for
// 1000 to 2000, an utterance at 500-1000 is kept and one at 2001-2500 is not.
ToolResult<std::vector<StoredUtterance>> read_rows(
    store::StoreHandle& store, std::int64_t recording_id,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& range, std::uint64_t count,
    std::uint64_t offset) {
  const auto failed = [] { return refuse(codes::kInternalError, texts::kReadTranscript); };
  auto db = store.connection();
  if (!db) return failed();
  auto rows = (*db)->prepare(
      range ? "SELECT id, source, start_ms, end_ms, speaker, text FROM utterances WHERE session_id = ?1 "
              "AND end_ms >= ?4 AND start_ms <= ?5 ORDER BY start_ms, idx, id LIMIT ?2 OFFSET ?3"
            : "SELECT id, source, start_ms, end_ms, speaker, text FROM utterances WHERE session_id = ?1 "
              "ORDER BY start_ms, idx, id LIMIT ?2 OFFSET ?3");
  const auto clamp = [](std::uint64_t value) {
    // SQLite integers are signed 64-bit, so a larger count or offset is capped instead of turning
    // negative; a negative LIMIT would mean no limit.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
  };
  if (!rows || !rows->bind(1, recording_id) || !rows->bind(2, clamp(count)) || !rows->bind(3, clamp(offset))) {
    return failed();
  }
  // Parameters 4 and 5 exist only in the query with a range, so they are bound only then.
  if (range && (!rows->bind(4, range->first) || !rows->bind(5, range->second))) return failed();
  std::vector<StoredUtterance> out;
  for (;;) {
    auto next = rows->step();
    if (!next) return failed();
    if (!*next) break;
    out.push_back(stored_utterance_from_row(*rows));
  }
  return out;
}

std::optional<std::int64_t> integer_member(const json& arguments, const char* name) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_number_integer()) return std::nullopt;
  // Non-negative JSON integers are parsed as unsigned. One above the signed maximum is capped,
  // since a plain conversion would wrap it to a negative time.
  if (found->is_number_unsigned()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(found->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  }
  return found->get<std::int64_t>();
}

}  // namespace

// Numbers speakers over the whole recording and not per page, so a speaker keeps the same alias
// from page to page while the rows stay the same. If B first speaks at 0 ms and A at 4000 ms, B is
// "Speaker 1" and A is "Speaker 2"; equal first times are settled by name.
ToolResult<std::map<std::string, std::string>> speaker_aliases(store::StoreHandle& store, std::int64_t recording_id) {
  const auto failed = [] { return refuse(codes::kInternalError, texts::kReadSpeakerLabels); };
  std::vector<std::string> names;
  {
    auto db = store.connection();
    if (!db) return failed();
    auto rows = (*db)->prepare(
        "SELECT speaker FROM utterances WHERE session_id = ?1 AND source = 'system' AND speaker IS NOT NULL "
        "AND TRIM(speaker) <> '' GROUP BY speaker ORDER BY MIN(start_ms), speaker");
    if (!rows || !rows->bind(1, recording_id)) return failed();
    auto collected = store::collect_text_column(*rows);
    if (!collected) return failed();
    names = std::move(*collected);
  }
  std::map<std::string, std::string> aliases;
  for (std::size_t i = 0; i < names.size(); ++i) aliases.emplace(names[i], "Speaker " + std::to_string(i + 1));
  return aliases;
}

ToolResult<json> read_transcript_page(store::StoreHandle& store, const McpService& service,
                                      const AuthorizedGrant& grant, std::int64_t recording_id, const json& arguments,
                                      std::string_view cursor_kind,
                                      std::optional<std::pair<std::int64_t, std::int64_t>> range,
                                      std::uint64_t default_limit) {
  // Page size.
  std::uint64_t limit = default_limit;
  if (const auto found = arguments.find("limit"); found != arguments.end() && found->is_number_integer()) {
    // An integer that is not unsigned is negative and becomes 1, where limit_member would return
    // its fallback. A value that is no integer leaves default_limit in place.
    limit = found->is_number_unsigned() ? std::clamp<std::uint64_t>(found->get<std::uint64_t>(), 1, kMaxPage) : 1;
  }

  // Revision, fingerprint, cursor.
  const auto start = page_start(store, service, grant, cursor_kind, arguments);
  if (!start) return std::unexpected(start.error());
  const std::uint64_t offset = start->offset;

  // Aliases, only for clients that may not see names.
  std::map<std::string, std::string> aliases;
  if (!grant.expose_speaker_names) {
    auto read = speaker_aliases(store, recording_id);
    if (!read) return std::unexpected(read.error());
    aliases = std::move(*read);
  }

  // One extra row tells whether more remain.
  auto rows = read_rows(store, recording_id, range, limit + 1, offset);
  if (!rows) return std::unexpected(rows.error());

  json utterances = json::array();
  // Counts only the bytes of the utterance texts; labels, ids and JSON syntax come on top of the
  // budget.
  std::size_t text_bytes = 0;
  std::uint64_t taken = 0;
  bool ended_on_budget = false;
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  for (const StoredUtterance& row : *rows) {
    // Reached when the extra row exists: it proves that more remains but is not emitted.
    if (taken == limit) break;
    // With 60000 bytes taken, a 6000-byte row would make 66000, over 65536, so the page ends and
    // that row opens the next one.
    if (text_bytes + row.text.size() > kPageTextBudget) {
      // An empty page would hand out a cursor with the same offset, and the client would never get
      // past this row.
      if (taken == 0) return refuse(codes::kResponseTooLarge, texts::kUtteranceTooLarge);
      ended_on_budget = true;
      break;
    }
    text_bytes += row.text.size();
    utterances.push_back(json{{"utterance_id", std::to_string(row.id)},
                              {"recording_id", std::to_string(recording_id)},
                              {"source", row.source},
                              {"start_ms", row.start_ms},
                              {"end_ms", row.end_ms},
                              {"speaker", speaker_label(row, grant, aliases)},
                              {"text", row.text}});
    first_ms = std::min(first_ms.value_or(row.start_ms), row.start_ms);
    // Rows are sorted by start, so an earlier one may end later: 0-9000 followed by 1000-2000 must
    // report 9000.
    last_ms = std::max(last_ms.value_or(row.end_ms), row.end_ms);
    ++taken;
  }
  json next = nullptr;
  // The budget can end a page before the limit, so the cursor advances by taken and not by limit:
  // offset 100 with 37 rows emitted continues at 137.
  if (ended_on_budget || rows->size() > limit) {
    next = encode_cursor(service, cursor_kind, offset + taken, start->fingerprint, start->revision,
                         grant.client_revision);
  }
  json actual = nullptr;
  // A page without rows keeps actual_range null.
  if (first_ms) actual = json{{"start_ms", *first_ms}, {"end_ms", *last_ms}};
  return json{{"utterances", std::move(utterances)}, {"next_cursor", std::move(next)}, {"actual_range", std::move(actual)}};
}

// A missing or non-array member gives an empty list, and elements that are not strings are
// skipped, but one malformed string refuses the whole call. Duplicates are kept.
ToolResult<std::vector<std::int64_t>> parse_utterance_ids(const json& arguments) {
  std::vector<std::int64_t> ids;
  const auto found = arguments.find("utterance_ids");
  if (found == arguments.end() || !found->is_array()) return ids;
  for (const json& element : *found) {
    if (!element.is_string()) continue;
    std::string_view text = element.get_ref<const std::string&>();
    // std::from_chars accepts no plus sign, so one is removed first: "+7" gives 7. A lone "+"
    // becomes empty and is refused below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const bool digits_only = std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12a" fails the character check, "1-2" stops before the end, "-5" parses but is below 1, and
    // a number too large for 64 bits sets the error.
    if (text.empty() || !digits_only || error != std::errc() || end != text.data() + text.size() || value < 1) {
      return refuse(codes::kInvalidArgument, texts::kInvalidUtteranceId);
    }
    ids.push_back(value);
  }
  return ids;
}

ToolResult<json> tool_get_transcript_range(store::StoreHandle& store, const McpService& service,
                                           const AuthorizedGrant& grant, const json& arguments) {
  // Recording.
  auto recording = recording_argument(store, grant, arguments);
  if (!recording) return std::unexpected(recording.error());
  const std::int64_t recording_id = recording->id;

  // The requested range: utterance ids, or a time range.
  json requested;
  std::int64_t start = 0;
  std::int64_t end = 0;
  // An array here takes precedence, and start_ms and end_ms are then not read; any other type
  // falls through to the time range.
  if (const auto found = arguments.find("utterance_ids"); found != arguments.end() && found->is_array()) {
    auto ids = parse_utterance_ids(arguments);
    if (!ids) return std::unexpected(ids.error());
    const auto failed = [] { return refuse(codes::kInternalError, texts::kResolveEvidence); };
    std::size_t found_count = 0;
    std::optional<std::int64_t> earliest;
    std::optional<std::int64_t> latest;
    {
      auto db = store.connection();
      if (!db) return failed();
      // Matching the session as well keeps an id from another recording from resolving; it is
      // answered just like one that does not exist.
      auto row = (*db)->prepare("SELECT start_ms, end_ms FROM utterances WHERE id = ?1 AND session_id = ?2");
      if (!row) return failed();
      for (const std::int64_t id : *ids) {
        // One prepared statement serves all ids, and SQLite needs it reset before it can be bound
        // and run again.
        row->reset();
        if (!row->bind(1, id) || !row->bind(2, recording_id)) return failed();
        auto stepped = row->step();
        if (!stepped) return failed();
        if (!*stepped) continue;
        ++found_count;
        earliest = std::min(earliest.value_or(row->column_int64(0)), row->column_int64(0));
        latest = std::max(latest.value_or(row->column_int64(1)), row->column_int64(1));
      }
    }
    // A repeated id counts on both sides, so 7 given twice passes if it exists. The test of
    // earliest catches an empty list, where the counts are equal at 0.
    if (found_count < ids->size() || !earliest) {
      ApplicationError error = ApplicationError::make(codes::kNotFound, texts::kEvidenceNotFound);
      error.entity = "utterance";
      return std::unexpected(std::move(error));
    }
    json id_texts = json::array();
    for (const std::int64_t id : *ids) id_texts.push_back(std::to_string(id));
    start = *earliest;
    end = *latest;
    // Built before context is added, so requested_range reports the span of the utterances
    // themselves.
    requested = json{{"utterance_ids", std::move(id_texts)}, {"start_ms", start}, {"end_ms", end}};
  } else {
    const auto start_ms = integer_member(arguments, "start_ms");
    if (!start_ms) return refuse(codes::kInvalidArgument, texts::kStartRequired);
    const auto end_ms = integer_member(arguments, "end_ms");
    if (!end_ms) return refuse(codes::kInvalidArgument, texts::kEndRequired);
    start = *start_ms;
    end = *end_ms;
    requested = json{{"start_ms", start}, {"end_ms", end}};
  }

  // Context around the range.
  if (const auto before = integer_member(arguments, "context_before_ms")) start = saturating_sub(start, *before);
  // For 5000 to 8000 with 2000 before and 1000 after, the search covers 3000 to 9000. Extreme
  // values stop at the 64-bit limits.
  if (const auto after = integer_member(arguments, "context_after_ms")) end = saturating_add(end, *after);

  // The start is raised to 0 if context carried it below. Whole utterances are returned, so
  // actual_range can reach beyond the range searched.
  auto page = read_transcript_page(store, service, grant, recording_id, arguments, "get_transcript_range",
                                   std::pair{std::max<std::int64_t>(start, 0), end}, 100);
  if (!page) return std::unexpected(page.error());
  return json{{"recording_id", std::to_string(recording_id)},
              {"requested_range", std::move(requested)},
              {"actual_range", std::move((*page)["actual_range"])},
              {"utterances", std::move((*page)["utterances"])},
              {"next_cursor", std::move((*page)["next_cursor"])}};
}

}  // namespace corvalune::mcp
