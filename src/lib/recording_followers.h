#pragma once
// The subsystems that follow a recording's life, as the capture service bridge tells them: each adapter
// turns the bridge's notifications into its subsystem's own calls. Assembly lists them in
// `sidecar::Services::observers`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/slot.h"
#include "sidecar/recording_observer.h"

namespace corvalune::calendar {
class CalendarManager;
}
namespace corvalune::workflows {
class MeetingWorkflows;
}
namespace corvalune::telemetry {
class TelemetryManager;
}
namespace corvalune::translation {
struct Services;
}
namespace corvalune::summary {
class Summaries;
class SummaryManager;
}  // namespace corvalune::summary

namespace corvalune::lib {

struct Services;

// The browser bridge: the title a detected-meeting start asked for, the recording state it announces,
// and a refused start explained in the detected-meeting reminder. (meeting_detection.cpp)
class BrowserBridgeFollower final : public sidecar::RecordingObserver {
 public:
  explicit BrowserBridgeFollower(Services& services) : services_(services) {}
  void recording_started(sidecar::RecordingStart& start) override;
  void start_refused(const detected_meetings::StartRefusalError& refusal) override;
  void listening_ended() override;

 private:
  Services& services_;
};

// Live assistance (paced by the live transcript, off when the recording ends, its model preloaded after
// a restart) and the summaries of saved recordings with the catch-up of the ones still without one.
class SummaryFollower final : public sidecar::RecordingObserver {
 public:
  SummaryFollower(summary::Summaries& summaries, summary::SummaryManager& live)
      : summaries_(summaries), live_(live) {}
  void transcript_grew(std::uint64_t words) override;
  void recording_ending() override;
  void recording_saved(std::optional<std::int64_t> recording_id) override;
  void import_saved(std::int64_t recording_id) override;
  void service_restarted() override;

 private:
  summary::Summaries& summaries_;
  summary::SummaryManager& live_;
};

// The calendar: a started recording takes the meeting that is on now, a refused start is shown in its
// status, and the link ends once the recording is saved. Nothing before the calendar exists. `started`
// is told after the calendar took a started recording (the reminder watcher looks again).
class CalendarFollower final : public sidecar::RecordingObserver {
 public:
  CalendarFollower(base::Slot<calendar::CalendarManager>& calendar, std::function<void()> started)
      : calendar_(calendar), started_(std::move(started)) {}
  void recording_started(sidecar::RecordingStart& start) override;
  void start_refused(const detected_meetings::StartRefusalError& refusal) override;
  void recording_saved(std::optional<std::int64_t> recording_id) override;

 private:
  base::Slot<calendar::CalendarManager>& calendar_;
  std::function<void()> started_;
};

// The meeting workflows: a finished recording is queued for follow-up detection and the intent
// automations while either has a reason to look at it.
class WorkflowFollower final : public sidecar::RecordingObserver {
 public:
  explicit WorkflowFollower(base::Slot<workflows::MeetingWorkflows>& manager) : manager_(manager) {}
  void recording_saved(std::optional<std::int64_t> recording_id) override;

 private:
  base::Slot<workflows::MeetingWorkflows>& manager_;
};

// Live translation starts over with each recording.
class TranslationFollower final : public sidecar::RecordingObserver {
 public:
  explicit TranslationFollower(translation::Services& translation) : translation_(translation) {}
  void recording_started(sidecar::RecordingStart& start) override;

 private:
  translation::Services& translation_;
};

// The search model check runs after a recording starts, as it does beside each launch: a model missing
// since then is installed.
class SearchModelFollower final : public sidecar::RecordingObserver {
 public:
  explicit SearchModelFollower(Services& services) : services_(services) {}
  void recording_started(sidecar::RecordingStart& start) override;

 private:
  Services& services_;
};

// Usage telemetry: models ready, a recording's start and end, and the failures counted for the
// diagnostics batch. The calendar is not asked: every event reports no calendar connected. Nothing
// before the manager exists.
class TelemetryFollower final : public sidecar::RecordingObserver {
 public:
  explicit TelemetryFollower(base::Slot<telemetry::TelemetryManager>& telemetry) : telemetry_(telemetry) {}
  void recording_started(sidecar::RecordingStart& start) override;
  void models_ready(bool full_pipeline) override;
  void recording_finished(bool full_pipeline, bool abnormal) override;
  void failure_counted(int kind) override;

 private:
  base::Slot<telemetry::TelemetryManager>& telemetry_;
};

}  // namespace corvalune::lib
