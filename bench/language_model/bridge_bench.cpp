// The language model bridge's cost per Ollama request, against the scripted Ollama server on loopback:
// `language_model::generate` through the bridge with Ollama selected (pending request, executor queue,
// the inspections before and after the job, the streamed chat, the events back) beside the same streamed
// chat as a raw HTTP round trip, and beside one inspection on its own. The difference between the first
// two is the bridge's overhead; the inspection row shows what one inspection (four requests) costs when
// the executor does make one. The bridge row also counts the requests other than the chat that each
// generation made; the goals are printed beside the figures.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include "base/http.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/ollama/client.h"
#include "language_model/ollama/inspect.h"
#include "language_model/ollama/provider.h"
#include "support/scripted_ollama.h"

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
      state.SkipWithError(stream.error().c_str());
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
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto bridge = times_us_.find("BM_GenerateThroughBridge");
    const auto raw = times_us_.find("BM_RawChatRoundTrip");
    if (bridge == times_us_.end() || raw == times_us_.end() || raw->second <= 0) return;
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
  }

 private:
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
  return 0;
}
