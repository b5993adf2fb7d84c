/*
 * Answers one page of finished recordings by reading all of them from the store and filtering in
 * memory. tool_list_recordings checks the arguments, lets page_start settle the offset, and only
 * then calls read_listing, so a bad date or cursor is refused before the full read. A row must
 * pass the grant's visibility check before the filters look at it. The offset counts rows that
 * passed everything, not database rows, so paging relies on the query's fixed order.
 */
#include "mcp/list_recordings.h"

#include <map>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "mcp/cursor.h"
#include "mcp/service.h"
#include "mcp/texts.h"
#include "mcp/tool_support.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using nlohmann::json;
namespace codes = wire::codes;

// Goes to both page_start and encode_cursor, so a cursor is read under the same kind it was made
// with.
constexpr std::string_view kKind = "list_recordings";
constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;

// Filled by position from columns 0 to 7 of the sessions query: reordering either the fields or
// the SELECT list means reordering both.
struct ListRow {
  std::int64_t id = 0;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::string title;
  bool has_transcript = false;
  bool has_summary = false;
  bool has_calendar_context = false;
  bool has_microphone = false;
};

// A filter that is not blank, trimmed and lower-cased.
std::optional<std::string> filter_text(const json& arguments, const char* name) {
  auto value = filter_member(arguments, name);
  if (value) *value = base::lower_case(*value);
  return value;
}

// The map holds the distinct non-blank speakers of the 'system' source by recording id; a
// recording without any has no entry.
struct Listing {
  std::map<std::int64_t, std::vector<std::string>> speakers;
  std::vector<ListRow> rows;
};

// Every store failure becomes the same refusal, so the client never sees the database's own error
// text. A failed step also drops the rows read so far instead of passing off a partial list as
// complete.
ToolResult<Listing> read_listing(store::StoreHandle& store) {
  const auto failed = [] { return refuse(codes::kInternalError, texts::kListRecordings); };
  auto db = store.connection();
  if (!db) return failed();
  Listing listing;
  auto speakers = (*db)->prepare(
      "SELECT DISTINCT session_id, speaker FROM utterances WHERE source = 'system' AND speaker IS NOT NULL "
      "AND TRIM(speaker) <> ''");
  if (!speakers) return failed();
  for (;;) {
    auto next = speakers->step();
    if (!next) return failed();
    if (!*next) break;
    listing.speakers[speakers->column_int64(0)].push_back(speakers->column_text(1));
  }
  // The title falls back from the recording's own to the calendar's, then to a fixed text. The
  // newest summary edit outranks the stored summary even when blank, so clearing a summary by an
  // edit makes has_summary false. Ordering by id after started_at settles ties, without which rows
  // could change places between pages.
  auto rows = (*db)->prepare(
      "SELECT id, started_at, ended_at, COALESCE(NULLIF(TRIM(title), ''), NULLIF(TRIM(calendar_title), ''), "
      "'Untitled recording'), EXISTS(SELECT 1 FROM utterances u WHERE u.session_id = sessions.id), "
      "TRIM(COALESCE((SELECT e.text FROM meeting_summary_edits e WHERE e.session_id = sessions.id "
      "ORDER BY e.id DESC LIMIT 1), summary, '')) <> '', calendar_key IS NOT NULL, "
      "EXISTS(SELECT 1 FROM utterances u WHERE u.session_id = sessions.id AND u.source = 'microphone') "
      "FROM sessions WHERE ended_at IS NOT NULL ORDER BY started_at DESC, id DESC");
  if (!rows) return failed();
  for (;;) {
    auto next = rows->step();
    if (!next) return failed();
    if (!*next) break;
    listing.rows.push_back(ListRow{rows->column_int64(0), rows->column_int64(1), rows->column_int64(2),
                                   rows->column_text(3), rows->column_int64(4) != 0, rows->column_int64(5) != 0,
                                   rows->column_int64(6) != 0, rows->column_int64(7) != 0});
  }
  return listing;
}

}  // namespace

ToolResult<json> tool_list_recordings(store::StoreHandle& store, const McpService& service,
                                      const AuthorizedGrant& grant, const json& arguments) {
  // Filters.
  const auto from = parse_date_argument(base::json::text_member(arguments, "date_from"), false);
  // The outer result fails on a date that cannot be used; the optional inside is empty when there
  // is no bound, hence the double dereference below.
  if (!from) return std::unexpected(from.error());
  const auto to = parse_date_argument(base::json::text_member(arguments, "date_to"), true);
  if (!to) return std::unexpected(to.error());
  // Equal bounds are allowed, since both ends are inclusive in the row filter.
  if (*from && *to && **to < **from) return refuse(codes::kInvalidArgument, texts::kDateOrder);
  const auto title_query = filter_text(arguments, "title_query");
  const auto speaker = filter_text(arguments, "speaker");
  std::optional<std::uint64_t> generic_speaker;
  if (speaker && *speaker != "me") {
    generic_speaker = generic_speaker_number(*speaker);
    // Without access to names, only "me" or a generic speaker number may be asked for. Filtering
    // by a real name would reveal whether that person spoke, even with no name in the reply.
    if (!grant.expose_speaker_names && !generic_speaker) {
      return refuse(codes::kPermissionDenied,
                    fmt::format(fmt::runtime(texts::kMissingPermission), texts::kSpeakerExposure));
    }
  }
  const std::optional<bool> calendar_filter = base::json::bool_member(arguments, "has_calendar_context");
  const std::uint64_t limit = limit_member(arguments, kDefaultLimit, kMaxLimit);

  // Revision, fingerprint, cursor.
  const auto start = page_start(store, service, grant, kKind, arguments);
  if (!start) return std::unexpected(start.error());
  const std::uint64_t offset = start->offset;

  // Data, then the rows that pass every filter in the query's order.
  auto listing = read_listing(store);
  if (!listing) return std::unexpected(listing.error());
  json items = json::array();
  for (const ListRow& row : listing->rows) {
    // Comes first so that hidden recordings affect neither the items nor the total that decides
    // whether a further page exists.
    if (!recording_visible(grant, row.id, row.started_at)) continue;
    if ((*from && row.started_at < **from) || (*to && row.started_at > **to)) continue;
    if (title_query && base::lower_case(row.title).find(*title_query) == std::string::npos) continue;
    // Tests whether the filter is present, not its value: false selects recordings without
    // calendar context, and an absent filter lets both kinds through.
    if (calendar_filter && row.has_calendar_context != *calendar_filter) continue;
    if (speaker) {
      const auto found = listing->speakers.find(row.id);
      // Gives the reference below something to bind to when the recording has no speakers, without
      // copying the list when it has.
      const std::vector<std::string> none;
      const std::vector<std::string>& names = found == listing->speakers.end() ? none : found->second;
      if (*speaker == "me") {
        if (!row.has_microphone) continue;
      } else if (grant.expose_speaker_names) {
        // A name must match in full apart from case, unlike the title, where a part is enough.
        // With names exposed, a generic label is also compared as plain text.
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& name) { return base::lower_case(name) == *speaker; })) {
          continue;
        }
      } else if (names.size() < *generic_speaker) {
        continue;
      }
    }
    // The id goes out as text, so a client that reads JSON numbers as doubles cannot round a large
    // one.
    items.push_back(json{{"recording_id", std::to_string(row.id)},
                         {"title", strip_links(row.title)},
                         {"started_at", format_utc_seconds(row.started_at)},
                         {"ended_at", format_utc_seconds(row.ended_at)},
                         {"duration_ms", saturating_duration_ms(row.started_at, row.ended_at)},
                         {"has_transcript", row.has_transcript},
                         {"has_summary", row.has_summary},
                         {"has_calendar_context", row.has_calendar_context}});
  }

  // The page.
  json page = json::array();
  const std::uint64_t total = items.size();
  std::uint64_t end = offset;
  // An offset at or past the end gives an empty page and a null cursor. With 50 items, offset 40
  // and limit 20, end is 50 and the page holds the last ten.
  if (offset < total) {
    end = std::min(total, offset + limit);
    for (std::uint64_t i = offset; i < end; ++i) page.push_back(std::move(items[i]));
  }
  json next = nullptr;
  // A cursor is given only when items remain: 20 items with limit 20 end the listing at once, with
  // no empty page to follow.
  if (offset < total && end < total) {
    // The next page starts at end, the first item not sent. The fingerprint and revision are those
    // page_start returned for this request, so they describe the state checked before the listing
    // was read.
    next = encode_cursor(service, kKind, end, start->fingerprint, start->revision, grant.client_revision);
  }
  return json{{"recordings", std::move(page)}, {"next_cursor", std::move(next)}};
}

}  // namespace corvalune::mcp
