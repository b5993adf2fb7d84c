// The common end of event dispatch. Runs on the output reader thread with no lock held; each step takes
// and releases its own locks, and the recording state lock is never held together with a store lock.

#include "sidecar/event_end.h"

#include <algorithm>
#include <string>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/thread.h"

#include "recording_events/observer.h"
#include "search/index/backlog.h"
#include "shell/shell.h"
#include "sidecar/completion.h"
#include "sidecar/event_outcome.h"
#include "sidecar/import_events.h"
#include "sidecar/recording_errors.h"
#include "sidecar/services.h"
#include "sidecar/transcript_events.h"
#include "sidecar/translation_feed.h"
#include "store/store_handle.h"

namespace corvalune::sidecar {
namespace {

// Closes the recording that stopped with this event. True when a recording was open and the stop was
// a normal one, so the live view may show it as saved.
bool finish_stopped_recording(Services& services, store::StoreHandle& store, StopOutcome stop) {
  const std::optional<std::int64_t> open = finish_and_announce(services, store);
  // Rows the store still holds are not saved, whatever the stop was.
  return open && stop == StopOutcome::normal && !store.recording_in_progress() && !store.holds_rows_of(*open);
}

// Listening and no stop asked for: the service goes on capturing.
bool still_capturing(CaptureState& state) {
  return state.with_record(
      [](CaptureStateRecord& record) { return record.phase == Phase::listening && !record.finalizing; });
}

// An import's recording is the store's recording in progress while it runs.
bool import_in_progress(CaptureState& state) {
  return state.with_record([](CaptureStateRecord& record) { return record.import_running(); });
}

// Rows the store refused (a full disk, for one) lose nothing of the capture: the service goes on and a
// Stop must still reach it, so the phase stays and only the error is shown. The final transcript after
// the stop brings back the rows the store could not take.
void show_unsaved_live_row(CaptureState& state, base::Sentence message) {
  state.with_record([&](CaptureStateRecord& record) {
    record.error = message.text();
    record.error_sentence = std::move(message);
    record.unsaved_row_error = true;
  });
}

// The next row the store takes ends what a refused one showed; an error of any other kind stays.
void clear_unsaved_live_row(CaptureState& state) {
  state.with_record([](CaptureStateRecord& record) {
    if (record.phase != Phase::error && record.unsaved_row_error) record.error.reset();
    record.unsaved_row_error = false;
  });
}

// Whether the store still holds rows it refused, and why: the page shows the recording as not saved.
void show_held_rows(CaptureState& state, store::StoreHandle& store) {
  std::optional<base::Sentence> unsaved;
  if (auto reason = store.unsaved_rows_reason()) unsaved = base::sentence(kSavingTranscriptFailed, *reason);
  state.with_record([&](CaptureStateRecord& record) {
    // The page's saved mark would sit beside the error: nothing is saved while rows wait.
    if (unsaved) record.recording_saved = false;
    record.unsaved_transcript = std::move(unsaved);
  });
}

void clear_saved_live_transcript(CaptureStateRecord& state) {
  state.utterances.clear();
  ++state.transcript_rev;
  state.speaker_names.clear();
  state.speakers_pending = false;
  state.clear_partial();
  state.recording_saved = true;
}

}  // namespace

void finish_event(Services& services, CaptureState& state, EventOutcome outcome) {
  bool saved = false;
  auto store = services.store.get();
  const bool store_part = outcome.live_row || outcome.final_transcript || outcome.recording_finished;
  if (store_part && store && store->is_open()) {
    auto stored = store_transcript(*store, outcome);
    if (!stored && (outcome.live_row || still_capturing(state))) {
      show_unsaved_live_row(state, stored.error());
    } else if (!stored) {
      // This final transcript came after a stop. The store holds its rows until it has room, and the
      // recording is finished once they are written (the end watch), still at the Stop; the page shows
      // meanwhile that it is not saved.
      show_unsaved_live_row(state, stored.error());
      if (!outcome.recording_finished) (void)finish_stopped_recording(services, *store, StopOutcome::abnormal);
    } else if (outcome.live_row || outcome.final_transcript) {
      clear_unsaved_live_row(state);
    }
    offer_to_translation(services, outcome);
    if (outcome.recording_finished) saved = finish_stopped_recording(services, *store, outcome.stop_outcome);
  }

  finish_import_event(services, state, outcome);

  // A recording whose end (or rows) could not be written (the disk was full at its stop) is still open:
  // it is finished now, before the new recording's title is set, so the new rows start their own
  // recording. Its held rows may not have a recording row yet.
  if (outcome.started_listening && store && store->is_open() &&
      (store->recording_in_progress() || store->stop_unwritten()) && !import_in_progress(state)) {
    store->set_aside_held_rows();
    (void)finish_stopped_recording(services, *store, StopOutcome::abnormal);
  }
  // Room for the journal is set aside while the disk has it, before any row can be refused.
  if (outcome.started_listening && store && store->is_open()) store->reserve_journal_room();
  if (outcome.started_listening) {
    const std::int64_t now = base::clock().unix_millis();
    recording_events::RecordingStart start{.started_at_ms = outcome.recording_started_at_ms.value_or(
                                               now > 0 ? static_cast<std::uint64_t>(now) : 0),
                                           .full_pipeline = outcome.pipeline_full};
    // The calendar links the started recording to the meeting that is on now; translation starts over
    // and the search model check runs.
    services.observers.recording_started(start);
    if (start.title && store && store->is_open()) {
      store->in_progress().pending_title.with_locked(
                               [&](std::optional<std::string>& pending) { pending = *start.title; });
    }
  }
  if (outcome.stop_outcome != StopOutcome::none) services.observers.listening_ended();
  if (outcome.rejection) services.observers.start_refused(*outcome.rejection);
  // Passes run on their own worker: a slow or failing model never holds up this thread.
  if (outcome.live_row || outcome.final_transcript) services.observers.transcript_grew(outcome.word_count);

  if (saved) state.with_record(clear_saved_live_transcript);
  if (store && store->is_open()) show_held_rows(state, *store);

  if (outcome.newly_ready) services.observers.models_ready(outcome.pipeline_full);
  if (outcome.recording_finished)
    services.observers.recording_finished(outcome.pipeline_full, outcome.stop_outcome == StopOutcome::abnormal);
  if (outcome.diagnostic_kind) services.observers.failure_counted(*outcome.diagnostic_kind);
  // Phone imports that waited for a free capture service may start now.
  if (outcome.recording_finished || outcome.newly_ready) services.observers.capture_free();

  emit_state(services, state);
}

namespace {

// The page hears that the recording in progress (`open`) was saved when the store closed it, the
// followers hear of every saved recording.
void announce_finished(Services& services, store::StoreHandle& store, std::optional<std::int64_t> open) {
  // A recording whose rows the store still holds is not saved yet, whatever its end says.
  if (open && !store.recording_in_progress() && !store.holds_rows_of(*open) && services.shell.has()) {
    base::ignore_failure(services.shell().emit(kRecordingSavedEvent, std::to_string(*open), std::nullopt),
                         "a page that is gone misses the event");
  }
  search::index::start_backlog_catchup();
  for (const std::int64_t closed : store.take_finished_closed_recordings()) services.observers.recording_saved(closed);
  services.observers.recording_saved(open);
}

}  // namespace

std::optional<std::int64_t> finish_and_announce(Services& services, store::StoreHandle& store) {
  link_live_recording_to_meeting(services, store);
  reset_running_summary(services);
  const std::optional<std::int64_t> open = store.recording_in_progress();
  // A failure leaves the recording open; whether it was saved is judged from the store below.
  base::ignore_failure(finish_live_recording(store, std::nullopt),
                       "the store below tells whether the recording was saved");
  announce_finished(services, store, open);
  return open;
}

std::unique_ptr<base::NamedThread> start_unwritten_end_watch(Services& services, std::chrono::milliseconds period) {
  return std::make_unique<base::NamedThread>("recording-end", [&services, period](std::stop_token stop) {
    // Each look that still finds no room waits twice as long as the one before, up to a minute.
    constexpr std::chrono::milliseconds kLongestWait = std::chrono::minutes(1);
    std::chrono::milliseconds wait = period;
    for (;;) {
      // Asleep until a Stop is being written or rows are held; then looked at every wait until written.
      if (auto store = services.store.get(); store && store->is_open()) {
        store->wait_for_stop_moment(stop);
        // Rows a previous run left unwritten are shown at once, before the first look.
        if (auto state = services.state.get(); state && store->unsaved_rows_reason()) {
          show_held_rows(*state, *store);
          emit_state(services, *state);
        }
      }
      if (!base::sleep_unless_stopped(stop, wait)) return;
      auto store = services.store.get();
      if (!store || !store->is_open() || (!store->stop_unwritten() && !store->unsaved_rows_reason())) continue;
      std::optional<std::int64_t> open;
      bool finished = false;
      bool written = false;
      {
        auto gate = store->write_gate();
        if (!gate) continue;
        written = static_cast<bool>(store->save_held_rows(*gate));
        // Checked again under the gate: a new recording's start may have finished it meanwhile. The
        // finish itself waits for this session's rows.
        if (store->stop_unwritten()) {
          open = store->recording_in_progress();
          finished = static_cast<bool>(finish_live_recording(*store, *gate, std::nullopt));
          written = written && finished;
        }
      }
      wait = written ? period : std::min(wait * 2, std::max(period, kLongestWait));
      if (auto state = services.state.get()) {
        show_held_rows(*state, *store);
        if (finished && open && !store->holds_rows_of(*open)) state->with_record(clear_saved_live_transcript);
        emit_state(services, *state);
      }
      if (finished) announce_finished(services, *store, open);
    }
  });
}

}  // namespace corvalune::sidecar
