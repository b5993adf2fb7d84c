#pragma once
// The capture service process: the `Sidecar` handle through which every part of the application reaches
// it, locating and starting the executable, stopping it on request, and supervising it so that an
// unexpected exit is logged and followed by at most three quick restarts.
//
// Each cell of the handle is shared on its own (an atomic or a separately locked value), so threads hold
// single cells without holding the whole handle. Lock order where several are held: command lock, then
// process lock, then child lock; the recording state lock is never held while one of them is taken.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/data_folder.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/thread.h"
#include "sidecar/services.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {

enum class PipelineChoice { full, nemotron_light };

// The running (or exited but not yet discarded) process. Discarding the record closes its standard
// input; it never kills the process. Standard output and error belong to the launch's reader threads.
class ChildRecord {
 public:
  ChildRecord(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ~ChildRecord();
  ChildRecord(ChildRecord&& other) noexcept;
  ChildRecord& operator=(ChildRecord&&) = delete;
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  // The raw wait status once the exit was observed (the process is reaped by then).
  const std::optional<int>& exit_status() const { return exit_status_; }
  // Asks without waiting whether the process has ended and caches the status when it has. True when it
  // has ended; the query's errno text on failure.
  Result<bool> poll_exit();
  // Kills the process unless its exit was already seen, and reaps it.
  void kill_and_reap();

 private:
  pid_t pid_;
  int stdin_fd_;
  std::optional<int> exit_status_;
};

// Waits of the supervision and the exit path, as named constants that tests shorten.
struct SidecarTimings {
  // Before the first, second and third quick restart.
  std::array<std::chrono::milliseconds, 3> restart_delays{std::chrono::seconds(1), std::chrono::seconds(3),
                                                          std::chrono::seconds(8)};
  // Time the process gets to finish exiting once its output ended.
  std::chrono::milliseconds exit_settle{25};
  // At application exit during a recording: how long the final transcript may take after `stop`.
  std::chrono::milliseconds exit_transcript_wait{std::chrono::seconds(5)};
  // How long a named speaker waits for the service to confirm its voice profile.
  std::chrono::milliseconds speaker_name_wait{std::chrono::seconds(5)};
  // How long a written `listen` may stay unanswered (no listening, rejection or error event) before the
  // start counts as failed: a hung service must not leave the view showing "Ready" for ever.
  std::chrono::milliseconds listen_confirm{std::chrono::seconds(10)};
};

// Quick restarts allowed in one run of crashes.
inline constexpr std::uint32_t kMaxQuickRestarts = 3;
// A process that ran longer than this starts a new run of restart counting.
inline constexpr std::chrono::seconds kFreshRunUptime{59};

inline constexpr std::string_view kKeepsStoppingText = "The capture service keeps stopping.";

class Sidecar {
 public:
  explicit Sidecar(AudioDevicePreference preference = {});
  // Stops the process and joins the threads of every launch.
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // Requested stop: no restart follows, and readers of earlier launches stop acting at once. The process
  // is killed outright and reaped; `stopped` stays set until a caller clears it to launch again.
  void stop();

  base::Guarded<std::optional<ChildRecord>> child;
  base::Gate command_lock;  // held for every command write and for a whole restart
  base::Gate process_lock;  // held by launch, stop, and listening start and stop
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint32_t> restart_attempts{0};
  base::Guarded<std::chrono::steady_clock::time_point> started_at;
  std::atomic<bool> recording_active{false};
  base::Guarded<std::optional<PipelineChoice>> pipeline_override;
  base::Guarded<AudioDevicePreference> audio_device_preference;
  std::atomic<std::uint64_t> stop_request_id{0};
  std::atomic<std::uint64_t> stop_acknowledged_id{0};
  std::atomic<std::uint64_t> stop_progress_count{0};
  std::atomic<std::uint64_t> speaker_request_id{0};
  // Counts written `listen` commands, so a confirmation watch knows whether its start is still the latest.
  std::atomic<std::uint64_t> listen_request_id{0};
  // Requests waiting for their speaker_name_result, by request id.
  base::Guarded<std::map<std::uint64_t, std::promise<Result<void>>>> pending_speaker_names;

  SidecarTimings timings;
  // Where to find the executable instead of beside the application (tests).
  std::optional<std::filesystem::path> executable_override;

  // Waits up to `duration`; false as soon as a stop or a newer launch took over from `launch_generation`.
  bool wait_unless_superseded(std::uint64_t launch_generation, std::chrono::milliseconds duration);

  // Recordings whose end the output reader has fully handled (final transcript stored, recording
  // closed, or the loss of the service handled), so the exit path can wait for the one in progress.
  std::uint64_t recordings_settled();
  void note_recording_settled();
  bool wait_recording_settled(std::uint64_t seen, std::chrono::milliseconds deadline);

  // Starts a named thread of a launch; the handle joins it when the process is stopped or destroyed.
  // Fails when the system cannot create another thread.
  Result<void> start_thread(std::string name, std::function<void()> body);
  // Joins the threads of earlier launches that have ended.
  void join_finished_threads();
  // Runs `job` on the handle's one spawn thread and waits for it. The capture service is started there
  // because it dies with the thread that started it; that thread lives until the handle is destroyed.
  // Not reentrant: launches call it under the process lock.
  void on_spawn_thread(const std::function<void()>& job);

 private:
  struct Worker {
    std::unique_ptr<base::NamedThread> thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins every thread but the calling one.
  void join_threads();

  // The settled recordings; its lock and wake-up also serve the waits for a stop or a newer launch.
  base::Guarded<std::uint64_t> settled_{0};
  base::Guarded<std::vector<Worker>> threads_;
  struct SpawnJobs {
    const std::function<void()>* job = nullptr;
    std::uint64_t posted = 0;
    std::uint64_t done = 0;
    bool stopping = false;
  };
  base::Guarded<SpawnJobs> spawn_jobs_;
  std::unique_ptr<base::NamedThread> spawn_thread_;
};

// Builds the handle; the microphone choice comes from audio-devices.json in the data folder (any
// problem with it gives the default choice).
std::shared_ptr<Sidecar> load_state(const base::DataFolder& data_folder);
// Reads an audio-devices.json text: an object whose fields may be missing or carry others.
AudioDevicePreference parse_audio_device_preference(std::string_view text);

// corvalune-sidecar beside the running executable, else in ../Resources from there.
Result<std::filesystem::path> find_executable();

// Starts the process unless it runs already or a stop holds: true when started, false when there was
// nothing to do, else the failure text. Nothing is left behind by a failure.
Result<bool> launch(Sidecar& sidecar, Services& services, const std::shared_ptr<CaptureState>& state);

// Launch under the command lock, so no command is written half-way through a restart.
Result<void> restart_engine(Sidecar& sidecar, Services& services,
                            const std::shared_ptr<CaptureState>& state);

// The user's retry: stop, reset the restart count, start again. Refused while a recording runs; a
// failure is also shown in the recording state.
Result<void> restart_audio_setup(Sidecar& sidecar, Services& services,
                                 const std::shared_ptr<CaptureState>& state);

}  // namespace corvalune::sidecar
