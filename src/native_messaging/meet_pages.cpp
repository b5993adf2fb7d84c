// Meet page tracking: the extension's page reports become page entries, the entries become presence
// observations, and one refresh step after every change publishes the page state, decides the
// detected-meeting reminder, times out an unconfirmed start and publishes the integration status.

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "native_messaging/bridge.h"
#include "native_messaging/texts.h"

namespace corvalune::native_messaging {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace mp = meeting_presence;

// How recent a page's last report must be, given both to the registry and to the direct
// mp::resolve calls, so that the two judge pages by the same window.
constexpr std::uint64_t kMeetWindowMs = 15'000;

// The unsigned kind is tested first because is_number_integer is true for it as well; a value
// above the int64 maximum would otherwise be converted to a wrong number instead of being refused.
std::optional<std::int64_t> signed_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto wide = value->get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(wide);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// A non-negative integer, whichever integer kind holds it.
std::optional<std::uint64_t> unsigned_integer(const json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto number = value->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// A report time within 30 s before and 5 s after now.
bool in_report_window(std::uint64_t detected_at, std::uint64_t now) {
  // With now at 100,000, times from 70,000 to 105,000 pass, and 69,999 and 105,001 do not. The now
  // <= detected_at test comes before the subtraction, which would wrap round for a time slightly
  // ahead of now.
  if (detected_at > now + 5'000) return false;
  return now <= detected_at || now - detected_at <= 30'000;
}

// "page-open", like any text not listed, becomes detected, the phase that claims least.
mp::Phase page_phase(std::string_view phase) {
  if (phase == "prejoin") return mp::Phase::prejoin;
  if (phase == "joined") return mp::Phase::joined;
  if (phase == "active") return mp::Phase::active;
  if (phase == "left") return mp::Phase::left;
  return mp::Phase::detected;
}

// The pages' observations, as the presence registry takes them.
template <class Pages>
std::vector<mp::PresenceObservation> observations_of(const Pages& pages) {
  // Reads the map without locking, so the caller must hold the pages' lock or own the map. The
  // call instance id is passed as the occurrence id, which is how detected_candidate later finds
  // the page behind the registry's decision.
  std::vector<mp::PresenceObservation> observations;
  for (const auto& [key, page] : pages) {
    observations.push_back({page.page_instance_id, std::nullopt, page.call_instance_id, page.participant_count,
                            page.last_seen_ms, mp::Provider::browser_extension, mp::Platform::google_meet,
                            page_phase(page.phase)});
  }
  return observations;
}

}  // namespace

// Checks one page report, stores it under its client and tab, and refreshes if the table changed.
// A report that fails a check is dropped without an answer. The parsing happens before the lock is
// taken, so the lock covers only the comparison with the stored entry and its replacement.
void NativeMessagingBridge::handle_meet_page(const std::string& client_id, const json& message) {
  // A missing or non-integer version is an empty optional, which also differs from 1 and so ends
  // the call.
  if (unsigned_integer(base::json::find_member(message, "protocolVersion")) != 1u || !detection_enabled)
    return;
  const auto tab = signed_integer(base::json::find_member(message, "tabId"));
  const auto detected = unsigned_integer(base::json::find_member(message, "detectedAtMs"));
  if (!tab || !detected) return;
  const std::uint64_t detected_at = *detected;
  if (!in_report_window(detected_at, mp::now_ms())) return;
  const std::string phase = trimmed_text(base::json::find_member(message, "phase"), 16).value_or("page-open");
  const json* present_field = base::json::find_member(message, "present");
  // Anything but a true boolean counts as a departure, and so does the phase "left" even when
  // present is true. A departure needs only the tab and the time; the key, title and page id are
  // required just below for a present page alone.
  const bool present =
      present_field && present_field->is_boolean() && present_field->get<bool>() && phase != "left";
  MeetPageEntry entry;
  if (present) {
    auto key = trimmed_text(base::json::find_member(message, "meetingKey"), 64);
    auto title = trimmed_text(base::json::find_member(message, "title"), 120);
    auto page = trimmed_text(base::json::find_member(message, "pageInstanceId"), 128);
    if (!key || !title || !page) return;
    if (phase != "joined" && phase != "active" && phase != "prejoin" && phase != "page-open") return;
    entry = {*key,
             *title,
             phase,
             *page,
             trimmed_text(base::json::find_member(message, "callInstanceId"), 128),
             std::nullopt,
             detected_at};
    const auto count = unsigned_integer(base::json::find_member(message, "participantCount"));
    // A count outside the range, such as 0 or 10,001, is left out, but the report itself still
    // counts.
    if (count && *count >= 1 && *count <= 10'000)
      entry.participant_count = static_cast<std::uint32_t>(*count);
  }
  const PageKey key{client_id, *tab};
  auto changed = pages_.with_locked([&](std::map<PageKey, MeetPageEntry>& pages) {
    auto existing = pages.find(key);
    // Reports may arrive out of order. With 5,000 stored, one from 4,999 is dropped, while another
    // from 5,000 is applied.
    if (existing != pages.end() && existing->second.last_seen_ms > detected_at) return false;
    if (!present) {
      if (existing == pages.end()) return false;
      // The entry is marked rather than erased, so that its time still turns away an older
      // "joined" report arriving late, which would otherwise bring the page back.
      existing->second.phase = "left";
      existing->second.participant_count.reset();
      existing->second.last_seen_ms = detected_at;
      return true;
    }
    if (existing == pages.end() && pages.size() >= kMaxMeetPages) {
      // Makes room only for a new tab; an update to a known one evicts nothing. Pages already left
      // go first, then the one unseen longest: of a left page seen at 9,000 and a joined page seen
      // at 1,000, the left one is erased.
      auto evicted = std::min_element(pages.begin(), pages.end(), [](const auto& a, const auto& b) {
        const bool a_left = a.second.phase == "left";
        const bool b_left = b.second.phase == "left";
        if (a_left != b_left) return a_left;
        return a.second.last_seen_ms < b.second.last_seen_ms;
      });
      pages.erase(evicted);
    }
    pages[key] = std::move(entry);
    return true;
  });
  // Called once the lambda has released the pages' lock, because the refresh takes that lock
  // again.
  if (changed) refresh_presence();
}

std::vector<mp::PresenceObservation> NativeMessagingBridge::page_observations() {
  // Hands back a copy, so callers can work on it without holding the lock.
  return pages_.with_locked([](std::map<PageKey, MeetPageEntry>& pages) { return observations_of(pages); });
}

void NativeMessagingBridge::clear_pages() {
  // Only empties the table. The registry and the published states keep what they were last given
  // until a refresh follows.
  pages_.with_locked([](std::map<PageKey, MeetPageEntry>& pages) { pages.clear(); });
}

void NativeMessagingBridge::set_native_meetings(const std::vector<mp::PresenceObservation>& observations) {
  native_meetings_.with_locked([&](std::map<std::string, NativeOccurrence>& table) {
    // The list replaces the table, so a meeting absent from it is gone. Only Zoom and Teams
    // meetings in progress that have an occurrence id are kept; if two share an id, the later one
    // wins.
    table.clear();
    for (const auto& o : observations) {
      if ((o.platform != mp::Platform::zoom && o.platform != mp::Platform::microsoft_teams) ||
          !mp::in_meeting(o.phase) || !o.occurrence_id)
        continue;
      table[*o.occurrence_id] = {*o.occurrence_id, o.app_version, o.participant_count, o.platform};
    }
  });
  refresh_presence();
}

// Picks the one meeting worth a reminder, or none. The registry makes the decision, and its
// occurrence id is then looked up among the browser pages, then among the native meetings. The
// result is held back if its key was already answered or is still snoozed, and nothing is offered
// while a recording runs.
std::optional<DetectedCandidate> NativeMessagingBridge::detected_candidate(std::uint64_t now) {
  auto recording = recording_.with_locked([](RecordingState& state) { return state.recording; });
  if (recording) return std::nullopt;
  if (detection_enabled && presence_) {
    auto observations = page_observations();
    if (observations.size() > 32) observations.resize(32);
    presence_->set_provider(mp::Provider::browser_extension,
                            {observations, observations, kMeetWindowMs, false, {}});
  }
  if (!presence_) return std::nullopt;
  const auto snapshot = presence_->snapshot(now);
  // Prejoin, ambiguous and stale decisions end here: without a single joined occurrence there is
  // nothing to look up.
  if (snapshot.actionable.decision != mp::Decision::joined || !snapshot.actionable.joined_occurrence_id)
    return std::nullopt;
  const std::string& occurrence = *snapshot.actionable.joined_occurrence_id;
  std::optional<DetectedCandidate> candidate;
  pages_.with_locked([&](std::map<PageKey, MeetPageEntry>& pages) {
    for (const auto& [key, page] : pages) {
      // A page without a call instance id never matches, as an empty optional differs from any
      // string. If two tabs show the same call, the first in map order is taken.
      if (page.call_instance_id == occurrence) {
        DetectedCandidate found;
        found.meeting_key = page.meeting_key;
        found.title = page.title;
        found.phase = page.phase;
        found.page_instance_id = page.page_instance_id;
        found.call_instance_id = page.call_instance_id;
        found.participant_count = page.participant_count;
        found.last_seen_ms = page.last_seen_ms;
        candidate = std::move(found);
        return;
      }
    }
  });
  if (!candidate) {
    native_meetings_.with_locked([&](std::map<std::string, NativeOccurrence>& table) {
      auto found = table.find(occurrence);
      if (found == table.end()) return;
      DetectedCandidate native;
      // meeting_key stays unset for a native meeting, so what is later passed to the calendar hook
      // has no page key.
      native.occurrence_id = found->second.occurrence_id;
      native.app_version = found->second.app_version;
      native.participant_count = found->second.participant_count;
      native.platform = found->second.platform;
      candidate = std::move(native);
    });
  }
  if (!candidate) return std::nullopt;
  const std::string key = candidate->key();
  // A poisoned ring or snooze table shows no reminder from then on.
  auto answered = handled.ring.with_locked(
      [&](std::deque<std::string>& ring) { return std::find(ring.begin(), ring.end(), key) != ring.end(); });
  if (answered) return std::nullopt;
  auto waiting = handled.snoozed_until.with_locked([&](std::map<std::string, std::uint64_t>& snoozed) {
    auto found = snoozed.find(key);
    if (found == snoozed.end()) return false;
    // A snooze until 10,000 still holds at 9,999. At 10,000 it has run out: the entry is erased
    // and the reminder may show again.
    if (found->second > now) return true;
    snoozed.erase(found);
    return false;
  });
  if (waiting) return std::nullopt;
  return candidate;
}

// Brings everything published into line with the tables. The steps depend on their order: the
// time-out comes first because it releases the reminder hold read in step 7, and the registry is
// fed before its snapshot and the candidate are taken. One value of now serves the steps below, so
// they agree on what is fresh.
void NativeMessagingBridge::refresh_presence() {
  const std::uint64_t now = mp::now_ms();
  // 1. An accepted start the capture service never confirmed.
  bool timed_out = false;
  pending_start.with_locked([&](std::optional<PendingStart>& pending) {
    // The first comparison guards the unsigned subtraction: if the clock was set back to before
    // the start, the difference would wrap to a huge number and time the start out at once.
    if (pending && now >= pending->started_at_ms &&
        now - pending->started_at_ms >= timings_.pending_start_timeout_ms) {
      pending.reset();
      timed_out = true;
    }
  });
  if (timed_out) {
    // The hook runs after the lock on the pending start is released, so it is free to use that
    // state itself.
    if (hooks_.clear_calendar_link) hooks_.clear_calendar_link();
    reminder_hold_until_ms = 0;
  }
  // 2–3. The browser provider and the registry's event. The pages are read and handed to the registry
  // under their lock: refreshes run on several threads, and one that read the pages earlier must not
  // replace what a later one handed in.
  auto observations = pages_.with_locked([&](std::map<PageKey, MeetPageEntry>& pages) {
    auto read = observations_of(pages);
    if (presence_) {
      if (detection_enabled) {
        // The registry gets at most 32 pages, cut from a copy. The full list is returned, so the
        // tab counts below still cover the pages beyond that limit.
        auto listed = read;
        if (listed.size() > 32) listed.resize(32);
        presence_->set_provider(mp::Provider::browser_extension, {listed, listed, kMeetWindowMs, false, {}});
      } else {
        // With detection off the provider is withdrawn altogether, so pages it reported earlier no
        // longer weigh in the registry's decision.
        presence_->remove_provider(mp::Provider::browser_extension);
      }
    }
    return read;
  });
  if (presence_) {
    emit_state("corvalune://meeting-presence",
               base::json::to_compact_string(mp::snapshot_json(presence_->snapshot(now))));
  }
  // 4. Counts.
  const auto open_tabs = static_cast<std::uint64_t>(std::count_if(
      observations.begin(), observations.end(), [](const auto& o) { return o.phase != mp::Phase::left; }));
  // This count goes through the 15-second window, while open_tabs takes in every page that has not
  // left, however old its last report. A tab silent for 20 seconds can thus be open without being
  // counted as joined.
  const std::uint64_t joined_tabs = mp::resolve(observations, now, kMeetWindowMs).fresh_joined_count;
  // 5–6. The candidate and the page event.
  const auto candidate = detected_candidate(now);
  ordered_json page;
  // The event describes browser pages only: a Zoom or Teams candidate is published as present =
  // false, though step 7 may still show a reminder for it.
  if (candidate && candidate->is_meet()) {
    page["present"] = true;
    page["meetingKey"] = *candidate->meeting_key;
    page["title"] = candidate->title;
    page["phase"] = candidate->phase;
    page["callInstanceId"] = base::json::text_or_null<ordered_json>(candidate->call_instance_id);
    page["participantCount"] =
        candidate->participant_count ? ordered_json(*candidate->participant_count) : ordered_json(nullptr);
  } else {
    page["present"] = false;
  }
  page["openMeetTabs"] = open_tabs;
  page["joinedMeetTabs"] = joined_tabs;
  emit_state("corvalune://meet-page", base::json::to_compact_string(page));
  // 7. The reminder window.
  if (!candidate) {
    // The hold keeps the reminder up for a while without a candidate: with a hold until 20,000 it
    // stays at 19,999 and closes on the first refresh from 20,000 on.
    if (reminder_hold_until_ms.load() <= now) hand_close_reminder();
  } else {
    reminder_hold_until_ms = 0;
    bool auto_start = false;
    if (candidate->is_meet() && auto_start_enabled) {
      const std::string key = candidate->key();
      // Automatic start is offered only for a Meet page whose key is not among the earlier
      // attempts. The list is only read here; this step does not record an attempt.
      auto_start = auto_start_attempts
                       .with_locked([&](std::deque<std::string>& attempts) {
                         return std::find(attempts.begin(), attempts.end(), key) == attempts.end();
                       });
    }
    const mp::Platform platform = candidate->is_meet() ? mp::Platform::google_meet : candidate->platform;
    std::optional<BridgeHooks::CalendarMatch> calendar;
    if (hooks_.calendar_match) calendar = hooks_.calendar_match(candidate->meeting_key, platform);
    if (calendar && calendar->handled) {
      // The calendar's own reminder answered this meeting already: one prompt is enough.
      hand_close_reminder();
    } else {
      detected_meetings::MeetingDetection detection;
      if (candidate->is_meet()) {
        detection.meeting_key = candidate->meeting_key;
        detection.page_title = candidate->title;
        detection.platform = detected_meetings::MeetingPlatform::google_meet;
      } else {
        detection.platform = candidate->platform == mp::Platform::zoom
                                 ? detected_meetings::MeetingPlatform::zoom
                             : candidate->platform == mp::Platform::microsoft_teams
                                 ? detected_meetings::MeetingPlatform::microsoft_teams
                                 : detected_meetings::MeetingPlatform::unknown;
        detection.app_version = candidate->app_version;
      }
      detection.participant_count = candidate->participant_count;
      // The candidate's key goes out under this name, for native meetings too. It is the value
      // that the answered, snoozed and auto-start lookups compare.
      detection.call_instance_id = candidate->key();
      detection.auto_start = auto_start;
      if (calendar) detection.calendar_title = calendar->title;
      hand_show_reminder(std::move(detection));
    }
  }
  // 8. The time-out, told to the reminder.
  if (timed_out) {
    // Sent after step 7, so the error reaches the reminder window after any show or close made in
    // this pass.
    emit("detected-meeting-result",
         base::json::to_compact_string(
             ordered_json{{"state", "error"}, {"message", text::kStartNotConfirmed}}),
         "detected-meeting-reminder");
  }
  // 9.
  emit_integration_state();
}

void NativeMessagingBridge::hand_show_reminder(detected_meetings::MeetingDetection detection) {
  if (!hooks_.show_reminder) return;
  // The hook runs under the lock so that the window and its mark change together, and a close on
  // another thread cannot fall between them. The detection is moved only inside the lambda, so it
  // is still whole for the fallback below when the lambda did not run.
  const auto handed = reminder_shown_.try_with_locked([&](bool& shown) {
    hooks_.show_reminder(std::move(detection));
    shown = true;
  });
  // Past a poisoned mark the reminder is still shown, and every refresh without a candidate closes it.
  if (!handed) hooks_.show_reminder(std::move(detection));
}

void NativeMessagingBridge::hand_close_reminder() {
  if (!hooks_.close_reminder) return;
  const auto handed = reminder_shown_.try_with_locked([&](bool& shown) {
    // Many refreshes in a row may find no candidate; the mark lets only the first of them call the
    // hook.
    if (shown) hooks_.close_reminder();
    shown = false;
  });
  if (!handed) hooks_.close_reminder();
}

// Builds the whole status from short copies, each taken under its own lock, so no two of these
// locks are held together and the parts may be moments apart. The switches are read once into
// locals, so the status texts and the flags reported beside them agree.
ordered_json NativeMessagingBridge::integration_status(bool reread_browsers) {
  const std::uint64_t now = mp::now_ms();
  const bool is_available = available() && !stopped();
  const bool detection = detection_enabled;
  const bool attribution = attribution_enabled;
  struct ClientFacts {
    std::size_t count = 0;
    std::optional<std::string> version;
    bool same = true;
  };
  const auto facts = clients_
                         .with_locked([](std::vector<Client>& clients) {
                           ClientFacts f;
                           f.count = clients.size();
                           for (const auto& c : clients) {
                             // Each client is compared with the first version found. Clients on
                             // "1.0", "1.0" and "1.1" clear same, and extensionVersion is then
                             // reported as null rather than as one of them.
                             if (f.version && *f.version != c.extension_version) f.same = false;
                             if (!f.version) f.version = c.extension_version;
                           }
                           return f;
                         });
  struct RecordingFacts {
    bool announced = false;
    std::uint64_t active_tabs = 0;
  };
  const auto recording = recording_
                             .with_locked([](RecordingState& state) {
                               RecordingFacts f;
                               // Here a recording counts as announced when attribution state
                               // exists; this is not the recording flag that detected_candidate
                               // tests.
                               if (!state.attribution) return f;
                               f.announced = true;
                               for (const auto& [key, source] : state.attribution->sources) {
                                 // A tab is active only with both a current speaker and an active
                                 // context. The count decides the attribution status: none is
                                 // "waiting-for-meet", one is "active", two or more are
                                 // "ambiguous".
                                 if (source.current_speaker && source.context_active) ++f.active_tabs;
                               }
                               return f;
                             });
  const auto observations = page_observations();
  // Resolved from the browser pages alone, not from the registry, so native meetings have no
  // effect on this status.
  const auto summary = mp::resolve(observations, now, kMeetWindowMs);
  const bool connected = facts.count > 0;

  std::string detection_status;
  // The first reason that applies wins: unavailable, then disabled, then no extension connected.
  // The pages' decision matters only when none of these holds, and attribution_status below
  // follows the same order.
  if (!is_available) {
    detection_status = "unavailable";
  } else if (!detection) {
    detection_status = "disabled";
  } else if (!connected) {
    detection_status = "waiting-for-extension";
  } else {
    switch (summary.decision) {
      case mp::Decision::none:
        detection_status = "watching";
        break;
      case mp::Decision::prejoin:
        detection_status = "prejoin";
        break;
      case mp::Decision::joined:
        detection_status = recording.announced ? "recording" : "joined";
        break;
      case mp::Decision::ambiguous:
        detection_status = "ambiguous";
        break;
      case mp::Decision::stale:
        detection_status = "stale";
        break;
    }
  }
  std::string attribution_status;
  if (!is_available) {
    attribution_status = "unavailable";
  } else if (!attribution) {
    attribution_status = "disabled";
  } else if (!connected) {
    attribution_status = "waiting-for-extension";
  } else if (!recording.announced) {
    attribution_status = "connected";
  } else {
    attribution_status = recording.active_tabs == 0   ? "waiting-for-meet"
                         : recording.active_tabs == 1 ? "active"
                                                      : "ambiguous";
  }
  std::optional<MeetPageEntry> joined_page;
  if (summary.decision == mp::Decision::joined && summary.joined_occurrence_id) {
    pages_.with_locked([&](std::map<PageKey, MeetPageEntry>& pages) {
      for (const auto& [key, page] : pages) {
        if (page.call_instance_id == summary.joined_occurrence_id) {
          // Copied out while the lock is held, so the fields below can be read after it is
          // released.
          joined_page = page;
          return;
        }
      }
    });
  }
  ordered_json status;
  status["enabled"] = attribution;
  status["attributionEnabled"] = attribution;
  status["detectionEnabled"] = detection;
  status["autoStartEnabled"] = auto_start_enabled.load();
  status["available"] = is_available;
  status["browserInstallSupported"] = true;
  status["browserSetupRequired"] = false;
  status["connected"] = connected;
  status["connectedClients"] = facts.count;
  status["recording"] = recording.announced;
  status["activeMeetTabs"] = recording.active_tabs;
  status["attributionStatus"] = attribution_status;
  status["detectionStatus"] = detection_status;
  status["presence"] = mp::summary_json(summary);
  status["extensionVersion"] =
      facts.same ? base::json::text_or_null<ordered_json>(facts.version) : ordered_json(nullptr);
  status["extensionStoreUrl"] = extension_store_url();
  ordered_json targets = ordered_json::array();
  const auto browsers = browsers_.with_locked([&](std::optional<std::vector<BrowserTarget>>& known) {
    // The browser list is looked up on first use and then kept; a browser installed later appears
    // only after a call that asks for a reread.
    if (reread_browsers || !known) known = browser_install_targets();
    return *known;
  });
  for (const auto& target : browsers)
    targets.push_back({{"id", target.id}, {"label", target.label}});
  status["browserInstallTargets"] = std::move(targets);
  status["meetingPageKey"] = joined_page ? ordered_json(joined_page->meeting_key) : ordered_json(nullptr);
  status["meetingPageTitle"] = joined_page ? ordered_json(joined_page->title) : ordered_json(nullptr);
  status["meetingPagePhase"] = joined_page ? ordered_json(joined_page->phase) : ordered_json(nullptr);
  status["meetingPageCallInstanceId"] =
      joined_page ? base::json::text_or_null<ordered_json>(joined_page->call_instance_id)
                  : ordered_json(nullptr);
  status["meetingPageParticipantCount"] = joined_page && joined_page->participant_count
                                              ? ordered_json(*joined_page->participant_count)
                                              : ordered_json(nullptr);
  // The error key is present only when there is a start error, unlike the meeting page fields,
  // which are always present and null when unknown.
  if (start_error_) status["error"] = *start_error_;
  return status;
}

void NativeMessagingBridge::emit_integration_state(bool reread_browsers) {
  emit_state("corvalune://meet-integration", base::json::to_compact_string(integration_status(reread_browsers)));
}

}  // namespace corvalune::native_messaging
