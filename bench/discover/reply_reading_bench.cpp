// Reading a model reply that the token limit cut off, at 1, 16 and 64 KB: one that closes at its last cut
// point; one with a comma missing halfway, which closes at the last cut before it (every cut after it is
// refused); and one that no cut makes readable (a colon missing after its first name). Both the Discover
// stages' reader (which may shorten any object) and the planning stages' (which closes only a cut-off
// one). The bytes per second stay level across the sizes when reading is linear in the length.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "discover/words/reply_extraction.h"

namespace {

namespace d = corvalune::discover;

enum class Fault { none, comma_missing_halfway, colon_missing };

// Prose before the object, then an object whose list of short strings is cut off at `bytes`.
std::string cut_off_reply(std::size_t bytes, Fault fault) {
  std::string reply = fault == Fault::colon_missing ? "Here is the plan:\n{\"question\" \"What did we decide?\",\"items\":["
                                                    : "Here is the plan:\n{\"question\":\"What did we decide?\",\"items\":[";
  bool comma_left_out = false;
  for (std::size_t i = 0; reply.size() < bytes; ++i) {
    if (fault == Fault::comma_missing_halfway && !comma_left_out && reply.size() >= bytes / 2) {
      reply += ' ';
      comma_left_out = true;
    } else if (i > 0) {
      reply += ',';
    }
    reply += "\"item " + std::to_string(i) + "\"";
  }
  return reply;
}

void read_with(benchmark::State& state, Fault fault, d::ClosingRule rule) {
  const std::string reply = cut_off_reply(static_cast<std::size_t>(state.range(0)) * 1024, fault);
  const bool readable = fault != Fault::colon_missing;
  for (auto _ : state) {
    auto read = d::read_reply_json<nlohmann::json>(
        reply, [](std::string_view text) { return corvalune::base::json::parse(text); }, rule);
    if (read.has_value() != readable) state.SkipWithError("the reply read otherwise than expected");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}

void BM_CutOff(benchmark::State& state) {
  read_with(state, Fault::none, d::ClosingRule::any_object);
}
void BM_CutOffBrokenHalfway(benchmark::State& state) {
  read_with(state, Fault::comma_missing_halfway, d::ClosingRule::any_object);
}
void BM_CutOffBrokenHalfwayPlanning(benchmark::State& state) {
  read_with(state, Fault::comma_missing_halfway, d::ClosingRule::cut_off_only);
}
void BM_CutOffUnreadable(benchmark::State& state) {
  read_with(state, Fault::colon_missing, d::ClosingRule::any_object);
}

BENCHMARK(BM_CutOff)->ArgName("KB")->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutOffBrokenHalfway)->ArgName("KB")->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutOffBrokenHalfwayPlanning)->ArgName("KB")->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutOffUnreadable)->ArgName("KB")->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
