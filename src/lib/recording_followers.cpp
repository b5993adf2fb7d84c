/*
 * Each follower passes a recording notification straight on to the subsystem it was built with.
 * Those built over a slot read it afresh on every call: an empty slot means the notification is
 * dropped for that subsystem, and one filled later is picked up by the next notification. Those
 * built over plain references make no such check and need the referenced objects to outlive them.
 * A saved recording without an id still reaches the calendar, but it starts neither summaries nor
 * detection.
 */
#include "lib/recording_followers.h"

#include "calendar/manager.h"
#include "lib/services.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"
#include "translation/translation.h"
#include "summary/live.h"
#include "summary/runs.h"
#include "workflows/manager.h"

namespace corvalune::lib {

void TranslationFollower::recording_started(sidecar::RecordingStart&) {
  translation::recording_started(translation_);
}

void SearchModelFollower::recording_started(sidecar::RecordingStart&) {
  services_.start_search_model_check();
}

void TelemetryFollower::recording_started(sidecar::RecordingStart& start) {
  if (auto telemetry = telemetry_.get()) telemetry->record_listen_started(start.full_pipeline, false);
}

void TelemetryFollower::models_ready(bool full_pipeline) {
  if (auto telemetry = telemetry_.get()) telemetry->record_models_ready(full_pipeline);
}

void TelemetryFollower::recording_finished(bool full_pipeline, bool abnormal) {
  if (auto telemetry = telemetry_.get()) telemetry->record_listen_stopped(full_pipeline, abnormal, false);
}

void TelemetryFollower::failure_counted(int kind) {
  if (auto telemetry = telemetry_.get()) telemetry->count_diagnostic(kind, telemetry::kNoSlot, 0);
}

void SummaryFollower::transcript_grew(std::uint64_t words) {
  live_.transcript_grew(words);
}

void SummaryFollower::recording_ending() {
  live_.end_of_recording();
}

void SummaryFollower::recording_saved(std::optional<std::int64_t> recording_id) {
  if (!recording_id) return;
  // The new recording's own summary is requested before the catch-up of older ones; an import
  // requests only its own.
  summaries_.start_recording_summary(*recording_id);
  summaries_.start_summary_backlog();
}

void SummaryFollower::import_saved(std::int64_t recording_id) {
  summaries_.start_recording_summary(recording_id);
}

void SummaryFollower::service_restarted() {
  live_.preload_after_restart();
}

void CalendarFollower::recording_started(sidecar::RecordingStart&) {
  if (auto manager = calendar_.get()) manager->listening_started();
  // Runs even when the calendar slot is empty. The test matters because calling an empty
  // std::function throws std::bad_function_call.
  if (started_) started_();
}

void CalendarFollower::start_refused(const detected_meetings::StartRefusalError& refusal) {
  if (auto manager = calendar_.get()) manager->listen_rejected(refusal.text);
}

void CalendarFollower::recording_saved(std::optional<std::int64_t>) {
  if (auto manager = calendar_.get()) manager->recording_saved();
}

void WorkflowFollower::recording_saved(std::optional<std::int64_t> recording_id) {
  auto manager = manager_.get();
  // The order matters: the flag lives inside the manager, so the null test must come first.
  // Passing this line also makes the dereference of the id below valid.
  if (!recording_id || !manager || !manager->work_pending.load(std::memory_order_acquire)) return;
  base::ignore_failure(manager->queue_detection(workflows::DetectionJob{.session_id = *recording_id,
                                                                        .check_intents = true}),
                       "a full queue or a broken lock leaves the recording to a later request");
}

}  // namespace corvalune::lib
