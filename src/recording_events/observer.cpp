/*
 * Fans each recording notification out to a list of observers, one after the other on the calling
 * thread. The list is itself an observer, so it can stand wherever one is expected, including
 * inside another list. The loops take no lock and walk the vector directly, so an observer must
 * not subscribe another from inside a notification: growing the vector would invalidate the
 * running loop. They also dereference without a check, so no entry may be null.
 */
#include "recording_events/observer.h"

#include <utility>

namespace corvalune::recording_events {

// The aliasing constructor gives a pointer without a control block, so borrowed and shared
// observers fit in one vector and destroying the list deletes none of the borrowed ones.
RecordingObservers::RecordingObservers(std::initializer_list<RecordingObserver*> observers) {
  // Not owned: each is held with an empty owner.
  for (RecordingObserver* observer : observers) observers_.emplace_back(std::shared_ptr<void>(), observer);
}

void RecordingObservers::subscribe(std::shared_ptr<RecordingObserver> observer) {
  observers_.push_back(std::move(observer));
}

void RecordingObservers::recording_started(RecordingStart& start) {
  for (const auto& observer : observers_) observer->recording_started(start);
}

void RecordingObservers::start_refused(const detected_meetings::StartRefusalError& refusal) {
  for (const auto& observer : observers_) observer->start_refused(refusal);
}

void RecordingObservers::transcript_grew(std::uint64_t words) {
  for (const auto& observer : observers_) observer->transcript_grew(words);
}

void RecordingObservers::recording_ending() {
  for (const auto& observer : observers_) observer->recording_ending();
}

void RecordingObservers::listening_ended() {
  for (const auto& observer : observers_) observer->listening_ended();
}

void RecordingObservers::recording_saved(std::optional<std::int64_t> recording_id) {
  for (const auto& observer : observers_) observer->recording_saved(recording_id);
}

void RecordingObservers::import_saved(std::int64_t recording_id) {
  for (const auto& observer : observers_) observer->import_saved(recording_id);
}

void RecordingObservers::service_restarted() {
  for (const auto& observer : observers_) observer->service_restarted();
}

void RecordingObservers::models_ready(bool full_pipeline) {
  for (const auto& observer : observers_) observer->models_ready(full_pipeline);
}

void RecordingObservers::recording_finished(bool full_pipeline, bool abnormal) {
  for (const auto& observer : observers_) observer->recording_finished(full_pipeline, abnormal);
}

void RecordingObservers::failure_counted(int kind) {
  for (const auto& observer : observers_) observer->failure_counted(kind);
}

void RecordingObservers::capture_free() {
  for (const auto& observer : observers_) observer->capture_free();
}

}  // namespace corvalune::recording_events
