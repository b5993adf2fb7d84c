#include "lib/recording_followers.h"

#include "calendar/manager.h"
#include "summary/live.h"
#include "summary/runs.h"

namespace corvalune::lib {

void SummaryFollower::transcript_grew(std::uint64_t words) {
  live_.transcript_grew(words);
}

void SummaryFollower::recording_ending() {
  live_.end_of_recording();
}

void SummaryFollower::recording_saved(std::optional<std::int64_t> recording_id) {
  if (!recording_id) return;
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
}

void CalendarFollower::start_refused(const std::string& refusal) {
  if (auto manager = calendar_.get()) manager->listen_rejected(refusal);
}

void CalendarFollower::recording_saved(std::optional<std::int64_t>) {
  if (auto manager = calendar_.get()) manager->recording_saved();
}

}  // namespace corvalune::lib
