// Starting, stopping and restarting the capture service process. The supervision that follows an
// unexpected exit runs on the launch's output reader (reader.cpp).

#include "sidecar/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread.h"
#include "model_download_source/model_download_source.h"
#include "sidecar/diagnostics.h"
#include "sidecar/model_link.h"
#include "sidecar/protocol.h"
#include "sidecar/reader.h"
#include "sidecar/recording_errors.h"
#include "sidecar/services.h"
#include "sidecar/telemetry_hooks.h"
#include "sidecar/signature.h"
#include "translation/translation.h"

namespace corvalune::sidecar {
namespace {

constexpr std::string_view kExecutableName = "corvalune-sidecar";

// What the service is given of the application's environment, and nothing else: the service needs its
// own knobs, the locale and time zone, where programs, the home, temporary and XDG folders are, and how
// to reach the desktop session's display, audio server and bus. A name not listed here never reaches it,
// so neither the application's own settings (sign-in client secrets, service addresses) nor any
// credential of the user's (cloud keys, tokens, an SSH agent) does, whatever it is called. The sanitizer
// runtimes' options pass too, for a sanitizer build of the service. The variables the launch sets itself
// follow.
constexpr std::string_view kPassedVariables[] = {"PATH",
                                                 "HOME",
                                                 "LANG",
                                                 "LANGUAGE",
                                                 "TZ",
                                                 "TMPDIR",
                                                 "XDG_RUNTIME_DIR",
                                                 "XDG_DATA_HOME",
                                                 "XDG_CONFIG_HOME",
                                                 "XDG_CACHE_HOME",
                                                 "XDG_STATE_HOME",
                                                 "XDG_DATA_DIRS",
                                                 "XDG_CONFIG_DIRS",
                                                 "DISPLAY",
                                                 "WAYLAND_DISPLAY",
                                                 "XAUTHORITY",
                                                 "PULSE_SERVER",
                                                 "PULSE_RUNTIME_PATH",
                                                 "PIPEWIRE_RUNTIME_DIR",
                                                 "PIPEWIRE_REMOTE",
                                                 "DBUS_SESSION_BUS_ADDRESS",
                                                 "ASAN_OPTIONS",
                                                 "LSAN_OPTIONS",
                                                 "UBSAN_OPTIONS",
                                                 "TSAN_OPTIONS"};
constexpr std::string_view kPassedPrefixes[] = {"CORVALUNE_CAPTURE_", "LC_"};

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // our write end
  int stdout_fd = -1;  // our read ends
  int stderr_fd = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts `path` with no arguments and the given environment; its standard streams are three pipes
// whose other ends we keep (close-on-exec, so no later child inherits them). The errno on failure.
//
// The child is made to die with us: PR_SET_PDEATHSIG delivers SIGKILL when the thread that forked it ends,
// so this runs on the handle's spawn thread, which lives as long as the handle. A parent that died between
// fork and prctl is caught by comparing the parent id afterwards. Only async-signal-safe calls happen in
// the child before exec; a failed exec reports its errno through a close-on-exec pipe.
std::expected<Spawned, int> spawn_with_pipes(const std::filesystem::path& path,
                                             const std::vector<std::string>& env) {
  int pipes[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};  // stdin, stdout, stderr, exec failure
  auto close_all = [&] {
    for (auto& pair : pipes) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  for (auto& pair : pipes) {
    if (::pipe2(pair, O_CLOEXEC) != 0) {
      const int error = errno;
      close_all();
      return std::unexpected(error);
    }
  }
  std::string program = path.string();
  std::vector<char*> argv{program.data(), nullptr};
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  envp.reserve(env_copy.size() + 1);
  for (auto& entry : env_copy) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    close_all();
    return std::unexpected(error);
  }
  if (pid == 0) {
    const int report = pipes[3][1];
    auto fail_child = [report](int error) {
      [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // dup2 clears close-on-exec on the child's copies only.
    if (::dup2(pipes[0][0], STDIN_FILENO) < 0 || ::dup2(pipes[1][1], STDOUT_FILENO) < 0 ||
        ::dup2(pipes[2][1], STDERR_FILENO) < 0) {
      fail_child(errno);
    }
    // Nothing else passes to the service: a descriptor the application holds without close-on-exec (a
    // connection the web server accepted, say) would stay open in the child for its whole life, so a
    // connection the application closes would never end for the browser at its other end.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // A fresh signal state: the calling thread has the quit signals blocked, and may have SIGPIPE blocked
    // while it writes to a pipe.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    fail_child(errno);
  }

  close_fd(pipes[3][1]);
  int exec_error = 0;
  ssize_t got = -1;
  do {
    got = ::read(pipes[3][0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return std::unexpected(exec_error != 0 ? exec_error : ECHILD);
  }
  Spawned spawned;
  spawned.pid = pid;
  spawned.stdin_fd = std::exchange(pipes[0][1], -1);
  spawned.stdout_fd = std::exchange(pipes[1][0], -1);
  spawned.stderr_fd = std::exchange(pipes[2][0], -1);
  close_all();  // the child's ends
  return spawned;
}

bool is_passed_variable(std::string_view entry) {
  const std::string_view name = base::entry_name(entry);
  if (std::ranges::find(kPassedVariables, name) != std::end(kPassedVariables)) return true;
  return std::ranges::any_of(kPassedPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::string model_endpoint(Services& services) {
  if (auto source = services.download_source.get()) {
    if (auto endpoint = source->endpoint()) return *endpoint;
  }
  return std::string(model_download_source::kHuggingFaceEndpoint);
}

// The passed variables of the application's environment (kPassedVariables) with the service's own set
// after them: the service downloads public models only and never sees a hub token or any other
// credential.
Result<std::vector<std::string>> service_environment(Sidecar& sidecar, Services& services) {
  const std::filesystem::path& data_dir = services.data_folder.path;
  if (data_dir.empty()) return fail(uncoded, std::string(base::kDataFolderNotKnownText));
  std::vector<std::string> env;
  for (const std::string& entry : services.environment.entries()) {
    if (is_passed_variable(entry)) env.push_back(entry);
  }
  env.push_back("CORVALUNE_DATA_DIR=" + data_dir.string());
  env.push_back("HF_ENDPOINT=" + model_endpoint(services));
  auto pipeline = sidecar.pipeline_override.with_locked([](std::optional<PipelineChoice>& p) { return p; });
  if (pipeline) {
    env.push_back(std::string("CORVALUNE_TRANSCRIPTION_PIPELINE=") +
                  (*pipeline == PipelineChoice::full ? "full" : "nemotron-light"));
  }
  env.push_back("CORVALUNE_DEBUG_AUDIO=0");
  return env;
}

}  // namespace

ChildRecord::~ChildRecord() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

ChildRecord::ChildRecord(ChildRecord&& other) noexcept
    : pid_(other.pid_), stdin_fd_(std::exchange(other.stdin_fd_, -1)), exit_status_(other.exit_status_) {}

Result<bool> ChildRecord::poll_exit() {
  if (exit_status_) return true;
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return fail(uncoded, base::errno_text(errno));
  if (done == 0) return false;
  exit_status_ = status;
  return true;
}

void ChildRecord::kill_and_reap() {
  if (exit_status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) exit_status_ = status;
}

Sidecar::Sidecar(AudioDevicePreference preference)
    : started_at(std::chrono::steady_clock::now()), audio_device_preference(std::move(preference)) {}

Sidecar::~Sidecar() {
  stop();
  // Last: the spawn thread's end would take a still-running service down with it.
  if (spawn_thread_) {
    base::ignore_failure(spawn_jobs_.try_with_locked([](SpawnJobs& jobs) { jobs.stopping = true; }),
                         "a poisoned lock ends the thread's wait by itself");
    spawn_jobs_.notify_all();
    spawn_thread_->join();
  }
}

void Sidecar::on_spawn_thread(const std::function<void()>& job) {
  if (!spawn_thread_) {
    spawn_thread_ = std::make_unique<base::NamedThread>("sidecar-spawn", [this](std::stop_token) {
      for (;;) {
        const std::function<void()>* next = nullptr;
        auto stopping = spawn_jobs_.wait([](SpawnJobs& jobs) { return jobs.stopping || jobs.job != nullptr; },
                                         [&](SpawnJobs& jobs) {
                                           next = std::exchange(jobs.job, nullptr);
                                           return next == nullptr;
                                         });
        if (!stopping || *stopping) return;
        (*next)();
        spawn_jobs_.with_locked([](SpawnJobs& jobs) { ++jobs.done; });
        spawn_jobs_.notify_all();
      }
    });
  }
  auto posted = spawn_jobs_.with_locked([&](SpawnJobs& jobs) {
    jobs.job = &job;
    return ++jobs.posted;
  });
  spawn_jobs_.notify_all();
  base::ignore_failure(spawn_jobs_.wait([&](SpawnJobs& jobs) { return jobs.done >= posted; }, [](SpawnJobs&) {}),
                       "a poisoned lock: the job's own result tells the caller it did not run");
}

void Sidecar::stop() {
  // Before any lock, so a reader that wakes now already sees that it no longer owns the service.
  stopped.store(true);
  recording_active.store(false);
  generation.fetch_add(1);
  // Through the lock, so a waiter between its check and its wait still gets the wake-up.
  base::ignore_failure(settled_.try_with_locked([](std::uint64_t&) {}),
                       "the empty pass only orders the wake-up; a poisoned lock wakes waiters itself");
  settled_.notify_all();
  {
    auto hold = process_lock.hold();
    if (!hold) return;
    child.with_locked([](std::optional<ChildRecord>& slot) {
      std::optional<ChildRecord> taken = std::move(slot);
      slot.reset();
      if (taken) taken->kill_and_reap();
      return taken.has_value();
    });
  }
  join_threads();
}

bool Sidecar::wait_unless_superseded(std::uint64_t launch_generation, std::chrono::milliseconds duration) {
  auto superseded = [&] { return stopped.load() || generation.load() != launch_generation; };
  base::ignore_failure(
      settled_.wait_until([&](std::uint64_t&) { return superseded(); },
                          std::chrono::steady_clock::now() + duration, [](std::uint64_t&, bool) {}),
      "a poisoned lock ends the wait early, like a timeout");
  return !superseded();
}

std::uint64_t Sidecar::recordings_settled() {
  return settled_.with_locked([](std::uint64_t& settled) { return settled; });
}

void Sidecar::note_recording_settled() {
  settled_.with_locked([](std::uint64_t& settled) { ++settled; });
  settled_.notify_all();
}

bool Sidecar::wait_recording_settled(std::uint64_t seen, std::chrono::milliseconds deadline) {
  return settled_
      .wait_until([&](std::uint64_t& settled) { return settled > seen; },
                  std::chrono::steady_clock::now() + deadline,
                  [](std::uint64_t&, bool settled) { return settled; })
      .value_or(false);
}

Result<void> Sidecar::start_thread(std::string name, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<base::NamedThread> thread;
  try {
    // The body ends with its launch (its pipe closes), not on the thread's stop token.
    thread =
        std::make_unique<base::NamedThread>(std::move(name), [body = std::move(body), done](std::stop_token) {
          body();
          done->store(true);
        });
  } catch (const std::system_error& error) {
    return fail(uncoded, std::string("failed to spawn thread: ") + error.what());
  }
  threads_.with_locked([&](std::vector<Worker>& workers) {
    workers.push_back(Worker{std::move(thread), std::move(done)});
  });
  // With the list's lock poisoned the thread is not listed: it is joined here as the failure unwinds.
  return ok();
}

void Sidecar::join_finished_threads() {
  auto finished = threads_.with_locked([](std::vector<Worker>& workers) {
    std::vector<Worker> out;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        out.push_back(std::move(*it));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  });
  for (auto& worker : finished) worker.thread->join();
}

void Sidecar::join_threads() {
  const auto self = std::this_thread::get_id();
  auto taken = threads_.try_with_locked([&](std::vector<Worker>& workers) {
    std::vector<Worker> out;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->thread->id() != self) {
        out.push_back(std::move(*it));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  });
  if (!taken) return;
  for (auto& worker : *taken) worker.thread->join();
}

AudioDevicePreference parse_audio_device_preference(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  AudioDevicePreference preference;
  if (auto found = parsed->find("microphone_device_id"); found != parsed->end() && !found->is_null()) {
    if (!found->is_string()) return {};
    preference.microphone_device_id = found->get<std::string>();
  }
  if (auto found = parsed->find("bypass_echo_cancellation"); found != parsed->end()) {
    if (!found->is_boolean()) return {};
    preference.bypass_echo_cancellation = found->get<bool>();
  }
  return preference;
}

std::shared_ptr<Sidecar> load_state(const base::DataFolder& data_folder) {
  AudioDevicePreference preference;
  if (!data_folder.path.empty()) {
    std::ifstream file(data_folder.path / "audio-devices.json", std::ios::binary);
    if (file) {
      std::ostringstream text;
      text << file.rdbuf();
      preference = parse_audio_device_preference(text.str());
    }
  }
  return std::make_shared<Sidecar>(std::move(preference));
}

Result<std::filesystem::path> find_executable() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(uncoded, "resolve current exe: " + error.message());
  const std::filesystem::path dir = self.parent_path();
  if (!dir.empty()) {
    for (const auto& candidate : {dir / kExecutableName, dir / ".." / "Resources" / kExecutableName}) {
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0) return candidate;
    }
  }
  return fail(uncoded, fmt::format("corvalune-sidecar binary not found — {}", kDeveloperHint));
}

Result<bool> launch(Sidecar& sidecar, Services& services, const std::shared_ptr<CaptureState>& state) {
  if (sidecar.stopped.load()) return false;
  auto process = TRY(sidecar.process_lock.hold());
  if (sidecar.stopped.load()) return false;
  sidecar.join_finished_threads();

  // A running service is never replaced; an exited one leaves its record for this launch to discard.
  const bool running = sidecar.child.with_locked([](std::optional<ChildRecord>& slot) {
    if (!slot) return false;
    auto ended = slot->poll_exit();
    if (ended && !*ended) return true;
    slot.reset();
    return false;
  });
  if (running) return false;

  const std::uint64_t launch_generation = sidecar.generation.load();
  const std::filesystem::path executable =
      sidecar.executable_override ? *sidecar.executable_override : TRY(find_executable());
  TRY(verify_signature(executable));
  const std::vector<std::string> env = TRY(service_environment(sidecar, services));

  clear_capture_failure(services);
  const auto started = std::chrono::steady_clock::now();
  std::expected<Spawned, int> spawned = std::unexpected(ECHILD);
  sidecar.on_spawn_thread([&] { spawned = spawn_with_pipes(executable, env); });
  if (!spawned) return fail(uncoded, report_spawn_failure(services, executable, started, spawned.error()));

  auto tail = std::make_shared<StderrTail>();
  const int stderr_fd = spawned->stderr_fd;
  if (auto started_tail =
          sidecar.start_thread("sidecar-stderr", [stderr_fd, tail] { read_stderr_tail(stderr_fd, *tail); });
      !started_tail) {
    ChildRecord(spawned->pid, spawned->stdin_fd).kill_and_reap();
    close_fd(spawned->stdout_fd);
    close_fd(spawned->stderr_fd);
    return fail(started_tail.error());
  }
  sidecar.child.with_locked([&](std::optional<ChildRecord>& slot) {
    slot.emplace(spawned->pid, spawned->stdin_fd);
  });

  // While this process runs, the language model bridge writes its llm_ commands to it.
  connect_language_model(services);
  // Every new process gets the user's microphone choice; the caller holds the locks it needs.
  if (auto sent = write_json_command(sidecar, audio_devices_command(sidecar)); !sent) {
    fmt::print(stderr, "corvalune: audio device preference not sent: {}\n", sent.error().text());
  }
  // The built-in model's status is known only once this process reports it; without asking, the page
  // would keep showing the check that start-up began before the process ran.
  request_built_in_status(services, sidecar);
  // Every launch checks the search model (and installs it when missing) beside the service.
  if (services.start_search_model_check) services.start_search_model_check();
  sidecar.started_at.with_locked([](auto& at) { at = std::chrono::steady_clock::now(); });
  sidecar.stop_acknowledged_id.store(0);

  ReaderInputs inputs;
  inputs.stdout_fd = spawned->stdout_fd;
  inputs.generation = launch_generation;
  inputs.sidecar = &sidecar;
  inputs.services = &services;
  inputs.state = state;
  inputs.tail = std::move(tail);
  inputs.log_path = diagnostics_log_path(services.data_folder);
  const int stdout_fd = inputs.stdout_fd;
  if (auto reading = sidecar.start_thread(
          "sidecar-reader", [inputs = std::move(inputs)]() mutable { read_events(std::move(inputs)); });
      !reading) {
    // Nobody would read the service: take it down again rather than leave it unsupervised.
    sidecar.child.with_locked([](std::optional<ChildRecord>& slot) {
      if (slot) slot->kill_and_reap();
      slot.reset();
    });
    ::close(stdout_fd);
    return fail(reading.error());
  }
  return true;
}

Result<void> restart_engine(Sidecar& sidecar, Services& services,
                            const std::shared_ptr<CaptureState>& state) {
  bool started = false;
  {
    auto command = TRY(sidecar.command_lock.hold());
    started = TRY(launch(sidecar, services, state));
  }
  if (started) services.observers.service_restarted();
  if (started && services.translation) translation::resume_after_restart(*services.translation);
  return ok();
}

Result<void> restart_audio_setup(Sidecar& sidecar, Services& services,
                                 const std::shared_ptr<CaptureState>& state) {
  const CaptureStateRecord snapshot = state->snapshot();
  if (snapshot.phase == Phase::listening || snapshot.finalizing) {
    return fail(uncoded, "Stop listening before restarting audio setup.");
  }
  state->show_restart_status(services, 1, 1);
  sidecar.stop();
  sidecar.restart_attempts.store(0);
  sidecar.stopped.store(false);
  auto restarted = restart_engine(sidecar, services, state);
  if (!restarted) broadcast_recording_state(*state, services, restarted.error().text());
  return restarted;
}

}  // namespace corvalune::sidecar
