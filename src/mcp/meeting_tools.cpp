/*
 * Builds the JSON answers of three tools from two sources: the calendar and recorder callbacks in
 * host.app, and the recordings in host.store. host.app and its callbacks may be unset, and the
 * small helpers turn that into empty results; host.store is dereferenced unchecked, so it must be
 * set for tool_get_meeting and tool_status. Listing hands out ids of the form "calendar:" + key,
 * and fetching one meeting accepts them back. Grant scopes blank single fields to null rather than
 * refusing the call, so the shape of an answer stays the same for every client.
 */
#include "mcp/meeting_tools.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "mcp/app_view.h"
#include "mcp/service.h"
#include "mcp/texts.h"
#include "mcp/tool_support.h"
#include "search/model/backlog_status.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using nlohmann::json;
using wire::ApplicationError;
namespace codes = wire::codes;

// With no application attached or no callback set the calendar counts as empty: listing then
// answers with no meetings and a lookup by id with not found, not with an internal error.
std::vector<McpMeeting> meetings_of(const Host& host) {
  if (!host.app || !host.app->calendar_meetings) return {};
  return host.app->calendar_meetings();
}

std::optional<std::string> agenda_of(const Host& host, std::string_view key) {
  if (!host.app || !host.app->agenda_items) return std::nullopt;
  return host.app->agenda_items(key);
}

// Keeps the member in the object as null when there is no text, so clients find the same keys for
// every participant.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json participants_json(const McpMeeting& meeting) {
  json list = json::array();
  for (const McpMeetingParticipant& person : meeting.participants) {
    list.push_back(json{{"name", optional_text(person.name)},
                        {"email", optional_text(person.email)},
                        {"response", person.response},
                        {"is_self", person.is_self}});
  }
  return list;
}

std::string meeting_time(std::int64_t unix_ms) {
  return format_utc_timestamp(unix_ms, TimePrecision::milliseconds);
}

}  // namespace

// Filters the calendar by start time alone, both bounds inclusive: a meeting that began before
// "from" is left out even if it is still running. Meetings keep the order in which the calendar
// callback gives them; nothing is sorted here.
ToolResult<json> tool_list_upcoming_meetings(const Host& host, const AuthorizedGrant& grant, const json& arguments) {
  // The flag picks which end of a plain day is meant. The same day given as "from" and "to"
  // therefore spans 00:00:00 to 23:59:59 and passes the order check below.
  const auto from = parse_date_argument(base::json::text_member(arguments, "from"), false);
  if (!from) return std::unexpected(from.error());
  const auto to = parse_date_argument(base::json::text_member(arguments, "to"), true);
  if (!to) return std::unexpected(to.error());
  // Open ends are the widest bounds (plain numbers: GCC 12 at -O3 reads optionals here as possibly unset).
  const std::int64_t from_ms = *from ? seconds_to_millis(**from) : std::numeric_limits<std::int64_t>::min();
  // The end of a plain day is its last whole second; a meeting later in that second is after it.
  const std::int64_t to_ms = *to ? seconds_to_millis(**to) : std::numeric_limits<std::int64_t>::max();
  // Only two given bounds can be out of order; equal ones are accepted and match meetings starting
  // at exactly that millisecond.
  if (*from && *to && to_ms < from_ms) return refuse(codes::kInvalidArgument, texts::kMeetingOrder);
  const std::uint64_t limit = limit_member(arguments, 20, 50);

  json items = json::array();
  for (const McpMeeting& meeting : meetings_of(host)) {
    // Counts meetings already accepted, not those looked at, so ones outside the range use up none
    // of the limit.
    if (items.size() >= limit) break;
    if (meeting.start_ms < from_ms || meeting.start_ms > to_ms) continue;
    // The prefix must stay the one tool_get_meeting strips, or listed ids could no longer be
    // looked up. Without "participants:read" the participants are null, which differs from the
    // empty array of a meeting that has none.
    items.push_back(json{{"meeting_id", "calendar:" + meeting.key},
                         {"title", meeting.title},
                         {"start_at", meeting_time(meeting.start_ms)},
                         {"end_at", meeting.end_ms ? json(meeting_time(*meeting.end_ms)) : json(nullptr)},
                         {"has_join_url", meeting.join_available},
                         {"has_agenda", agenda_of(host, meeting.key).has_value()},
                         {"participants", grant.has_scope("participants:read") ? participants_json(meeting)
                                                                                : json(nullptr)}});
  }
  return json{{"meetings", std::move(items)}};
}

// Finds one meeting by id, then adds its linked recording, description and agenda as far as the
// grant's scopes reach. A missing id and a blank one get the same refusal.
ToolResult<json> tool_get_meeting(const Host& host, const AuthorizedGrant& grant, const json& arguments) {
  const auto given = base::json::text_member(arguments, "meeting_id");
  const std::string id(given ? base::trim(*given) : std::string_view());
  if (id.empty()) return refuse(codes::kInvalidArgument, texts::kMeetingIdRequired);
  constexpr std::string_view kPrefix = "calendar:";
  // The prefix is optional: "calendar:abc" and "abc" both look up the key "abc".
  const std::string key = id.starts_with(kPrefix) ? id.substr(kPrefix.size()) : id;

  const auto meetings = meetings_of(host);
  const auto meeting = std::find_if(meetings.begin(), meetings.end(), [&](const McpMeeting& m) { return m.key == key; });
  if (meeting == meetings.end()) {
    ApplicationError error = ApplicationError::make(codes::kNotFound, texts::kMeetingNotFound);
    error.entity = "meeting";
    // Echoes the id as the client sent it, trimmed but with any prefix kept, not the bare key.
    error.id = id;
    return std::unexpected(std::move(error));
  }

  // The newest finished recording of the meeting that the client may see.
  auto newest = newest_visible_recording(*host.store, grant, key, texts::kReadLinkedRecording);
  // Only a failed read ends the call here; having no visible recording is a success with an empty
  // optional.
  if (!newest) return std::unexpected(newest.error());
  json linked = nullptr;
  // Either scope is enough to learn the id. Without both, the client gets the same null as for a
  // meeting with no visible recording.
  if (*newest && (grant.has_scope("recordings:list") || grant.has_scope("recordings:read")))
    linked = std::to_string(**newest);

  // One scope covers both the agenda and the description, and both pass through strip_links
  // because such texts often carry the join link.
  const bool agenda_allowed = grant.has_scope("agenda:read");
  json agenda = nullptr;
  if (agenda_allowed) {
    if (auto items = agenda_of(host, key)) agenda = strip_links(*items);
  }
  json description = nullptr;
  if (agenda_allowed && meeting->description) description = strip_links(*meeting->description);

  return json{{"meeting_id", "calendar:" + meeting->key},
              {"title", meeting->title},
              {"start_at", meeting_time(meeting->start_ms)},
              {"end_at", meeting->end_ms ? json(meeting_time(*meeting->end_ms)) : json(nullptr)},
              {"has_join_url", meeting->join_available},
              {"participants", grant.has_scope("participants:read") ? participants_json(*meeting) : json(nullptr)},
              {"description", std::move(description)},
              {"agenda", std::move(agenda)},
              {"linked_recording_id", std::move(linked)}};
}

// Folds the recorder's phase and the search backlog into one status word. It takes no grant, so
// the answer is the same for every client.
ToolResult<json> tool_status(const Host& host) {
  std::optional<RecordingStatus> state;
  if (host.app && host.app->recording_status) state = host.app->recording_status();
  const auto backlog = search::model::backlog_status(*host.store);
  if (!backlog) return refuse(codes::kInternalError, texts::kReadSearchStatus);
  // Availability is tested first, so "ready" and "indexing" are only reported for a search that
  // can be used.
  const std::string_view search_state = !backlog->available ? "unavailable" : backlog->ready ? "ready" : "indexing";

  using Phase = RecordingStatus::Phase;
  const RecordingStatus current = state.value_or(RecordingStatus{});
  const auto settled = [](const std::string& s) { return s == "idle" || s == "ready"; };
  std::string_view status = "preparing";
  // The order of the branches sets the precedence: an error hides everything else, and finalizing
  // wins over listening. Whatever matches no branch, such as a ready phase whose diarization state
  // is neither "idle" nor "ready", stays "preparing".
  if (current.phase == Phase::error) {
    status = "error";
  } else if (current.phase == Phase::listening) {
    status = current.finalizing ? "finalizing" : "listening";
  } else if (current.finalizing) {
    status = "finalizing";
  } else if (current.phase == Phase::ready && settled(current.diarization_state) &&
             settled(current.speaker_profiles_state)) {
    // Only an available search that is still catching up holds the status at "indexing". An
    // unavailable one leaves it at "ready", and search_state alone tells the difference.
    status = backlog->available && !backlog->ready ? "indexing" : "ready";
  }
  // Comes from the store, not from the recorder's phase, so the id does not depend on the status
  // word chosen above.
  const std::optional<std::int64_t> active = host.store->recording_in_progress();
  return json{{"status", status},
              {"search_state", search_state},
              {"listening", current.phase == Phase::listening && !current.finalizing},
              {"finalizing", current.finalizing},
              {"current_recording_id", active ? json(std::to_string(*active)) : json(nullptr)}};
}

}  // namespace corvalune::mcp
