/*
 * Fixes the wording of the MCP messages as compile-time string views, so the code that raises an
 * error and the tests that check it share one spelling. The entries come in several shapes: full
 * sentences used as they stand, sentences with a {} to be filled in, and lower-case prefixes
 * ending in a colon and a space, to which a cause is appended. None carries an error code; the
 * code is paired with the text at the place of use, as in refuse(code, text). refuse() passes its
 * message on unchanged, so a text with {} has to be filled in before it gets there.
 */
#pragma once
// Every fixed text of the application's MCP service: the messages of the errors it sends to the server,
// the listener's failure texts and the registry's validation messages. Tests refer to these.

#include <string_view>

namespace corvalune::mcp::texts {

// Connection layer.
inline constexpr std::string_view kFourSessions = "Corvalune already has four active MCP sessions.";
// A connection let go from the places where connections wait for their first line.
inline constexpr std::string_view kBusy = "The Corvalune MCP service is busy. Try again shortly.";
// Names no cause, so whoever receives it learns only that the request failed.
inline constexpr std::string_view kCouldNotComplete = "Corvalune could not complete the MCP request.";

// Authorization.
inline constexpr std::string_view kDisabled = "MCP access is disabled in Corvalune.";
inline constexpr std::string_view kInvalidCredentials = "MCP client credentials are invalid.";
inline constexpr std::string_view kRevoked = "MCP access has been revoked.";
// Unlike kRevoked, this text names a remedy: the client should connect again.
inline constexpr std::string_view kPermissionsChanged = "MCP permissions changed. Reconnect this client.";
inline constexpr std::string_view kStorageUnavailable = "Corvalune storage is unavailable.";
inline constexpr std::string_view kAuthorizationFailed = "MCP authorization failed.";
inline constexpr std::string_view kBridgeRejected = "The MCP bridge rejected invalid tool arguments.";

// Dispatch.
inline constexpr std::string_view kMissingPermission = "This MCP client does not have {} permission.";
// A fragment without capital or period, shaped to fill the {} of kMissingPermission: "This MCP
// client does not have speaker-name exposure permission."
inline constexpr std::string_view kSpeakerExposure = "speaker-name exposure";
inline constexpr std::string_view kTooQuickly = "This MCP client is making requests too quickly.";
inline constexpr std::string_view kSearchingTooQuickly = "This MCP client is searching too quickly.";
inline constexpr std::string_view kRateLimiterFailed = "MCP rate limiter failed.";

// Recordings.
inline constexpr std::string_view kRecordingNotFound = "Recording not found.";
// The {} takes the rejected input. The format named here is ISO 8601, while kInvalidGrantDate asks
// for a plain YYYY-MM-DD date, so the two are not interchangeable.
inline constexpr std::string_view kInvalidDate = "Invalid date: {}. Use ISO 8601.";
inline constexpr std::string_view kDateOrder = "date_from cannot be after date_to.";
inline constexpr std::string_view kReadRecording = "Read Corvalune recording.";
inline constexpr std::string_view kListRecordings = "List Corvalune recordings.";
inline constexpr std::string_view kReadRevision = "Read Corvalune data revision.";
// Reads as a title and not as an error, hence no closing period, unlike the messages around it.
inline constexpr std::string_view kUntitled = "Untitled recording";
inline constexpr std::string_view kInvalidCursor = "Invalid pagination cursor.";
inline constexpr std::string_view kStaleCursor = "This pagination cursor is stale or belongs to another request.";
inline constexpr std::string_view kEncodeCursor = "Encode pagination cursor.";
inline constexpr std::string_view kRecordingIdRequired = "recording_id is required.";
inline constexpr std::string_view kReadLatest = "Read latest recording.";

// Transcript pages.
inline constexpr std::string_view kInvalidUtteranceId = "Invalid utterance_id.";
// tool_get_transcript_range returns this or kEndRequired when the call has no utterance_ids array
// and the bound is absent or not an integer. The start is checked first, so a call lacking both
// bounds hears only about start_ms.
inline constexpr std::string_view kStartRequired = "start_ms is required.";
inline constexpr std::string_view kEndRequired = "end_ms is required.";
// For a store failure while utterance ids are looked up. kEvidenceNotFound is the answer when the
// lookup itself worked but an id is not in the recording, or when the list yields no ids at all.
inline constexpr std::string_view kResolveEvidence = "Resolve transcript evidence.";
inline constexpr std::string_view kEvidenceNotFound = "Utterance evidence not found.";
inline constexpr std::string_view kReadSpeakerLabels = "Read speaker labels.";
inline constexpr std::string_view kReadTranscript = "Read canonical transcript.";
// Sent only when the first utterance of a page alone exceeds kPageTextBudget; a later one that
// does not fit just ends the page.
inline constexpr std::string_view kUtteranceTooLarge = "One transcript utterance exceeds the MCP response limit.";

// Transcript search.
inline constexpr std::string_view kQueryRequired = "query is required.";
inline constexpr std::string_view kSearchUnavailable = "Transcript search is unavailable.";
inline constexpr std::string_view kSearchRebuilding = "Transcript search is rebuilding its local index.";
inline constexpr std::string_view kSearchFailed = "Transcript search failed.";
inline constexpr std::string_view kReadSearchScope = "Read transcript search scope.";
inline constexpr std::string_view kReadEvidence = "Read canonical search evidence.";

// Meetings and status.
inline constexpr std::string_view kMeetingOrder = "from cannot be after to.";
inline constexpr std::string_view kMeetingIdRequired = "meeting_id is required.";
inline constexpr std::string_view kMeetingNotFound = "Meeting not found.";
inline constexpr std::string_view kReadLinkedRecording = "Read linked recording.";
inline constexpr std::string_view kReadSearchStatus = "Read transcript search status.";

// Listener failures (each "...: " followed by the system's error text).
inline constexpr std::string_view kStartListener = "start MCP listener: ";
// Ends in a period, as do the other full sentences of this group, so no system error text is meant
// to follow it.
inline constexpr std::string_view kResolvePath = "Resolve the owner-local MCP socket path.";
inline constexpr std::string_view kResolveUser = "Resolve the current user for MCP IPC.";
inline constexpr std::string_view kInspectHome = "inspect MCP user home: ";
inline constexpr std::string_view kNoParent = "MCP socket path has no parent directory.";
inline constexpr std::string_view kCreateDirectory = "create MCP directory: ";
inline constexpr std::string_view kInspectDirectory = "inspect MCP directory: ";
inline constexpr std::string_view kNotOwnerDirectory = "MCP directory is not an owner-controlled directory.";
inline constexpr std::string_view kProtectDirectory = "protect MCP directory: ";
inline constexpr std::string_view kInspectStale = "inspect stale MCP socket: ";
// Has no trailing space, so joining one of the three sentences below to it takes a separating
// space.
inline constexpr std::string_view kNotOwnerSocket = "Refusing to replace a non-owner MCP socket path.";
// What the path holds instead, said after kNotOwnerSocket.
inline constexpr std::string_view kSocketIsLink = "{} is a symbolic link.";
inline constexpr std::string_view kSocketIsNotSocket = "{} is not a socket.";
inline constexpr std::string_view kSocketOfAnotherUser = "{} belongs to another user.";
inline constexpr std::string_view kReplaceStale = "replace stale MCP socket: ";
inline constexpr std::string_view kBind = "bind MCP socket: ";
inline constexpr std::string_view kConfigure = "configure MCP socket: ";
inline constexpr std::string_view kProtectSocket = "protect MCP socket: ";
inline constexpr std::string_view kAccept = "accept MCP connection: ";

// Service record.
inline constexpr std::string_view kCursorKey = "generate the in-memory MCP cursor key: ";

// Registry.
inline constexpr std::string_view kNameRequired = "An MCP client name is required.";
// The number is spelled into the text and does not follow a limit changed elsewhere; the same
// holds for the "four" in kFourSessions.
inline constexpr std::string_view kNameTooLong = "An MCP client name cannot exceed 80 characters.";
inline constexpr std::string_view kUnknownPermission = "Unknown MCP permission: {}.";
inline constexpr std::string_view kInvalidGrantDate = "Invalid date: {}. Use YYYY-MM-DD.";
// The {} stands for a date. Such a boundary can be missing because a daylight-saving change may
// skip local midnight in some time zones.
inline constexpr std::string_view kNoLocalBoundary = "The local time-zone boundary for {} does not exist.";
inline constexpr std::string_view kHistoryOrder = "The MCP history start cannot be after its end.";
inline constexpr std::string_view kDateRangeNeedsBound = "A date-range grant needs a start or end date.";
inline constexpr std::string_view kSelectedMissing = "A selected recording no longer exists.";
inline constexpr std::string_view kSelectOne = "Select at least one recording for this MCP client.";
// From here to the end the texts are prefixes that already close with a colon and a space, so the
// cause is appended directly.
inline constexpr std::string_view kGenerateCredential = "generate MCP credential: ";
inline constexpr std::string_view kValidateSelected = "validate selected MCP recording: ";
inline constexpr std::string_view kSaveSelected = "save selected MCP recording: ";
inline constexpr std::string_view kSaveClient = "save MCP client: ";

}  // namespace corvalune::mcp::texts
