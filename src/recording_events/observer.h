#pragma once
// What happens to a recording, told by the capture service bridge to the subsystems that follow it (the
// calendar, the browser bridge, live assistance, summaries, translation, the search model check,
// telemetry, the phone link's import queue). Each of them subscribes its own follower while its
// component is created, before the capture service starts; the bridge tells them in the order they
// subscribed. Notifications come on the thread that handled the capture service's event, with none of
// the bridge's locks held: an observer returns quickly and starts its own thread for longer work.
// It sits below the capture service so that the subsystems the service itself uses can follow it too.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detected_meetings/start_refusal.h"

namespace corvalune::recording_events {

struct RecordingStart {
  std::uint64_t started_at_ms = 0;  // Unix milliseconds
  // The title the recording takes, when the start was asked for under one (a detected meeting the
  // person chose to record). An observer that names it sets it; later observers see it.
  std::optional<std::string> title = {};
  // The service runs its whole pipeline, not a fallback.
  bool full_pipeline = false;
};

// Every notification does nothing unless an observer overrides it.
class RecordingObserver {
 public:
  virtual ~RecordingObserver() = default;

  // Listening started.
  virtual void recording_started(RecordingStart& /*start*/) {}
  // The capture service refused to start listening: its text, and the kind read from the recording state.
  virtual void start_refused(const detected_meetings::StartRefusalError& /*refusal*/) {}
  // The live transcript changed: a row was finalised or the final transcript arrived; `words` is its
  // word count now.
  virtual void transcript_grew(std::uint64_t /*words*/) {}
  // The live recording is about to be closed in the store.
  virtual void recording_ending() {}
  // Listening stopped, normally or not.
  virtual void listening_ended() {}
  // The live recording was closed: `recording_id` is the recording that was open, if any.
  virtual void recording_saved(std::optional<std::int64_t> /*recording_id*/) {}
  // An imported recording was stored in full.
  virtual void import_saved(std::int64_t /*recording_id*/) {}
  // The capture service was started again after an engine restart.
  virtual void service_restarted() {}
  // The service's models became ready (`full_pipeline`: its whole pipeline, not a fallback).
  virtual void models_ready(bool /*full_pipeline*/) {}
  // The service finished a recording (`abnormal`: not stopped the normal way).
  virtual void recording_finished(bool /*full_pipeline*/, bool /*abnormal*/) {}
  // An event counted a failure of this kind for the diagnostics batch.
  virtual void failure_counted(int /*kind*/) {}
  // The service can take new work: a recording finished, or its models became ready.
  virtual void capture_free() {}
};

// The observers in the order they subscribed, told one after the other. Subscriptions are made before
// the capture service starts (its thread then sees them all) and are not withdrawn while it runs.
class RecordingObservers final : public RecordingObserver {
 public:
  RecordingObservers() = default;
  // Observers the caller keeps alive for as long as the list is told anything.
  RecordingObservers(std::initializer_list<RecordingObserver*> observers);

  // Adds `observer`, kept with the list, after those already there.
  void subscribe(std::shared_ptr<RecordingObserver> observer);

  void recording_started(RecordingStart& start) override;
  void start_refused(const detected_meetings::StartRefusalError& refusal) override;
  void transcript_grew(std::uint64_t words) override;
  void recording_ending() override;
  void listening_ended() override;
  void recording_saved(std::optional<std::int64_t> recording_id) override;
  void import_saved(std::int64_t recording_id) override;
  void service_restarted() override;
  void models_ready(bool full_pipeline) override;
  void recording_finished(bool full_pipeline, bool abnormal) override;
  void failure_counted(int kind) override;
  void capture_free() override;

 private:
  std::vector<std::shared_ptr<RecordingObserver>> observers_;
};

}  // namespace corvalune::recording_events
