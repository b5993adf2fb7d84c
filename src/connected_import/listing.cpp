/*
 * Fetches a source's meeting list page by page from a tool whose argument names differ between
 * sources, and reads transcripts and start times out of loosely shaped replies. The tool's input
 * schema decides what is sent: listing_arguments and transcript_arguments look for known spellings
 * in it and fill in those it declares. list_meetings drives the paging and carries the cursor, the
 * offset and a retried argument from one page to the next. The transcript and time readers go
 * through the records until a value parses.
 */
#include "connected_import/listing.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "connected_import/meetings.h"
#include "connected_import/sign_in.h"

namespace corvalune::connected_import {
namespace {

constexpr std::size_t kPageSize = 50;
// In the argument name lists the order is the preference: declared_argument returns the first name
// the schema declares, so a tool with both "limit" and "pageSize" is sent only "limit".
constexpr std::string_view kPageSizeNames[] = {"limit", "page_size", "pageSize", "max_results", "maxResults"};
constexpr std::string_view kOffsetNames[] = {"skip", "offset"};
constexpr std::string_view kCursorNames[] = {"cursor", "next_cursor", "nextCursor", "page_token", "pageToken"};
constexpr std::string_view kQueryNames[] = {"query", "keyword", "search", "search_query", "searchQuery"};
constexpr std::string_view kNextCursorKeys[] = {"next_cursor", "nextCursor", "next_page_token", "nextPageToken"};
constexpr std::string_view kHasMoreKeys[] = {"has_more", "hasMore"};
constexpr std::string_view kCompletionKeys[] = {"pagination_completion_reason"};
// The bare "id" comes last, so that a more telling name wins when the schema declares both.
constexpr std::string_view kSingleIdNames[] = {"meeting_id", "meetingId",   "transcript_id", "transcriptId",
                                               "document_id", "documentId", "note_id",       "noteId",
                                               "recording_id", "recordingId", "uuid",        "id"};
constexpr std::string_view kIdListNames[] = {"meeting_ids",  "meetingIds", "transcript_ids", "transcriptIds",
                                             "document_ids", "documentIds", "ids",           "meetings"};
constexpr std::string_view kTranscriptKeys[] = {"transcript", "raw_transcript", "rawTranscript", "transcript_segments",
                                                "transcriptSegments", "segments", "utterances", "sentences"};
constexpr std::string_view kReplyStartKeys[] = {"start_time", "startTime", "start",     "started_at", "startedAt",
                                           "start_at",   "startAt",   "scheduled_start", "scheduledStart",
                                           "meeting_start", "date",   "created_at", "createdAt", "timestamp",
                                           "dateString"};

// The pointer leads into the schema and is valid only while that lives unchanged. Null covers a
// missing name as well as a schema without a usable "properties" object.
const nlohmann::json* property_of(const nlohmann::json& schema, std::string_view name) {
  if (!schema.is_object()) return nullptr;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return nullptr;
  auto found = properties->find(std::string(name));
  return found == properties->end() ? nullptr : &*found;
}

std::string joined_texts(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return joined;
}

// The local date 86400 seconds from now. As an upper bound it lies past today, so today's meetings
// stay inside the range even if the bound itself is excluded.
std::string tomorrow_local() {
  const std::time_t now = static_cast<std::time_t>(base::clock().unix_seconds()) + 86400;
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &local);
  return text;
}

// Widest-range values for arguments a tool insists on. A name not known here gives nothing, and
// the caller then leaves the argument out.
std::optional<std::string_view> required_default(std::string_view name) {
  for (std::string_view from : {"from", "since", "after", "fromDate", "from_date", "startDate", "start_date"})
    if (name == from) return "1970-01-01";
  for (std::string_view to : {"to", "until", "before", "toDate", "to_date", "endDate", "end_date"})
    if (name == to) return "2100-01-01";
  for (std::string_view query : {"query", "search", "keyword", "searchQuery", "search_query"})
    if (name == query) return "";
  return std::nullopt;
}

// Paging and date arguments go in first, and the defaults only fill gaps. With "limit", "from" and
// "topic" required and declared, and no maximum, the result is limit 50, from "1970-01-01" and no
// topic.
nlohmann::json listing_arguments(const nlohmann::json& schema, std::uint64_t offset, const std::optional<std::string>& cursor,
                                 const std::optional<std::string>& retry_name) {
  nlohmann::json arguments = nlohmann::json::object();
  add_json_format(schema, arguments);
  if (auto name = declared_argument(schema, kPageSizeNames)) {
    std::uint64_t size = kPageSize;
    // The schema's maximum can only lower the size: 25 gives 25, while 100 leaves it at 50.
    if (auto maximum = schema_maximum(*property_of(schema, *name)); maximum && *maximum < size) size = *maximum;
    arguments[*name] = size;
  }
  if (auto name = declared_argument(schema, kOffsetNames)) arguments[*name] = offset;
  // There is no cursor on the first page, so the argument is left out there; an offset is sent
  // from the start, as 0.
  if (cursor)
    if (auto name = declared_argument(schema, kCursorNames)) arguments[*name] = *cursor;
  // The range is sent only when both ends are declared; its dates use slashes, unlike the defaults
  // above.
  if (property_of(schema, "created_after") && property_of(schema, "created_before")) {
    arguments["created_after"] = "2000/01/01";
    arguments["created_before"] = tomorrow_local();
  }
  if (schema.is_object())
    if (auto required = schema.find("required"); required != schema.end() && required->is_array())
      for (const auto& entry : *required) {
        if (!entry.is_string() || arguments.contains(entry.get_ref<const std::string&>())) continue;
        if (auto value = required_default(entry.get_ref<const std::string&>()))
          arguments[entry.get<std::string>()] = std::string(*value);
      }
  // Keeps sending the empty query that the first page turned out to need, so later pages do not
  // run into the same refusal.
  if (retry_name && !arguments.contains(*retry_name)) arguments[*retry_name] = "";
  return arguments;
}

// Names only, without values, since the result goes into the log.
std::string argument_names(const nlohmann::json& arguments) {
  std::string names;
  for (const auto& member : arguments.items()) {
    if (!names.empty()) names += ',';
    names += member.key();
  }
  return names;
}

// A failed listing call: a refused token asks for a new sign-in; anything else is its message.
std::unexpected<SyncError> listing_failed(const McpError& error, std::string_view brand) {
  if (error.is(McpFailure::unauthorized)) return fail(no_longer_accepted(brand));
  return fail(SyncError(uncoded, error.message()));
}

// Records are read in order, and within one record a false "has more" flag is looked at before its
// cursor, so {"has_more": false, "next_cursor": "x"} gives none. A cursor of blanks counts as
// absent, and the search goes on.
std::optional<std::string> next_cursor(const std::vector<nlohmann::json>& records) {
  for (const nlohmann::json& record : records) {
    if (const nlohmann::json* more = first_present_key(record, kHasMoreKeys); more && more->is_boolean() && !more->get<bool>())
      return std::nullopt;
    if (const nlohmann::json* cursor = first_present_key(record, kNextCursorKeys); cursor && cursor->is_string()) {
      const std::string_view trimmed = base::trim(cursor->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

// A result without segments counts as no transcript, which lets the caller try its next candidate.
std::optional<transcript_import::ImportedTranscript> parsed_transcript(const nlohmann::json& value) {
  transcript_import::ImportedTranscript transcript = value.is_string()
                                                         ? transcript_import::parse_text(value.get_ref<const std::string&>())
                                                         : transcript_import::parse_json(value);
  if (transcript.segments.empty()) return std::nullopt;
  return transcript;
}

}  // namespace

std::optional<std::string> declared_argument(const nlohmann::json& schema, std::span<const std::string_view> candidates) {
  for (std::string_view candidate : candidates)
    if (property_of(schema, candidate)) return std::string(candidate);
  return std::nullopt;
}

// Looks through nested alternatives too: {"anyOf": [{"enum": ["text", "json"]}, {"type": "null"}]}
// is accepted. A plain {"type": "string"} is not, so no format is sent on a guess.
bool accepts_json(const nlohmann::json& property) {
  if (!property.is_object()) return false;
  if (auto values = property.find("enum"); values != property.end() && values->is_array())
    for (const auto& value : *values)
      if (value.is_string() && value == "json") return true;
  for (const char* alternatives : {"anyOf", "oneOf"})
    if (auto list = property.find(alternatives); list != property.end() && list->is_array())
      for (const auto& alternative : *list)
        if (accepts_json(alternative)) return true;
  return false;
}

// The property's own maximum comes before those of its alternatives, and among these the first one
// found is taken, not the smallest. A negative or fractional maximum is ignored.
std::optional<std::uint64_t> schema_maximum(const nlohmann::json& property) {
  if (!property.is_object()) return std::nullopt;
  if (auto maximum = property.find("maximum"); maximum != property.end() && maximum->is_number_unsigned())
    return maximum->get<std::uint64_t>();
  for (const char* alternatives : {"anyOf", "oneOf"})
    if (auto list = property.find(alternatives); list != property.end() && list->is_array())
      for (const auto& alternative : *list)
        if (auto found = schema_maximum(alternative)) return found;
  return std::nullopt;
}

void add_json_format(const nlohmann::json& schema, nlohmann::json& arguments) {
  if (const nlohmann::json* format = property_of(schema, "format"); format && accepts_json(*format))
    arguments["format"] = "json";
}

// Prefers an argument for a single meeting and falls back to a list holding just this one. Nothing
// is returned when the tool declares neither, as it could not be told which meeting is meant.
std::optional<nlohmann::json> transcript_arguments(const McpTool& tool, const std::string& meeting_id) {
  nlohmann::json arguments = nlohmann::json::object();
  if (auto name = declared_argument(tool.input_schema, kSingleIdNames)) {
    arguments[*name] = meeting_id;
  } else {
    bool found = false;
    for (std::string_view list_name : kIdListNames) {
      const nlohmann::json* property = property_of(tool.input_schema, list_name);
      if (!property || !property->is_object()) continue;
      auto type = property->find("type");
      // The list form needs a type of exactly "array"; a name such as "meetings" may be declared
      // as something else, and then the next name is tried.
      if (type == property->end() || !type->is_string() || *type != "array") continue;
      arguments[std::string(list_name)] = nlohmann::json::array({meeting_id});
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  // At most one spelling is sent, the underscored one first.
  if (property_of(tool.input_schema, "include_transcript")) arguments["include_transcript"] = true;
  else if (property_of(tool.input_schema, "includeTranscript")) arguments["includeTranscript"] = true;
  add_json_format(tool.input_schema, arguments);
  return arguments;
}

std::optional<transcript_import::ImportedTranscript> transcript_from_records(std::span<const nlohmann::json> records) {
  for (const nlohmann::json& record : records) {
    if (const nlohmann::json* found = first_present_key(record, kTranscriptKeys))
      if (auto transcript = parsed_transcript(*found)) return transcript;
    // Reached also when a transcript key was present but held no segments; the whole record is
    // then parsed before moving on to the next one.
    if (auto transcript = parsed_transcript(record)) return transcript;
  }
  return std::nullopt;
}

// A start already known from the meeting wins, and the records are not read. Otherwise a record
// whose value does not parse is passed over for the next record.
std::optional<std::int64_t> start_from_records(std::optional<std::int64_t> meeting_start,
                                               std::span<const nlohmann::json> records) {
  if (meeting_start) return meeting_start;
  for (const nlohmann::json& record : records)
    if (const nlohmann::json* found = first_present_key(record, kReplyStartKeys))
      if (auto time = parse_meeting_time(*found)) return time;
  return std::nullopt;
}

// Gives types and member names but no values, so the log shows how a reply is built without its
// contents. {"meetings": [{"id": "a"}, {"id": "b"}]} becomes {meetings:[{id:string}×2]}; only the
// first element of an array is described.
std::string describe_shape(const nlohmann::json& value, int depth) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) {
    if (value.empty()) return "[]";
    if (depth >= 4) return fmt::format("[…×{}]", value.size());
    return fmt::format("[{}×{}]", describe_shape(value.front(), depth + 1), value.size());
  }
  // Together with the cap of 40 members below, the depth limit bounds the text and the recursion
  // for large replies.
  if (depth >= 4) return "{…}";
  std::string shape = "{";
  std::size_t count = 0;
  for (const auto& member : value.items()) {
    if (count == 40) break;
    if (count++ > 0) shape += ',';
    shape += member.key() + ":" + describe_shape(member.value(), depth + 1);
  }
  return shape + "}";
}

// The refusal kind travels beside the sentence, so a caller can tell a lost sign-in from other
// failures without reading the text.
SyncError no_longer_accepted(std::string_view brand) {
  return SyncError(integrations::oauth::TokenRefusal::sign_in_again,
                   base::sentence("{0} no longer accepts the sign-in. Connect {0} again.", brand));
}

Result<std::vector<nlohmann::json>, SyncError> list_meetings(McpConnection& connection, const McpTool& tool,
                                                             std::string_view brand,
                                                             const std::atomic<bool>& stop,
                                                             std::string& log) {
  const nlohmann::json& schema = tool.input_schema;
  std::vector<nlohmann::json> all;
  std::uint64_t offset = 0;
  std::optional<std::string> cursor;
  std::optional<std::string> retry_name;
  const bool offset_paging = declared_argument(schema, kOffsetNames).has_value();
  for (std::size_t page = 0; page < kMostListingPages; ++page) {
    nlohmann::json arguments = listing_arguments(schema, offset, cursor, retry_name);
    // Taken before a retry can add the query, so the log shows the names of the first attempt.
    const std::string first_names = argument_names(arguments);
    auto reply = connection.call_tool(tool.name, arguments);
    if (!reply) return listing_failed(reply.error(), brand);
    if (reply->is_error) {
      const base::Sentence refused =
          base::sentence("{0} refused the meeting list: {1}", brand, joined_texts(reply->texts));
      // Only the first page is retried; a refusal further on fails the whole listing and drops the
      // pages gathered so far.
      if (page > 0) return fail(SyncError(uncoded, refused));
      auto query = declared_argument(schema, kQueryNames);
      // A retry makes sense only if the tool declares a query argument that was not sent;
      // otherwise the same call would be repeated.
      if (!query || arguments.contains(*query)) return fail(SyncError(uncoded, refused));
      log += fmt::format("list refused without {}: {}; retrying with an empty one\n", *query, joined_texts(reply->texts));
      arguments[*query] = "";
      reply = connection.call_tool(tool.name, arguments);
      if (!reply) return listing_failed(reply.error(), brand);
      if (reply->is_error)
        return fail(SyncError(uncoded, 
            base::sentence("{0} refused the meeting list: {1}", brand, joined_texts(reply->texts))));
      // Set only once the retry has succeeded; listing_arguments adds it from the next page on.
      retry_name = *query;
    }
    if (page == 0) {
      log += fmt::format("list arguments {}\n", first_names);
      for (const auto& record : reply->records) log += fmt::format("list reply shape {}\n", describe_shape(record));
      for (const auto& record : reply->records) {
        const nlohmann::json* reason = first_present_key(record, kCompletionKeys);
        if (!reason || !reason->is_string()) continue;
        const std::string_view trimmed = base::trim(reason->get_ref<const std::string&>());
        if (trimmed.empty()) continue;
        std::u32string scalars = base::decode_utf8(trimmed);
        // Cut at 120 code points, not bytes, so a character of several bytes is never split.
        if (scalars.size() > 120) scalars.resize(120);
        log += fmt::format("list completion reason: {}\n", base::encode_utf8(scalars));
        break;
      }
    }
    // The count and the next cursor must be read before the loop below moves the records out of
    // the reply.
    const std::size_t meetings = collect_meetings(reply->records).size();
    auto next = next_cursor(reply->records);
    for (auto& record : reply->records) all.push_back(std::move(record));
    // A cursor equal to the one just sent would fetch the same page again, so it is not followed.
    // A new cursor takes precedence over the offset.
    if (next && next != cursor) {
      cursor = std::move(next);
    } else if (offset_paging && meetings >= kPageSize) {
      // Moves on after a full page only, 0 to 50 to 100; a shorter page is taken as the last.
      offset += kPageSize;
    } else {
      break;
    }
    // Checked only when another page is wanted, so a listing that has just finished is returned
    // even during closing.
    if (stop.load(std::memory_order_acquire))
      return fail(SyncError(uncoded, base::sentence("{0} sync stopped because Corvalune is closing.", brand)));
  }
  // Also reached when kMostListingPages runs out: what was gathered is returned as a success.
  return all;
}

}  // namespace corvalune::connected_import
