#pragma once
// The application end of the browser bridge. One object per run: the loopback listener, one client
// thread per authenticated extension connection, the registry of connected clients with its broadcast,
// the heartbeat, the Meet page table that becomes presence observations, the detected-meeting
// candidate with its reminder, and the recording state that is announced to the extensions and builds
// a speaker timeline per browser tab.
//
// Every lock below is taken alone and released before the next; events are sent with no lock held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"
#include "base/guarded.h"
#include "base/thread.h"
#include "base/thread_group.h"
#include "detected_meetings/handled.h"
#include "detected_meetings/meeting_detection.h"
#include "meeting_presence/presence.h"
#include "native_messaging/recording.h"
#include "native_messaging/texts.h"

namespace corvalune::native_messaging {

// What the bridge reaches outside itself; its component fills it in, tests record. Empty members do nothing.
struct BridgeHooks {
  // An event to one window (`label`) or to all.
  std::function<void(std::string_view event, std::string payload_json, std::optional<std::string> label)>
      emit;
  // Show or update the detected-meeting reminder (the hook hands it to the main thread).
  std::function<void(detected_meetings::MeetingDetection detection)> show_reminder;
  std::function<void()> close_reminder;
  // The calendar meeting of a candidate (by its Meet key, else by its platform) and whether the calendar
  // already answered it; none without calendars or a unique match.
  struct CalendarMatch {
    std::string title;
    bool handled = false;
  };
  std::function<std::optional<CalendarMatch>(const std::optional<std::string>& meeting_key,
                                             meeting_presence::Platform platform)>
      calendar_match;
  // Forgets the calendar link of an accepted detected meeting (its start timed out).
  std::function<void()> clear_calendar_link;
};

struct BridgeSwitches {
  bool detection = false;
  bool attribution = false;
  bool auto_start = false;
};

// How long a connection has, from its acceptance, to prove the token and send its hello. The relay does
// both at once, so a few seconds are plenty; a peer that trickles bytes cannot hold its place longer.
inline constexpr std::chrono::milliseconds kBridgeHandshakeDeadline{5'000};
// At most one line a minute about refused connections, with their count.
inline constexpr std::chrono::seconds kBridgeRefusalReportInterval{60};

// Durations the tests shorten.
struct BridgeTimings {
  std::chrono::milliseconds heartbeat{10'000};
  std::chrono::milliseconds tick{100};  // how often the listener looks at its stop without a wake descriptor
  std::chrono::milliseconds handshake{kBridgeHandshakeDeadline};
  std::uint64_t pending_start_timeout_ms = 20'000;
  std::uint64_t page_expiry_ms = 60'000;
  // An endpoint file that could not be written (a full disk) is tried again after this, then twice as
  // long each time up to the longest.
  std::chrono::milliseconds endpoint_retry{1'000};
  std::chrono::milliseconds endpoint_retry_longest{60'000};
};

// Connections served at once, counting handshakes that carried the admission proof; more are closed at
// the door.
inline constexpr std::size_t kMaxBridgeConnections = 16;
// Handshakes without the admission proof. The listener thread reads every handshake itself, without
// blocking and without a thread of their own, so strangers cost an open socket each until they are
// refused. When these places are all taken, a new connection ends the oldest one's handshake: a flood of
// strangers never fills the places of authenticated clients nor of the relay, which proves itself by its
// first message (auth.h).
inline constexpr std::size_t kMaxUnauthenticatedBridgeConnections = 64;
inline constexpr std::size_t kMaxMeetPages = 8;

struct MeetPageEntry {
  std::string meeting_key;
  std::string title;
  std::string phase;  // "prejoin", "joined", "active", "page-open"; the bridge writes "left"
  std::string page_instance_id;
  std::optional<std::string> call_instance_id;
  std::optional<std::uint32_t> participant_count;
  std::uint64_t last_seen_ms = 0;
};

struct NativeOccurrence {
  std::string occurrence_id;
  std::optional<std::string> app_version;
  std::optional<std::uint32_t> participant_count;
  meeting_presence::Platform platform = meeting_presence::Platform::unknown;
};

// What the reminder shows: a Meet page (meeting key set) or a native meeting.
struct DetectedCandidate {
  std::optional<std::string> meeting_key;
  std::string title;
  std::string phase;
  std::string page_instance_id;
  std::optional<std::string> call_instance_id;
  std::optional<std::uint32_t> participant_count;
  std::uint64_t last_seen_ms = 0;
  // Native form.
  std::string occurrence_id;
  std::optional<std::string> app_version;
  meeting_presence::Platform platform = meeting_presence::Platform::google_meet;

  bool is_meet() const { return meeting_key.has_value(); }
  // The key used for dismissal and snoozing.
  std::string key() const { return is_meet() ? call_instance_id.value_or("") : occurrence_id; }
};

struct PendingStart {
  DetectedCandidate candidate;
  std::string title;
  std::uint64_t started_at_ms = 0;
};

class NativeMessagingBridge : public std::enable_shared_from_this<NativeMessagingBridge> {
 public:
  using PageKey = std::pair<std::string, std::int64_t>;  // (client identifier, tab)

  // Starts the bridge; on failure the bridge is unavailable with the failure text (logged here).
  // The browsers' host manifests are written where `environment` says (HOME, XDG_CONFIG_HOME).
  static std::shared_ptr<NativeMessagingBridge> start(
      const std::filesystem::path& data_dir, const base::Environment& environment, BridgeSwitches switches,
      std::shared_ptr<meeting_presence::MeetingPresence> presence, BridgeHooks hooks,
      BridgeTimings timings = {});
  ~NativeMessagingBridge();
  NativeMessagingBridge(const NativeMessagingBridge&) = delete;
  NativeMessagingBridge& operator=(const NativeMessagingBridge&) = delete;

  // Announces the end to every client, removes the endpoint file, joins the threads. Once only.
  void stop();

  bool available() const { return !start_error_; }
  bool stopped() const { return stop_flag_.load(); }
  const std::optional<std::string>& start_error() const { return start_error_; }
  std::uint16_t port() const { return port_; }

  // --- Switches ---
  std::atomic<bool> detection_enabled{false};
  std::atomic<bool> attribution_enabled{false};
  std::atomic<bool> auto_start_enabled{false};

  // --- Transport ---
  void broadcast(const nlohmann::json& message);
  nlohmann::json status_message() const;
  nlohmann::json heartbeat_message();
  // The clients connected now (tests wait on it).
  std::size_t connected_clients();

  // --- Meet pages and the candidate ---
  void handle_meet_page(const std::string& client_id, const nlohmann::json& message);
  std::vector<meeting_presence::PresenceObservation> page_observations();
  void refresh_presence();
  std::optional<DetectedCandidate> detected_candidate(std::uint64_t now);
  // The installed browsers are read again when `reread_browsers` (a status asked for, an extension that
  // connects); otherwise, as at each heartbeat's refresh, the last reading is used.
  nlohmann::ordered_json integration_status(bool reread_browsers = true);
  void emit_integration_state(bool reread_browsers = false);
  // Empties the page map (detection switched off).
  void clear_pages();
  void set_native_meetings(const std::vector<meeting_presence::PresenceObservation>& observations);

  // The candidate bookkeeping of the detected-meeting commands.
  base::Guarded<std::optional<PendingStart>> pending_start;
  std::atomic<std::uint64_t> reminder_hold_until_ms{0};
  base::Guarded<std::deque<std::string>> auto_start_attempts;
  // The detections answered (dismissed, or started) and the snoozed ones.
  detected_meetings::HandledDetections handled;

  // --- Recording ---
  // Listening started: marks the recording, creates and announces the attribution record when speaker
  // attribution is on. Returns the pending start's title when one was waiting for this confirmation.
  std::optional<std::string> listening_started(std::uint64_t started_at_ms);
  // Listening ended.
  void publish_recording_state();
  void clear_pending_start();
  // The integration switch changed during a recording: create and announce, or discard and announce.
  void apply_attribution_switch(bool enabled);
  void handle_event(const std::string& client_id, const nlohmann::json& message);
  // The speaker timeline of the recording in progress for transcript rows; none without a record.
  std::optional<RecordingAttribution> attribution_copy();

 private:
  NativeMessagingBridge(std::shared_ptr<meeting_presence::MeetingPresence> presence, BridgeHooks hooks,
                        BridgeTimings timings);
  Result<void> open(const std::filesystem::path& data_dir, const base::Environment& environment);
  // The listener thread: accepts connections and runs their handshakes (bridge_door.cpp).
  void listen_loop(std::stop_token stop);
  void heartbeat_loop(std::stop_token stop);
  // Gives a connection that proved the token a client thread, or refuses it when every place is taken.
  void start_client(int fd, std::chrono::steady_clock::time_point deadline);
  void serve_client(int fd, std::chrono::steady_clock::time_point deadline);
  void serve_connection(int fd, std::chrono::steady_clock::time_point deadline);
  // Counts a refused connection and writes the rate-limited line about them.
  void note_refusal();
  void disconnect_client(std::uint64_t serial, const std::string& client_id);
  void release_client_sources(const std::string& client_id);
  void emit(std::string_view event, std::string payload, std::optional<std::string> label = std::nullopt);
  // A state the main window shows: emitted only when it differs from the one emitted last. The heartbeat
  // publishes the states every few seconds, and a window at rest has no use for the same state again
  // (it reads the first one by its commands).
  void emit_state(std::string_view event, std::string payload);
  // The detected-meeting reminder window is the main thread's: these hand it a show or a close. A close
  // is handed only after a show, so the refresh each heartbeat makes leaves a main thread at rest asleep.
  void hand_show_reminder(detected_meetings::MeetingDetection detection);
  void hand_close_reminder();

  struct Client {
    std::string client_id;
    std::string extension_version;
    std::uint64_t serial = 0;
    int write_fd = -1;  // a duplicate of the connection, used only by broadcasts
  };

  std::shared_ptr<meeting_presence::MeetingPresence> presence_;
  BridgeHooks hooks_;
  BridgeTimings timings_;
  std::optional<std::string> start_error_;
  // The endpoint file the relays read: written once it can be, removed at the stop (never written after).
  struct EndpointFile {
    std::filesystem::path path;
    bool written = false;
    bool removed = false;
  };
  base::Guarded<EndpointFile> endpoint_;
  // Writes the endpoint file unless it is there or the bridge stopped; the failure to write it.
  Result<void> write_endpoint();
  void remove_endpoint();
  bool endpoint_pending();
  std::string token_;
  std::uint16_t port_ = 0;
  struct Listener;
  std::unique_ptr<Listener> listener_;
  int listening_fd_ = -1;  // the listener's socket, non-blocking
  std::atomic<bool> stop_flag_{false};
  std::atomic<std::uint64_t> next_serial_{1};
  base::Guarded<std::vector<Client>> clients_;
  // The reading handles of the connections whose threads still run, for stop() to shut down. A client
  // thread closes its own under this lock as it ends, so a handle shut down here is never a closed one.
  base::Guarded<std::vector<int>> client_fds_;
  struct Refusals {
    std::uint64_t count = 0;  // since the last line
    std::optional<std::chrono::steady_clock::time_point> last_line;
  };
  base::Guarded<Refusals> refusals_;
  base::Guarded<std::map<PageKey, MeetPageEntry>> pages_;
  // The state last emitted by emit_state, by event.
  base::Guarded<std::map<std::string, std::string, std::less<>>> emitted_states_;
  // Whether the last hand-over to the reminder window was a show. Each hand-over is made under this lock,
  // so the main thread receives them in the order the mark records.
  base::Guarded<bool> reminder_shown_{false};
  base::Guarded<std::map<std::string, NativeOccurrence>> native_meetings_;
  base::Guarded<RecordingState> recording_;
  // The supported browsers installed, as last read (empty until the first reading).
  base::Guarded<std::optional<std::vector<BrowserTarget>>> browsers_;
  std::unique_ptr<base::NamedThread> listener_thread_;
  std::unique_ptr<base::NamedThread> heartbeat_thread_;
  // One thread per connection, joined as new connections come and at stop.
  base::ThreadGroup client_threads_;
};

// "native messaging recording state poisoned": the recording paths cannot go on without their state.
[[noreturn]] void recording_state_poisoned();

}  // namespace corvalune::native_messaging
