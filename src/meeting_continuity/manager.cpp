/*
 * Answers briefing requests from a saved result, with a reasoned no-match, or by starting a
 * background job, and prefetches briefings after calendar publications. One slot holds at most one
 * job; cancelling only signals that job, and the slot stays taken until finish_job is called with
 * its number. The prefetch thread uses the same request path as the command and ends its pass as
 * soon as the slot is in use. Shutdown joins the prefetch thread before the briefing threads,
 * because a pass can start jobs.
 */
#include "meeting_continuity/manager.h"

#include <algorithm>
#include <system_error>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/stop_wakes_waiters.h"
#include "meeting_continuity/judgement.h"
#include "meeting_continuity/texts.h"
#include "store/store_handle.h"

namespace corvalune::meeting_continuity {
namespace {

// The prefetch window runs from 30 minutes before the publication time to 3 hours after it, both
// ends included.
constexpr std::int64_t kPrefetchBehindMs = 1'800'000;
constexpr std::int64_t kPrefetchAheadMs = 10'800'000;
constexpr std::size_t kPrefetchMeetings = 3;

Result<std::shared_ptr<store::StoreHandle>> open_store(const BriefingHandles& handles) {
  auto store = handles.store ? handles.store() : nullptr;
  if (!store) return fail(store::unavailable_text(""));
  if (!store->is_open()) return fail(store::unavailable_text(store->failure().value_or("")));
  return store;
}

// The saved briefing of unchanged inputs, restored; anything that goes wrong counts as none.
std::optional<BriefingResult> saved_briefing(store::StoreHandle& store, const BriefingMeeting& meeting,
                                             const std::string& fingerprint) {
  auto saved = load_saved_briefing(store, meeting.key, fingerprint);
  // The first test catches a failed read, the second a read that found nothing saved.
  if (!saved || !*saved) return std::nullopt;
  auto restored = restore_saved_briefing(store, meeting.key, **saved);
  if (!restored) return std::nullopt;
  return std::move(*restored);
}

}  // namespace

// Signals only: the flag is shared with the job's thread and the tracker with its model client.
// The slot is not freed here.
void BriefingManager::Job::cancel() const {
  cancelled->store(true);
  if (tracker) tracker->cancel();
}

// The threads hold `this`, so they must be joined before the members are destroyed.
BriefingManager::~BriefingManager() { stop(); }

Result<BriefingResult> BriefingManager::briefing_for_meeting(const BriefingMeeting& meeting, bool retry,
                                                             std::string_view language) {
  auto result = TRY(request_briefing(meeting, retry, language));
  // Stamped on each successful answer, including "preparing" and "busy"; an error returns before
  // this.
  result.context_stamp = context_stamp(meeting);
  return result;
}

// The saved result and the no-match answers come before the model check, so a meeting with nothing
// to continue never asks for a model to be set up. Only a request that passes all of these
// competes for the slot.
Result<BriefingResult> BriefingManager::request_briefing(const BriefingMeeting& meeting, bool retry,
                                                         std::string_view language) {
  auto store = TRY(open_store(handles_));
  const auto candidates = TRY(load_candidates(*store, meeting));
  const ModelState model = handles_.model_state ? handles_.model_state() : ModelState{};
  const std::string identity = model.provider + ":" + model.model;
  const std::string agenda = handles_.agenda ? handles_.agenda(meeting.key) : std::string();
  // Covers the meeting, its candidates, the model, the language and the purpose text. It decides
  // both whether a saved briefing still applies and whether a running job is already working on
  // the same inputs.
  const std::string fingerprint =
      TRY(briefing_fingerprint(meeting, candidates, identity, language, meeting_purpose_text(meeting, agenda)));
  // A retry skips only the saved result; if a job with the same fingerprint is running, the retry
  // gets "preparing" and starts no second one.
  if (!retry) {
    if (auto saved = saved_briefing(*store, meeting, fingerprint)) return std::move(*saved);
  }
  const auto no_match = [&](std::optional<std::string_view> reason) {
    auto result = BriefingResult::with_status(meeting.key, kNoMatch);
    if (reason) result.reason = std::string(*reason);
    return result;
  };
  const Roster own = own_roster(meeting.self_emails);
  if (own.empty()) return no_match(kOwnAddressUnknown);
  const auto roster = meeting_roster(meeting, own);
  if (!roster) {
    // A reason is given only when some attendee has no address; otherwise the no-match goes out
    // without one.
    const bool unaddressed = std::ranges::any_of(meeting.participant_emails,
                                                 [](const auto& email) { return !email.has_value(); });
    return no_match(unaddressed ? std::optional(kAttendeeWithoutEmail) : std::nullopt);
  }
  auto groups = continuity_groups(*roster, own, candidates);
  if (groups.empty()) {
    // Nothing continues this meeting: when the invitation does not name the user under any of their
    // addresses, that is something the person can change, and the answer says so.
    const bool invited = std::ranges::any_of(meeting.participant_emails, [&](const auto& email) {
      // An address that cannot be normalized does not count as the user's.
      const auto normalized = email ? normalize_email(*email) : std::nullopt;
      return normalized && own.contains(*normalized);
    });
    return no_match(invited ? std::nullopt : std::optional(kOwnerUnknown));
  }
  if (model.needs_setup) return BriefingResult::with_status(meeting.key, kModelRequired);

  // The slot: a running job answers for itself; otherwise this request's job takes it.
  std::optional<Job> started;
  // Looking at the slot and taking it happen under one lock, so two requests at once cannot both
  // start a job.
  auto answered = slot_.with_locked([&](Slot& slot) -> std::string_view {
    // A job for another meeting is left alone and the answer is "busy". For the same meeting,
    // equal inputs mean "preparing"; changed inputs cancel the outdated job, but the answer is
    // still "busy" because that job holds the slot until it finishes.
    if (slot.job) {
      if (slot.job->event_key != meeting.key) return kBusy;
      if (slot.job->fingerprint == fingerprint) return kPreparing;
      slot.job->cancel();
      return kBusy;
    }
    auto tracker = std::make_shared<BriefingRequestTracker>();
    // Raised before use, so each job has a number of its own for finish_job to compare.
    slot.jobs_started += 1;
    slot.job = Job{.event_key = meeting.key,
                   .fingerprint = fingerprint,
                   .cancelled = std::make_shared<std::atomic<bool>>(false),
                   .tracker = tracker,
                   .number = slot.jobs_started};
    // A copy that shares the flag and the tracker with the slot; it stays empty when this request
    // did not get the slot.
    started = slot.job;
    return kPreparing;
  });
  if (!started) return BriefingResult::with_status(meeting.key, answered);

  // Filled in after the lock is released, so the client callback below does not run while the slot
  // is held.
  JobHandover handover{.meeting = meeting,
                       .groups = std::move(groups),
                       .language = std::string(language),
                       .fingerprint = fingerprint,
                       .model_identity = identity,
                       .stamp = context_stamp(meeting),
                       .agenda = agenda,
                       .client = nullptr,
                       .cancelled = started->cancelled,
                       .number = started->number,
                       .context_budget = model.provider == "built_in" ? kBuiltInContextBudget : kOtherContextBudget,
                       .started = base::clock().monotonic_now()};
  // Given the tracker stored in the slot, so that Job::cancel also reaches the requests this
  // client makes.
  if (handles_.model_client) handover.client = handles_.model_client(started->tracker);
  const std::uint64_t number = started->number;
  auto spawned = threads_.spawn("meeting-briefing", [this, handover = std::move(handover)](std::stop_token) mutable {
    prepare_briefing(*this, std::move(handover));
  });
  if (!spawned) {
    // No thread will ever free the slot: free it now, so later requests can start the job.
    finish_job(number);
    return fail(uncoded, std::string(kNoThreadText));
  }
  return BriefingResult::with_status(meeting.key, kPreparing);
}

// The number guards against a late finish: if job 5 holds the slot, finishing job 4 changes
// nothing.
void BriefingManager::finish_job(std::uint64_t number) {
  slot_.with_locked([&](Slot& slot) {
    if (slot.job && slot.job->number == number) slot.job.reset();
  });
}

void BriefingManager::cancel_current() {
  slot_.with_locked([](Slot& slot) {
    if (slot.job) slot.job->cancel();
  });
}

// A cancelled job still counts as running here until its slot is freed.
std::optional<std::string> BriefingManager::running_key() {
  auto key = slot_.with_locked([](Slot& slot) { return slot.job ? std::optional(slot.job->event_key) : std::nullopt; });
  return key;
}

// Includes a job whose thread could not be started, since the count is raised when the slot is
// taken.
std::uint64_t BriefingManager::jobs_started() {
  return slot_.with_locked([](Slot& slot) { return slot.jobs_started; });
}

// `stopped` ends the wait as well, because a pass still asked for at that point may never be taken
// up.
void BriefingManager::join_idle() {
  // A pass may start jobs: it is waited for first.
  base::ignore_failure(
      prefetch_.wait(
          [](const Prefetch& prefetch) { return prefetch.stopped || (!prefetch.asked && !prefetch.running); },
          [](Prefetch&) {}),
      "a poisoned prefetch lock has no pass left to wait for");
  threads_.join_all();
}

// May run twice, once at application exit and again from the destructor; the second call finds no
// prefetch thread to join.
void BriefingManager::stop() {
  cancel_current();
  std::unique_ptr<base::NamedThread> prefetcher;
  base::ignore_failure(prefetch_.try_with_locked([&](Prefetch& prefetch) {
    prefetch.stopped = true;
    // Taken out under the lock but joined outside it, because the loop needs the same lock to
    // finish its pass.
    prefetcher = std::move(prefetch.thread);
  }),
                       "a poisoned prefetch lock leaves its thread to the manager's destruction");
  prefetch_.notify_all();
  if (prefetcher) {
    prefetcher->request_stop();
    prefetcher->join();
  }
  threads_.stop_and_join();
}

// Cancels a running job whose meeting has left the calendar, then asks for one prefetch pass. The
// prefetch thread is created on the first request and kept for later ones.
void BriefingManager::after_publication(std::vector<BriefingMeeting> meetings, std::string language,
                                        std::int64_t now_ms) {
  slot_.with_locked([&](Slot& slot) {
    if (!slot.job) return;
    const bool listed = std::any_of(meetings.begin(), meetings.end(),
                                    [&](const BriefingMeeting& meeting) { return meeting.key == slot.job->event_key; });
    if (!listed) slot.job->cancel();
  });
  if (meetings.empty()) {
    cancel_current();
    return;
  }
  const bool asked = prefetch_.with_locked([&](Prefetch& prefetch) {
    // Passes are not queued: a list that arrives while one is waiting or running is dropped.
    if (prefetch.stopped || prefetch.running || prefetch.asked) return false;
    if (!prefetch.thread) {
      try {
        prefetch.thread = std::make_unique<base::NamedThread>(
            "briefing-prefetch", [this](std::stop_token stop) { prefetch_loop(std::move(stop)); });
      } catch (const std::system_error&) {
        return false;  // no thread to be had: the next check asks again
      }
    }
    // The time travels with the list, so the window is measured from the publication and not from
    // when the thread gets to it.
    prefetch.asked = PrefetchPass{std::move(meetings), std::move(language), now_ms};
    return true;
  });
  if (asked) prefetch_.notify_all();
}

void BriefingManager::prefetch_loop(std::stop_token stop) {
  // Without this a stop request would not wake the wait below, which otherwise hears only of new
  // passes.
  const base::StopWakesWaiters stop_wakes(prefetch_, stop);
  for (;;) {
    auto pass = prefetch_.wait(
        [&](const Prefetch& prefetch) { return prefetch.asked.has_value() || stop.stop_requested(); },
        [&](Prefetch& prefetch) {
          std::optional<PrefetchPass> taken;
          // A stop wins over a waiting pass, which is then left untaken.
          if (stop.stop_requested()) return taken;
          // `asked` is emptied and `running` set under the same lock, so join_idle and
          // after_publication cannot see a moment in which the pass looks finished.
          taken.swap(prefetch.asked);
          prefetch.running = true;
          return taken;
        });
    if (!pass || !*pass) return;
    prefetch_briefings(std::move((*pass)->meetings), std::move((*pass)->language), (*pass)->now_ms);
    prefetch_.with_locked([](Prefetch& prefetch) { prefetch.running = false; });
    // Wakes join_idle, which may be waiting for `running` to clear.
    prefetch_.notify_all();
  }
}

// Puts the next meeting first even if it lies beyond the window, then orders the rest by start. At
// 10:00, with meetings at 9:40, 10:30, 12:00 and 15:00, the order is 10:30, 9:40, 12:00, and 15:00
// falls outside. With only 9:40 and 15:00, the latter leads.
std::vector<BriefingMeeting> prefetch_order(const std::vector<BriefingMeeting>& meetings, std::int64_t now_ms) {
  const BriefingMeeting* next = nullptr;
  // A meeting that starts exactly now is not the next one, though the window still takes it in. Of
  // two with the same start, the first listed wins.
  for (const auto& meeting : meetings)
    if (meeting.start_ms > now_ms && (!next || meeting.start_ms < next->start_ms)) next = &meeting;
  std::vector<BriefingMeeting> kept;
  for (const auto& meeting : meetings) {
    const bool in_window = meeting.start_ms >= now_ms - kPrefetchBehindMs && meeting.start_ms <= now_ms + kPrefetchAheadMs;
    if (in_window || (next && meeting.key == next->key)) kept.push_back(meeting);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const BriefingMeeting& a, const BriefingMeeting& b) {
    const bool a_next = next && a.key == next->key;
    const bool b_next = next && b.key == next->key;
    if (a_next != b_next) return a_next;
    return a.start_ms < b.start_ms;
  });
  // Cut after sorting, so the next meeting cannot be lost to the limit.
  if (kept.size() > kPrefetchMeetings) kept.resize(kPrefetchMeetings);
  return kept;
}

void BriefingManager::prefetch_briefings(std::vector<BriefingMeeting> meetings, std::string language,
                                         std::int64_t now_ms) {
  // What was sent of meetings the calendar no longer lists is forgotten: the record stays as small as
  // the calendar's list.
  base::ignore_failure(announced_.try_with_locked([&](std::map<std::string, std::string>& sent) {
    std::erase_if(sent, [&](const auto& entry) {
      return std::none_of(meetings.begin(), meetings.end(),
                          [&](const BriefingMeeting& meeting) { return meeting.key == entry.first; });
    });
  }),
                       "a poisoned lock sends every briefing again, which the page takes as before");
  for (const auto& meeting : prefetch_order(meetings, now_ms)) {
    auto result = briefing_for_meeting(meeting, false, language);
    // An error for one meeting does not end the pass for the others.
    if (!result) continue;
    // The only slot is taken, so meetings further down get neither a job nor an announcement in
    // this pass.
    if (result->status == kPreparing || result->status == kBusy) break;
    announce(*result, false);
  }
}

// Keeps the last payload sent for each meeting and compares the whole JSON, so any change in the
// answer counts as news. `always` sends a repeat anyway.
void BriefingManager::announce(const BriefingResult& result, bool always) {
  if (!handles_.emit) return;
  std::string payload = result.to_json();
  const auto repeated = announced_.try_with_locked([&](std::map<std::string, std::string>& sent) {
    // For a new key the entry already holds this payload, so `added` must be tested too or the
    // first announcement would look like a repeat.
    auto [entry, added] = sent.try_emplace(result.event_key, payload);
    if (!added && entry->second == payload) return true;
    entry->second = payload;
    return false;
  });
  // A poisoned lock sends it: a page told twice loses nothing.
  if (repeated && *repeated && !always) return;
  handles_.emit(kBriefingEvent, payload);
}

// Takes ASCII letters, digits and hyphens, up to 20 bytes: "zh-CN" passes and "en_US" does not. An
// empty string passes, since all_of is true for an empty range.
bool valid_language(std::string_view language) {
  if (language.size() > 20) return false;
  return std::all_of(language.begin(), language.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace corvalune::meeting_continuity
