// The language model bridge's cost per request, for both local providers.
//
// Ollama, against the scripted Ollama server on loopback: `language_model::generate` through the bridge
// with Ollama selected (pending request, executor queue, the inspections before and after the job, the
// streamed chat, the events back) beside the same streamed chat as a raw HTTP round trip, and beside one
// inspection on its own. The difference between the first two is the bridge's overhead; the inspection
// row shows what one inspection (four requests) costs when the executor does make one. The bridge row
// also counts the requests other than the chat that each generation made.
//
// The built-in model, against the capture-service stand-in answering from a one-reply book: the same
// `generate` with the built-in model selected, its command written through the capture service link the
// application installs (the command lock, the exit check, the pipe) and the stand-in's output read by
// the application's own line step (parse, model events to the bridge first) on a reader thread, beside
// the same llm_generate line written straight to a second stand-in and its output read up to the
// result. Each request is timed on its own, so the rows give the median and the 95th percentile.
//
// The goals are printed beside the figures.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include "app_window/windows.h"
#include "base/environment.h"
#include "base/http.h"
#include "base/slot.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/ollama/client.h"
#include "language_model/ollama/inspect.h"
#include "language_model/ollama/provider.h"
#include "search/embedding/embed.h"
#include "shell/shell.h"
#include "sidecar/model_link.h"
#include "sidecar/process.h"
#include "sidecar/reader.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "storage_startup/gate.h"
#include "store/store_handle.h"
#include "support/capture_world.h"
#include "support/fake_shell.h"
#include "support/run_program.h"
#include "support/scripted_ollama.h"
#include "translation/translation.h"
#include "ui_language/ui_language.h"

namespace {

using namespace corvalune;
namespace ollama = language_model::ollama;

constexpr const char* kModel = "llama3";

// One scripted server for the whole run, with the model installed and loaded.
testing::ScriptedOllama& server() {
  static testing::ScriptedOllama* scripted = [] {
    auto* made = new testing::ScriptedOllama();
    made->add_model("llama3:latest");
    made->set_loaded({"llama3:latest"});
    return made;
  }();
  return *scripted;
}

// The Ollama options that reach the scripted server.
ollama::Options options() {
  ollama::Options made;
  made.base_url = server().base_url();
  return made;
}

language_model::ModelPrompt prompt() {
  language_model::ModelPrompt made;
  made.system = "You write meeting summaries.";
  made.user = "Summarise: we agreed to ship on Friday.";
  made.max_tokens = 256;
  made.temperature = 0.1F;
  return made;
}

void BM_GenerateThroughBridge(benchmark::State& state) {
  server();
  auto bridge = std::make_shared<language_model::LanguageModelBridge>(ollama::make_provider(options()));
  if (!bridge->set_provider(language_model::LocalProvider::ollama) || !bridge->set_ollama_model(kModel)) {
    state.SkipWithError("could not select Ollama");
    return;
  }
  const language_model::ModelClient client{bridge, language_model::kConsumerSummary, false};
  const auto request = prompt();
  std::uint64_t n = 0;
  const std::size_t requests_before = server().requests().size();
  const std::size_t chats_before = server().requests("/api/chat").size();
  for (auto _ : state) {
    const auto outcome = language_model::generate(client, fmt::format("bench-{}", n++), request);
    if (outcome.kind != language_model::ModelOutcome::Kind::completed) {
      state.SkipWithError(("generation did not complete: " + outcome.text).c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome.text.size());
  }
  bridge->stop();
  const auto others =
      (server().requests().size() - requests_before) - (server().requests("/api/chat").size() - chats_before);
  state.counters["other_requests"] =
      benchmark::Counter(static_cast<double>(others), benchmark::Counter::kAvgIterations);
}

void BM_RawChatRoundTrip(benchmark::State& state) {
  server();
  base::http::Request request;
  request.method = "POST";
  request.url = server().base_url() + "/api/chat";
  request.body =
      R"({"model":"llama3","messages":[{"role":"system","content":"You write meeting summaries."},)"
      R"({"role":"user","content":"Summarise: we agreed to ship on Friday."}],"stream":true,"think":false,)"
      R"("keep_alive":"30m","options":{"num_ctx":8192,"num_predict":256,"seed":0,"temperature":0.10000000149011612}})";
  for (auto _ : state) {
    auto stream = base::http::LineStream::open(request);
    if (!stream) {
      state.SkipWithError(stream.error().text().c_str());
      break;
    }
    std::size_t lines = 0;
    while (true) {
      const auto item = (*stream)->next(std::chrono::milliseconds(250));
      if (item.kind == base::http::LineStream::Kind::line) ++lines;
      if (item.kind == base::http::LineStream::Kind::end || item.kind == base::http::LineStream::Kind::error)
        break;
    }
    benchmark::DoNotOptimize(lines);
  }
}

void BM_InspectOnly(benchmark::State& state) {
  server();
  for (auto _ : state) {
    const auto status = ollama::inspect(kModel, options());
    if (!status.available) {
      state.SkipWithError("the scripted model is not ready");
      break;
    }
  }
}

// --- The built-in model through the capture service ---

constexpr int kBuiltInRequests = 300;
constexpr const char* kBuiltInReply = "We agreed to ship on Friday.";

// The run's own folder: the stand-ins' data folders and the one-reply book.
const std::filesystem::path& run_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalune-bridge-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::filesystem::path made = pattern;
    const nlohmann::json book{
        {"llm",
         {{"text", "Built-in model ready (the bench's reply book)."},
          {"replies", nlohmann::json::array({{{"text", kBuiltInReply}}})}}}};
    std::ofstream(made / "replies.json") << book.dump();
    return made;
  }();
  return folder;
}

// Starts the stand-in with its own data folder and the book, its standard error on `errors` (read and
// dropped, so a full pipe never stops it).
std::optional<testing::PipedProcess> start_standin(const std::string& name, std::jthread& errors) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto data = run_folder() / name;
  std::filesystem::create_directories(data);
  auto started = testing::spawn_piped({CORVALUNE_SIDECAR_BINARY},
                                      {"CORVALUNE_DATA_DIR=" + data.string(), "CORVALUNE_CAPTURE_SPEED=1000",
                                       "CORVALUNE_CAPTURE_REPLIES=" + (run_folder() / "replies.json").string()},
                                      /*with_input=*/true);
  if (!started) return std::nullopt;
  errors = std::jthread([fd = started->err] {
    char chunk[4096];
    while (true) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
    }
    ::close(fd);
  });
  return started;
}

// Lines from a pipe, without their line feeds.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    while (true) {
      if (const auto end = buffer_.find('\n', start_); end != std::string::npos) {
        line.assign(buffer_, start_, end - start_);
        start_ = end + 1;
        return true;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

bool write_line(int fd, std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The llm_generate line the bridge writes for `prompt()` from a background summary client.
nlohmann::json generate_line(const std::string& id) {
  const auto request = prompt();
  return {{"command", "llm_generate"},
          {"id", id},
          {"consumer", language_model::kConsumerSummary},
          {"system", request.system},
          {"user", request.user},
          {"max_tokens", request.max_tokens},
          {"temperature", static_cast<double>(request.temperature)},
          {"stream", request.stream},
          {"priority", "background"},
          {"output_schema", nullptr}};
}

// Median and 95th percentile of the request times, as the row's counters.
void count_latencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::ranges::sort(micros);
  const auto at = [&](double share) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(share * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p95_us"] = at(0.95);
}

void BM_BuiltInThroughBridge(benchmark::State& state) {
  base::Environment environment;
  environment.set("CORVALUNE_DATA_DIR", (run_folder() / "app").string());
  std::filesystem::create_directories(run_folder() / "app");
  testing::FakeShell fake_shell;
  testing::CaptureWorld world(environment);
  shell::WindowOptions main_window;
  main_window.label = "main";
  (void)fake_shell.create_window(main_window);
  world.shell_ref.set(&fake_shell);
  (void)world.ui_language.set(
      std::make_shared<ui_language::UiLanguageState>(ui_language::UiLanguagePreference::system));
  auto capture = std::make_shared<sidecar::Sidecar>();
  auto capture_state = std::make_shared<sidecar::CaptureState>();
  auto bridge = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
  (void)world.sidecar.set(capture);
  (void)world.state.set(capture_state);
  (void)world.language_model.set(bridge);

  std::jthread errors;
  const auto child = start_standin("through-bridge", errors);
  if (!child) {
    state.SkipWithError("the capture stand-in did not start");
    return;
  }
  capture->child.with_locked([&](std::optional<sidecar::ChildRecord>& record) { record.emplace(child->pid, child->in); });
  // The launch's reader: every output line through the application's line step.
  std::jthread reader([&, fd = child->out] {
    const sidecar::ReaderInputs inputs{.stdout_fd = fd,
                                       .generation = capture->generation.load(),
                                       .sidecar = capture.get(),
                                       .services = &world.capture,
                                       .state = capture_state,
                                       .tail = nullptr,
                                       .log_path = std::nullopt};
    LineReader lines(fd);
    std::string line;
    while (lines.next(line) && sidecar::handle_output_line(inputs, line)) {
    }
    ::close(fd);
  });
  sidecar::connect_language_model(world.capture);
  sidecar::request_built_in_status(world.capture, *capture);

  const language_model::ModelClient client{bridge, language_model::kConsumerSummary, false};
  const auto request = prompt();
  // The first generation waits for the model to load; only the warm ones are timed.
  auto outcome = language_model::generate(client, "builtin-warm", request);
  const auto answered = [&] {
    return outcome.kind == language_model::ModelOutcome::Kind::completed && outcome.text == kBuiltInReply;
  };
  bool ready = answered();
  std::vector<double> micros;
  micros.reserve(kBuiltInRequests);
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError(("the generation did not answer with the book's reply: " + outcome.text).c_str());
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    outcome = language_model::generate(client, fmt::format("builtin-{}", n++), request);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    ready = answered();
    benchmark::DoNotOptimize(outcome.text.size());
  }
  bridge->stop();
  sidecar::disconnect_language_model(world.capture);
  capture->stop();  // kills and reaps the stand-in, which ends the reader's stream
  reader.join();
  errors.join();
  fake_shell.drain();
  count_latencies(state, micros);
}

void BM_BuiltInBareLine(benchmark::State& state) {
  std::jthread errors;
  const auto child = start_standin("bare", errors);
  if (!child) {
    state.SkipWithError("the capture stand-in did not start");
    return;
  }
  LineReader lines(child->out);
  std::string line;
  // Writes the request and reads up to its result; false when an error or the end of the output came first.
  const auto round_trip = [&](const std::string& id) {
    if (!write_line(child->in, generate_line(id).dump())) return false;
    while (lines.next(line)) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object() || event.value("id", std::string()) != id) continue;
      const auto name = event.value("event", std::string());
      if (name == "llm_result") return event.value("text", std::string()) == kBuiltInReply;
      if (name == "llm_error") return false;
    }
    return false;
  };
  bool ready = round_trip("bare-warm");
  std::vector<double> micros;
  micros.reserve(kBuiltInRequests);
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("the bare generation did not complete");
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    ready = round_trip(fmt::format("bare-{}", n++));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  ::close(child->in);  // the stand-in ends at the end of its input
  while (lines.next(line)) {
  }
  ::close(child->out);
  testing::reap_child(child->pid, true);
  errors.join();
  count_latencies(state, micros);
}

// A round trip is about a millisecond, so one busy moment of the machine moves a single run's mean
// by more than the goal: the generation and the raw chat are repeated and compared by their medians.
// The CPU column is the whole process's: the bridge's executor, its HTTP client and the scripted server
// each run on threads of their own, which the calling thread's CPU time alone would leave out.
BENCHMARK(BM_GenerateThroughBridge)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawChatRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_InspectOnly)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
// Three runs of a few hundred requests each, every request timed on its own.
BENCHMARK(BM_BuiltInThroughBridge)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kBuiltInRequests)
    ->Repetitions(3);
BENCHMARK(BM_BuiltInBareLine)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kBuiltInRequests)
    ->Repetitions(3);

constexpr double kAddedGoalMs = 2.0;
constexpr double kOtherRequestsGoal = 1.0;

// Prints what the bridge adds to the raw chat, and the other requests per generation, beside the goals
// (medians where a benchmark repeats).
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      times_us_[name] = run.GetAdjustedRealTime();
      cpu_us_[name] = run.GetAdjustedCPUTime();
      if (const auto found = run.counters.find("other_requests"); found != run.counters.end()) {
        other_requests_ = found->second.value;
      }
      const auto p50 = run.counters.find("p50_us");
      const auto p95 = run.counters.find("p95_us");
      if (run.run_type == Run::RT_Iteration && p50 != run.counters.end() && p95 != run.counters.end()) {
        built_in_runs_[name].push_back({p50->second.value, p95->second.value});
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto bridge = times_us_.find("BM_GenerateThroughBridge");
    const auto raw = times_us_.find("BM_RawChatRoundTrip");
    if (bridge == times_us_.end() || raw == times_us_.end() || raw->second <= 0) {
      report_built_in();
      return;
    }
    fmt::print(
        "generation through the bridge: {:.2f} ms added to the raw chat (goal <= {:.0f} ms), {:.2f}x it\n",
        (bridge->second - raw->second) / 1000, kAddedGoalMs, bridge->second / raw->second);
    // On a shared machine the wall time also counts waits for a core; the CPU time of all threads does not.
    const double bridge_cpu = cpu_us_["BM_GenerateThroughBridge"];
    const double raw_cpu = cpu_us_["BM_RawChatRoundTrip"];
    if (raw_cpu > 0) {
      const double added_cpu_ms = (bridge_cpu - raw_cpu) / 1000;
      fmt::print("generation through the bridge: {:.2f} ms of CPU time of all threads added to the raw chat's "
                 "(goal <= {:.0f} ms) {}, {:.2f}x it\n",
                 added_cpu_ms, kAddedGoalMs, added_cpu_ms <= kAddedGoalMs ? "ok" : "MISSED", bridge_cpu / raw_cpu);
    }
    fmt::print("generation through the bridge: {:.2f} other requests per generation (goal <= {:.0f})\n",
               other_requests_, kOtherRequestsGoal);
    report_built_in();
  }

 private:
  struct Latency {
    double p50_us;
    double p95_us;
  };

  // Run by run, the built-in model's request through the bridge beside the bare line to the stand-in.
  void report_built_in() {
    const auto& through = built_in_runs_["BM_BuiltInThroughBridge"];
    const auto& bare = built_in_runs_["BM_BuiltInBareLine"];
    for (std::size_t i = 0; i < std::min(through.size(), bare.size()); ++i) {
      const double added_ms = (through[i].p50_us - bare[i].p50_us) / 1000;
      fmt::print("built-in generation through the bridge, run {}: median {:.3f} ms against the bare line's "
                 "{:.3f} ms, {:+.3f} ms (goal <= {:.0f} ms) {}; p95 {:.3f} ms against {:.3f} ms, {:+.3f} ms\n",
                 i + 1, through[i].p50_us / 1000, bare[i].p50_us / 1000, added_ms, kAddedGoalMs,
                 added_ms <= kAddedGoalMs ? "ok" : "MISSED", through[i].p95_us / 1000, bare[i].p95_us / 1000,
                 (through[i].p95_us - bare[i].p95_us) / 1000);
    }
  }

  std::map<std::string, std::vector<Latency>> built_in_runs_;
  std::map<std::string, double> times_us_;
  std::map<std::string, double> cpu_us_;
  double other_requests_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(run_folder(), ignored);
  return 0;
}
