/*
 * Runs one thread per configured calendar slot and gathers what the threads read in a single
 * locked CalendarState, from which snapshots for the page are taken. Each thread settles its
 * slot's first status from stored credentials or consent, then loops: fetch, store, publish, wait.
 * Slow calls and hooks run without the state lock, so a slot's generation number is noted before
 * such work and compared afterwards; a result whose number no longer matches is dropped. The
 * recording side uses the same state to tie a recording to a meeting, and a later fetch can still
 * supply a meeting that was unknown when listening began.
 */
#include "calendar/manager.h"

#include "base/ignore_failure.h"
#include "calendar/reminder_marks.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "calendar/google_calendar.h"
#include "calendar/identity.h"
#include "calendar/outlook_calendar.h"
#include "calendar/refresh_wake.h"
#include "calendar/web_authorization.h"

namespace corvalune::calendar {
namespace {

constexpr std::string_view kCheckingLocal = "Checking access to Calendar on this computer…";
constexpr std::chrono::duration<double> kShortestRetry{30.0};
constexpr std::chrono::duration<double> kLongestRetry{600.0};

}  // namespace

CalendarManager::CalendarManager(std::filesystem::path data_dir, Hooks hooks, Timings timings)
    : data_dir_(std::move(data_dir)),
      hooks_(std::move(hooks)),
      timings_(timings),
      state_(CalendarState::initial(), std::string(kStatePoisoned)) {}

CalendarManager::~CalendarManager() {
  // The slot threads hold `this`, so they have to be joined before any member is destroyed.
  stop();
}

// Slots 0 to 2 are Google accounts, slot 3 is the Microsoft one and kLocalSlot is the desktop
// calendar. A hook or remote configuration that was not supplied counts as not configured.
bool CalendarManager::slot_configured(std::size_t slot, const Hooks& hooks) {
  if (slot == kLocalSlot) return hooks.local_service_present && hooks.local_service_present();
  if (!hooks.remote) return false;
  return slot < 3 ? hooks.remote->google.has_value() : hooks.remote->microsoft_client_id.has_value();
}

void CalendarManager::start() {
  // The exchange lets only one caller through, so a second call cannot start a second set of
  // threads. The reminder marks are loaded before the first thread exists, so no fetch can run
  // without them.
  if (started_.exchange(true)) return;
  // The reminders answered before a restart stay answered.
  state_.with_locked([&](CalendarState& state) {
    load_reminder_marks(data_dir_, state, base::clock().unix_millis());
  });
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    // Asked before the lock is taken, because this may call a hook.
    const bool configured = slot_configured(slot, hooks_);
    state_.with_locked([&](CalendarState& state) {
      state.slots[slot].available = configured;
      const SlotInfo& info = slot_info(slot);
      if (configured) {
        if (slot == kLocalSlot)
          set_slot_status(state, slot, SlotPhase::restoring, kCheckingLocal);
        else
          set_slot_status(state, slot, SlotPhase::restoring,
                          base::sentence("Checking {0} authorization…", info.label));
      } else {
        // These fields are written directly, so refresh_providers has to follow to bring the
        // provider rows into line with the slot.
        CalendarSlot& target = state.slots[slot];
        target.status = std::string(info.not_configured);
        target.connected = target.connecting = false;
        target.phase = SlotPhase::unavailable;
        refresh_providers(state);
      }
    });
    // A slot this build or desktop cannot serve never connects (its configuration is fixed at start), so
    // it gets no thread that would only wake to find it still unavailable.
    if (!configured) continue;
    base::ignore_failure(threads_.spawn(fmt::format("calendar-slot-{}", slot),
                                        [this, slot](std::stop_token stop) {
                                          // First status and loop run on the same thread in this
                                          // order, so the loop's first pass already finds the slot
                                          // connected or not and can fetch at once.
                                          first_status(slot);
                                          refresh_loop(slot, stop);
                                        }),
                         "with no thread to be had the slot keeps its first status without refreshes");
  }
  // With no calendar to be had, the overall line gives the reason the one on this computer is missing (as
  // its row in Settings does) rather than blaming the build, which only lacks the online accounts.
  state_.with_locked([](CalendarState& state) {
    if (state.available || state.connecting) return;
    state.status = state.slots[kLocalSlot].status;
  });
}

void CalendarManager::stop() {
  // The loop passes no stop token to fetch_slot, so the join may have to wait for a fetch already
  // under way.
  threads_.stop_and_join();
}

Result<CalendarSnapshot> CalendarManager::snapshot() {
  const std::int64_t interval = timings_.fetch_interval.count();
  return state_.with_locked([interval](CalendarState& state) {
    CalendarSnapshot snapshot = CalendarSnapshot::of(state);
    snapshot.check_interval_ms = interval;
    return snapshot;
  });
}

namespace {

// The snapshot as the page shows it at `now_ms`. A check time is shown by the minute ("checked at 10:42"),
// and as the latest regular check the page derives from it: the time itself plus the whole intervals
// since. Minutes of local time begin with the minutes of UTC in every time zone.
std::string shown_json(CalendarSnapshot snapshot, std::int64_t now_ms) {
  constexpr std::int64_t kMinuteMs = 60'000;
  const std::int64_t interval = snapshot.check_interval_ms;
  const auto as_shown = [&](std::optional<std::int64_t>& ms) {
    if (!ms) return;
    // With an interval of 300'000, a check at 1'000'000 and now at 1'750'000, two whole intervals
    // have passed: the time becomes 1'600'000 and, cut to the minute, 1'560'000. The guard avoids
    // a division by zero and leaves a check time that lies ahead of now where it is. The doubled
    // remainder keeps the cut downwards for negative times too.
    if (interval > 0 && now_ms > *ms) *ms += (now_ms - *ms) / interval * interval;
    *ms -= ((*ms % kMinuteMs) + kMinuteMs) % kMinuteMs;
  };
  // The snapshot is a by-value copy, so the rounding stays in this comparison text; what is
  // published carries the exact times.
  as_shown(snapshot.last_checked_ms);
  for (CalendarProviderStatus& provider : snapshot.providers) as_shown(provider.last_checked_ms);
  return snapshot.to_json();
}

}  // namespace

void CalendarManager::emit_state() {
  auto taken = snapshot();
  if (!taken || !hooks_.publish) return;
  // Kept as a snapshot and not as shown text, because emit_checked_state has to work out what the
  // page shows of it at a later time.
  base::ignore_failure(
      last_published_.try_with_locked([&](std::optional<CalendarSnapshot>& shown) { shown = *taken; }),
      "the next check publishes its snapshot again");
  try {
    hooks_.publish(kCalendarEvent, taken->to_json());
  } catch (const std::exception&) {
    // Delivery failures are dropped: the page catches up with the next emission or calendar_state.
  }
  if (hooks_.published) hooks_.published(true);
}

void CalendarManager::emit_checked_state() {
  auto taken = snapshot();
  if (!taken || !hooks_.publish) return;
  // What the page shows now of the snapshot it was last told, against what it would show of this one:
  // a check that only moved the check time on by its interval changes nothing there.
  const std::int64_t now_ms = base::clock().unix_millis();
  // With a 5 minute interval, a last published check at 10:42:05 and a new one at 10:47:05 both
  // read 10:47 when compared just after the new check, so nothing is sent. If nothing was
  // published before, the two count as different.
  const auto same = last_published_.try_with_locked([&](const std::optional<CalendarSnapshot>& last) {
    return last && shown_json(*last, now_ms) == shown_json(*taken, now_ms);
  });
  if (same && *same) {
    // Nothing on the page would change: the window is left asleep.
    if (hooks_.published) hooks_.published(false);
    return;
  }
  // emit_state takes a fresh snapshot, so a change made since the comparison goes out as well.
  emit_state();
}

Result<bool> CalendarManager::slot_connected(std::size_t slot) {
  return state_.with_locked([slot](CalendarState& state) { return state.slots[slot].connected; });
}

std::optional<store::LinkedMeeting> CalendarManager::current_meeting() {
  auto linked = state_.with_locked([](CalendarState& state) { return state.linked_meeting; });
  return linked;
}

void CalendarManager::first_status(std::size_t slot) {
  // Branches that do not set a phase leave the slot disconnected, with `said` giving the reason:
  // an unreadable store, nothing stored, or access turned off.
  SlotPhase phase = SlotPhase::disconnected;
  base::Sentence said;
  if (slot != kLocalSlot) {
    std::optional<std::string> refresh_token;
    auto stored = load_authorization(*hooks_.remote->keychain, data_dir_, slot);
    if (!stored) {
      said = stored.error().whole_sentence();
    } else if (!*stored) {
      said = base::sentence(kSlotNotConnected, slot_info(slot).label);
    } else {
      refresh_token = std::move(*stored);
      phase = SlotPhase::connected;
      said = base::Sentence{std::string(kConnectedStatus), {}};
    }
    // Token and phase change under one lock, so no other thread sees a connected slot without its
    // token. In the other cases the empty refresh_token clears whatever the slot held.
    state_.with_locked([&](CalendarState& state) {
      state.slots[slot].refresh_token = refresh_token;
      set_slot_status(state, slot, phase, said);
    });
    emit_state();
    return;
  }
  auto consent = mac_calendar::read_consent(data_dir_);
  if (!consent) {
    said = consent.error().whole_sentence();
  } else if (!*consent) {
    said = base::sentence(kSlotNotConnected, slot_info(slot).label);
  } else if (hooks_.local_access() == mac_calendar::Access::denied) {
    // The storage lock keeps this removal from crossing finish_access_request, which saves the
    // same file under it. If the removal fails, that is only logged and the slot is still shown as
    // turned off.
    if (auto hold = slot_controls_[slot].storage_lock.hold()) {
      if (auto removed = mac_calendar::remove_consent(data_dir_); !removed)
        fmt::print(stderr, "[corvalune] forget the calendar on this computer choice failed: {}\n",
                   removed.error().text());
    }
    // The phase stays disconnected and not blocked, so refresh_loop does not look for access to
    // return; the user has to connect again.
    said = base::Sentence{std::string(mac_calendar::kAccessOff), {}};
  } else {
    // Granted, or the service did not answer yet: the fetch tells which.
    phase = SlotPhase::connected;
    said = base::Sentence{std::string(kConnectedStatus), {}};
  }
  state_.with_locked([&](CalendarState& state) { set_slot_status(state, slot, phase, said); });
  emit_state();
}

void CalendarManager::refresh_loop(std::size_t slot, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // The loop's timing rests on two deadlines: due_at for the next fetch and, for a blocked local
  // slot, the next access check. due_at starts at now, so the first pass is due immediately, while
  // last_access_check starting at now puts the first access check one full interval later.
  SlotControl& control = slot_controls_[slot];
  RefreshWake& wake = refresh_wake();
  Clock::time_point due_at = base::clock().monotonic_now();
  Clock::time_point last_access_check = due_at;
  // Set while a failure's own retry time is in force. Together with hint_generation it holds back
  // refresh requests until due_at, unless the slot's generation has moved on since.
  bool hinted = false;
  std::uint64_t hint_generation = 0;
  while (!stop.stop_requested()) {
    // Read before anything the pass looks at, so a wake during the pass ends the sleep after it.
    const std::uint64_t wakes = wake.count();
    const Clock::time_point now = base::clock().monotonic_now();
    std::optional<Clock::time_point> access_due;
    if (slot == kLocalSlot) {
      auto phase = state_.with_locked([](CalendarState& state) { return state.slots[kLocalSlot].phase; });
      if (phase == SlotPhase::connected || phase == SlotPhase::failing) {
        // A change in the desktop calendar is read now rather than at the next regular check.
        if (mac_calendar::calendar_store_changed.exchange(false)) control.refresh_requested = true;
      } else {
        mac_calendar::remove_change_observer();
        // Access turned back on while the slot was blocked reconnects it: the desktop tells nobody, so
        // only a blocked slot looks again, once every access check.
        if (phase == SlotPhase::blocked) {
          if (now - last_access_check >= timings_.access_check) {
            // Read before the access question, so that if the generation changes while the
            // question is out, finish_access_request drops the answer. Only a granted answer is
            // passed on; any other leaves the blocked status as it is.
            const std::uint64_t generation = control.generation.load();
            if (hooks_.local_access() == mac_calendar::Access::granted)
              finish_access_request(generation, AccessOutcome(true));
            last_access_check = now;
          }
          access_due = last_access_check + timings_.access_check;
        }
      }
      // A calendar that answered after the last read went on without it is read at once.
      if (mac_calendar::calendar_answered_late.exchange(false)) control.refresh_requested = true;
    }
    // After a failure at generation 7 that asked for 120 seconds, a request at generation 7 waits
    // out the pause, while one made after the number became 8 is served at once. A request held
    // back stays set until a pass is due.
    const bool honour_request = !hinted || control.generation.load() != hint_generation;
    const bool due = (honour_request && control.refresh_requested.load()) || now >= due_at;
    if (due) {
      // Cleared before the fetch, not after it: a request that arrives during the fetch may
      // concern something already read, and has to survive to cause another pass.
      control.refresh_requested = false;
      auto connected = slot_connected(slot);
      if (!connected) {
        fmt::print(stderr, "[corvalune] calendar refresh: {}\n", connected.error().text());
        return;
      }
      if (!*connected) {
        // Nothing to fetch for a slot that is not connected. Connecting does not have to wait out
        // this interval, since finish_access_request asks for a refresh.
        due_at = now + timings_.fetch_interval;
        hinted = false;
      } else {
        const std::uint64_t generation = control.generation.load();
        const std::optional<FetchFailure> failure = fetch_slot(slot);
        const Clock::time_point after = base::clock().monotonic_now();
        // A failure from an earlier generation must not be handled: it could clear the
        // authorization that has since replaced the one it was about.
        if (failure && control.generation.load() == generation) handle_failure(slot, *failure);
        if (failure && failure->retry_after) {
          // Keeps the requested pause between 30 and 600 seconds: 5 becomes 30 and 3600 becomes
          // 600. It counts from the end of the fetch, so a slow fetch does not use up the pause.
          const auto delay = std::clamp(*failure->retry_after, kShortestRetry, kLongestRetry);
          due_at = after + std::chrono::duration_cast<Clock::duration>(delay);
          hinted = true;
          hint_generation = generation;
        } else {
          due_at = after + timings_.fetch_interval;
          hinted = false;
        }
      }
    }
    ++loop_passes_[slot];
    // Asleep until the next check is due or something wakes the slot.
    const Clock::time_point next = access_due ? std::min(due_at, *access_due) : due_at;
    // The clock is read again because the pass itself may have taken long; a deadline already
    // behind gives zero and not a negative wait. One wait lasts at most a slice, so with 5 minutes
    // to go and a slice of 60 seconds the loop passes several times without fetching.
    const Clock::duration until = std::max(next - base::clock().monotonic_now(), Clock::duration::zero());
    if (!wake.wait(stop, wakes, std::min<Clock::duration>(until, timings_.slice))) break;
  }
  // The watcher is thread-local, so it has to be dropped here on the slot's own thread; stop()
  // could not reach it from another.
  if (slot == kLocalSlot) mac_calendar::remove_change_observer();
}

// Gives a failure only when the read as a whole failed. A partial read and a result dropped as
// outdated both give none, and the loop then goes on with its regular interval.
std::optional<FetchFailure> CalendarManager::fetch_slot(std::size_t slot) {
  const std::uint64_t generation = slot_controls_[slot].generation.load();
  const std::int64_t now_ms = base::clock().unix_millis();
  // Runs without the state lock, so snapshots and the recording calls are not held up while a
  // calendar answers.
  auto result = slot == kLocalSlot ? hooks_.read_local(now_ms) : fetch_web(slot, now_ms);
  if (!result) return result.error();
  // The second and third Google accounts keep keys of their own for the same Google event.
  if (slot == 1 || slot == 2) {
    const std::string_view tag = slot == 1 ? "Google2" : "Google3";
    for (CalendarMeeting& meeting : result->events) {
      // Without the tag, one event read through two accounts would have the same key in both
      // slots. Slot 1 digests "Google2:" followed by the key it got, slot 2 "Google3:" and the
      // key; slot 0 keeps the plain key.
      meeting.key = digest_key(fmt::format("{}:{}", tag, meeting.key));
      meeting.slot = static_cast<std::uint8_t>(slot);
    }
  }

  // Carries the match out of the locked block, since the recording hook is called only after the
  // lock is released.
  struct LateLink {
    store::LinkedMeeting meeting;
    std::string replaced_title;
  };
  std::optional<LateLink> late;
  bool stored = false;
  state_.with_locked([&](CalendarState& state) {
    CalendarSlot& target = state.slots[slot];
    // Checked under the same lock as the writes below, so the slot cannot be disconnected between
    // the check and the store. Results for a replaced or disconnected authorization end here.
    if (slot_controls_[slot].generation.load() != generation || !target.connected) return;
    stored = true;
    target.last_checked_ms = now_ms;
    // Account, name and addresses are replaced only when this read found some, so a window without
    // such details does not wipe known ones. Events and exclusion keys are replaced whole, which
    // is how deleted events disappear.
    if (result->account) target.account = result->account;
    if (result->self_name) target.self_name = result->self_name;
    if (!result->self_addresses.empty()) target.self_addresses = std::move(result->self_addresses);
    target.events = std::move(result->events);
    target.excluded_keys = std::move(result->excluded_keys);
    // Has to follow the replacement above and precede the matching below, which looks through
    // state.upcoming.
    merge_duplicates(state, now_ms);
    if (state.linked_meeting) {
      // A linked meeting that was extended or shortened gets its new end. If it is no longer
      // listed, the earlier end stays.
      for (const CalendarMeeting& meeting : state.upcoming)
        if (meeting.key == state.linked_meeting->key) state.linked_end_ms = meeting.end_ms;
    } else if (state.linked_detection) {
      // Listening began from a detected meeting for which no calendar entry was known; this read
      // may have brought it. The target holds either an address or a platform number, so the one
      // not held is passed as absent or unknown.
      const DetectionTarget& target_of = state.linked_detection->target;
      const std::optional<std::string> address = std::holds_alternative<std::string>(target_of)
                                                     ? std::optional(std::get<std::string>(target_of))
                                                     : std::nullopt;
      const auto platform = std::holds_alternative<std::uint8_t>(target_of)
                                ? static_cast<DetectedPlatform>(std::get<std::uint8_t>(target_of))
                                : DetectedPlatform::unknown;
      if (auto meeting = match_recording_meeting(state.upcoming, now_ms, address, platform)) {
        store::LinkedMeeting linked = linked_meeting(*meeting);
        state.linked_meeting = linked;
        state.linked_end_ms = meeting->end_ms;
        state.linked_slot = meeting->slot;
        state.recording = linked;
        late = LateLink{std::move(linked), std::string()};
      }
    }
    // What was read is shown; a part that could not be read is a passing failure of the slot.
    const SlotPhase phase = result->problem ? SlotPhase::failing : SlotPhase::connected;
    const base::Sentence said =
        result->problem ? *result->problem : base::Sentence{std::string(kConnectedStatus), {}};
    // A reminder's text in the status line stays while one is open.
    if (!state.pending && !state.scheduled) {
      set_slot_status(state, slot, phase, said);
    } else {
      // The slot's own fields are still brought up to date here, so its row shows the result even
      // while the overall line is left to the reminder.
      target.phase = phase;
      target.connected = true;
      target.connecting = false;
      target.status = said.text();
      target.status_sentence = said;
      refresh_providers(state);
    }
  });
  // Nothing was stored, so there is nothing new to attach or to show.
  if (!stored) return std::nullopt;
  if (late) attach_late(late->meeting, late->replaced_title);
  emit_checked_state();
  return std::nullopt;
}

void CalendarManager::attach_late(const store::LinkedMeeting& linked, const std::string& replaced_title) {
  if (!hooks_.attach_to_recording) return;
  auto attached = hooks_.attach_to_recording(linked, replaced_title);
  if (!attached) {
    fmt::print(stderr, "[corvalune] attach late detected-meeting Calendar match: {}\n",
               attached.error().text());
    return;
  }
  // The new title is announced only when the hook reports that it was attached; a plain false ends
  // here without a message.
  if (*attached) publish_recording_title(linked.title);
}

void CalendarManager::publish_recording_title(const std::string& title) {
  if (!hooks_.publish) return;
  // The nested braces make an object of one pair: the title Standup gives {"title":"Standup"}.
  // Building it with the library also takes care of quotes inside a title.
  nlohmann::json payload = {{"title", title}};
  hooks_.publish(kActiveRecordingTitleEvent, base::json::to_compact_string(payload));
}

void CalendarManager::handle_failure(std::size_t slot, const FetchFailure& failure) {
  // A lost authorization clears the slot and its stored credentials, so it must be told apart from
  // a passing failure, which may clear itself at the next check.
  if (failure.authorization_lost) {
    lose_authorization(slot, failure.permission_missing);
    return;
  }
  // A passing failure: the slot keeps its meetings and shows the failure.
  state_.with_locked([&](CalendarState& state) {
    set_slot_status(state, slot, SlotPhase::failing, base::sentence(kCheckFailed, failure_reason(failure)));
  });
  emit_state();
}

void CalendarManager::lose_authorization(std::size_t slot, bool permission_missing) {
  const std::int64_t now_ms = base::clock().unix_millis();
  state_.with_locked([&](CalendarState& state) {
    CalendarSlot& target = state.slots[slot];
    target.refresh_token.reset();
    target.access_token.reset();
    target.events.clear();
    target.excluded_keys.clear();
    target.last_checked_ms.reset();
    // Handled marks carry the slot they came from, so only this slot's are forgotten and those of
    // other calendars stay.
    std::erase_if(state.handled_keys, [slot](const auto& entry) { return entry.second == slot; });
    // Run after the slot's lists are emptied, so that its meetings no longer take part in the
    // merge.
    merge_duplicates(state, now_ms);
    std::string text(slot_info(slot).access_lost);
    // A missing permission replaces the general text, but only for the online accounts; the local
    // slot keeps its own access_lost text.
    if (permission_missing && slot < 3) text = std::string(google::kPermission);
    if (permission_missing && slot == 3) text = std::string(microsoft::kPermission);
    set_slot_status(state, slot, SlotPhase::disconnected, text);
  });
  if (slot != kLocalSlot && hooks_.remote) {
    // The state is already disconnected when the stored credentials are removed. A lock that
    // cannot be had is turned into the same kind of failure as a failed removal, so one message
    // covers both.
    auto hold = slot_controls_[slot].storage_lock.hold();
    auto removed = hold ? remove_authorization(*hooks_.remote->keychain, data_dir_, slot)
                        : Result<void>(fail(hold.error()));
    if (!removed)
      fmt::print(stderr, "[corvalune] remove expired {} authorization failed: {}\n", slot_info(slot).provider,
                 removed.error().text());
  }
  if (slot == kLocalSlot) {
    auto hold = slot_controls_[slot].storage_lock.hold();
    auto removed = hold ? mac_calendar::remove_consent(data_dir_) : Result<void>(fail(hold.error()));
    if (!removed)
      fmt::print(stderr, "[corvalune] remove expired {} authorization failed: {}\n", slot_info(slot).provider,
                 removed.error().text());
  }
  emit_state();
}

void CalendarManager::listening_started() {
  const std::int64_t now_ms = base::clock().unix_millis();
  std::optional<store::LinkedMeeting> linked;
  bool changed = false;
  state_.with_locked([&](CalendarState& state) {
    // Taken out in the same step, so a detection applies to one recording only.
    std::optional<DetectionLink> link = std::exchange(state.detection_link, std::nullopt);
    std::optional<CalendarMeeting> meeting;
    // A detection decides even when it carries no meeting. The recording then starts without one,
    // instead of being given an unrelated meeting from the list, and linked_detection lets
    // fetch_slot match it later.
    if (link) {
      meeting = link->meeting;
    } else if (state.scheduled && state.scheduled->start_ms <= now_ms) {
      meeting = state.scheduled;
    } else {
      // The latest meeting that has begun; on equal starts the later one in the list.
      for (const CalendarMeeting& candidate : state.upcoming)
        if (candidate.start_ms <= now_ms && (!meeting || candidate.start_ms >= meeting->start_ms))
          meeting = candidate;
    }
    if (meeting) {
      state.linked_meeting = linked_meeting(*meeting);
      state.linked_end_ms = meeting->end_ms;
      state.linked_slot = meeting->slot;
    } else {
      // All three are reset together, so that nothing of an earlier recording's meeting remains.
      state.linked_meeting.reset();
      state.linked_end_ms.reset();
      state.linked_slot.reset();
    }
    state.linked_detection = link ? std::optional(LinkedDetection{link->title, link->target}) : std::nullopt;
    // Compared before the next line makes the two equal; afterwards the change could no longer be
    // seen.
    changed = state.recording != state.linked_meeting;
    state.recording = state.linked_meeting;
    linked = state.linked_meeting;
    // Once listening has begun, a scheduled meeting whose start has come is finished with, even if
    // a detection decided which meeting was linked.
    if (state.scheduled && state.scheduled->start_ms <= now_ms) {
      say(state, base::sentence("Listening started for {0}.", state.scheduled->title));
      state.scheduled.reset();
      changed = true;
    }
  });
  if (linked && hooks_.attach_to_recording) {
    if (auto attached = hooks_.attach_to_recording(*linked, std::string()); !attached)
      fmt::print(stderr, "[corvalune] attach the calendar meeting: {}\n", attached.error().text());
  }
  if (changed) emit_state();
}

void CalendarManager::listen_rejected(const std::string& error) {
  const std::int64_t now_ms = base::clock().unix_millis();
  bool changed = false;
  state_.with_locked([&](CalendarState& state) {
    // The detection belonged to the attempt that failed and must not attach to the next one. The
    // scheduled meeting stays, so a later successful start can still use it.
    state.detection_link.reset();
    if (state.scheduled && state.scheduled->start_ms <= now_ms) {
      say(state, base::sentence("Meeting started · retrying after capture rejection: {0}", error));
      changed = true;
    }
  });
  if (changed) emit_state();
}

void CalendarManager::recording_saved() {
  bool had_recording = false;
  state_.with_locked([&](CalendarState& state) {
    // Read before the fields are cleared; the page is told only if a meeting was tied to the
    // recording. Clearing linked_detection as well keeps a later fetch from matching a meeting to
    // a recording that is over.
    had_recording = state.recording.has_value();
    state.linked_meeting.reset();
    state.linked_end_ms.reset();
    state.linked_slot.reset();
    state.detection_link.reset();
    state.linked_detection.reset();
    state.recording.reset();
  });
  if (had_recording) emit_state();
}

void CalendarManager::match_detected_meeting(const std::optional<std::string>& address,
                                             DetectedPlatform platform, bool snooze, std::int64_t until_ms) {
  const std::int64_t now_ms = base::clock().unix_millis();
  state_.with_locked([&](CalendarState& state) {
    auto meeting = meeting_for_detected(state.upcoming, now_ms, address, platform);
    if (!meeting) return;
    // The key and every identity key are marked, so the same meeting can be recognised as handled
    // under another of its keys. The slot is stored as the value so that lose_authorization can
    // remove the marks again.
    state.handled_keys[meeting->key] = meeting->slot;
    for (const std::string& key : meeting->identity_keys) state.handled_keys[key] = meeting->slot;
    if (snooze) {
      state.snoozed_until[meeting->key] = until_ms;
    } else {
      // Answering without a snooze also cancels an earlier snooze of this meeting.
      state.snoozed_until.erase(meeting->key);
    }
  });
}

std::optional<CalendarManager::DetectedMatch> CalendarManager::detected_match(
    const std::optional<std::string>& address, DetectedPlatform platform) {
  const std::int64_t now_ms = base::clock().unix_millis();
  auto found = state_.with_locked([&](CalendarState& state) -> std::optional<DetectedMatch> {
    auto meeting = meeting_for_detected(state.upcoming, now_ms, address, platform);
    if (!meeting) return std::nullopt;
    // A meeting whose reminder is open now counts as handled too, though no answer has been
    // recorded for it. Worked out before the meeting is moved into the result.
    const bool handled =
        state.handled_keys.contains(meeting->key) || (state.pending && state.pending->key == meeting->key);
    return DetectedMatch{std::move(*meeting), handled};
  });
  return found;
}

std::optional<CalendarMeeting> CalendarManager::link_detected_meeting(
    std::string title, const std::optional<std::string>& address, DetectedPlatform platform) {
  const std::int64_t now_ms = base::clock().unix_millis();
  auto linked = state_.with_locked([&](CalendarState& state) {
    auto meeting = meeting_for_detected(state.upcoming, now_ms, address, platform);
    DetectionTarget target =
        address ? DetectionTarget(*address) : DetectionTarget(static_cast<std::uint8_t>(platform));
    // Stored even when no meeting was found, because listening_started needs the title and target
    // for a later match. A given address is preferred to the platform number as target.
    state.detection_link = DetectionLink{std::move(title), std::move(target), meeting};
    return meeting;
  });
  return linked;
}

void CalendarManager::clear_detected_meeting() {
  // Drops only a detection that waits for listening to begin; the one tied to a running recording
  // is kept in linked_detection.
  state_.with_locked([](CalendarState& state) { state.detection_link.reset(); });
}

void CalendarManager::update_notification_permission(bool blocked, std::string_view permission) {
  bool changed = false;
  state_.with_locked([&](CalendarState& state) {
    if (state.notifications_blocked == blocked) return;
    state.notifications_blocked = blocked;
    state.notification_permission = std::string(permission);
    changed = true;
  });
  if (changed) emit_state();
}

CalendarManager::AccessOutcome CalendarManager::request_access(std::uint64_t generation) {
  // The desktop asks no question of its own: the answer is whether a calendar can be read.
  const mac_calendar::Access access = hooks_.local_access();
  // Checked after the access question, which may take a while: if the generation has changed or
  // the manager was not started, the answer no longer counts.
  if (slot_controls_[kLocalSlot].generation.load() != generation || !started_)
    return std::unexpected(std::string(mac_calendar::kNotDecided));
  switch (access) {
    case mac_calendar::Access::granted:
      return true;
    case mac_calendar::Access::denied:
      return false;
    case mac_calendar::Access::no_answer:
      break;
  }
  return std::unexpected(std::string(mac_calendar::kNoAnswer));
}

// Turns an access answer into consent file, phase and status. The storage lock is held from the
// generation check to the state change, so file and phase cannot be set by two callers at cross
// purposes.
void CalendarManager::finish_access_request(std::uint64_t generation, const AccessOutcome& outcome) {
  SlotControl& control = slot_controls_[kLocalSlot];
  bool connected = false;
  {
    auto hold = control.storage_lock.hold();
    if (!hold) {
      fmt::print(stderr, "[corvalune] {}\n", hold.error().text());
      return;
    }
    if (control.generation.load() != generation) return;
    SlotPhase phase = SlotPhase::disconnected;
    std::string text;
    if (!outcome) {
      text = outcome.error();
    } else if (*outcome) {
      // The slot becomes connected only once the choice is on disk; otherwise it would work now
      // and be forgotten at the next start. A failed save leaves it disconnected with the error as
      // its status.
      if (auto saved = mac_calendar::save_consent(data_dir_); saved) {
        phase = SlotPhase::connected;
        text = std::string(kConnectedStatus);
      } else {
        text = saved.error().text();
      }
    } else {
      // Blocked, unlike disconnected, makes refresh_loop ask again at each access check.
      phase = SlotPhase::blocked;
      text = std::string(mac_calendar::kAccessDenied);
    }
    connected = phase == SlotPhase::connected;
    state_.with_locked([&](CalendarState& state) { set_slot_status(state, kLocalSlot, phase, text); });
  }
  control.connecting = false;
  emit_state();
  if (connected) {
    // Without the request, the slot's thread might sit out the rest of a whole fetch interval
    // before the first read.
    control.request_refresh();
  } else {
    // A blocked slot's thread starts looking for access to come back.
    refresh_wake().wake();
  }
}

}  // namespace corvalune::calendar
