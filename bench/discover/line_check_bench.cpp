// The host's check of an answer's lines against the rows they cite: an answer of 12 lines over a passage of
// 12 rows in English, German and Chinese (reports, bounds, hedges, values, a move, a fronted phrase), the
// lines checked as written and as the rewrite's check reads them. Each row's words are read once for all
// the lines and checks, so the answers per second stay level as the answer grows.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "discover/answer/answer_checks.h"
#include "discover/run/run_context.h"

namespace {

namespace d = corvalune::discover;

const std::vector<std::string> kRows = {
    "I will take the screenshots by Friday.",
    "Dana reckons that the vendor signs the contract by Monday.",
    "we raised the launch budget to 55,000 euros; the vendor contract is done.",
    "Over 20 guests come to the dinner, other than Dana.",
    "Die Beta erscheint am Donnerstag, wenn der Lieferant unterschreibt.",
    "如果供应商签字，测试版周四发布。",
    "the build is green and the installer is signed.",
    "Tomas hardly answers emails, and the printer scarcely works.",
    "At most 40 guests dine on Tuesday.",
    "we set the launch budget at 40,000 euros.",
    "The launch moved from Tuesday to Thursday.",
    "By Friday, Tomas prints the flyers.",
};

const std::vector<std::string> kLines = {
    "Me takes the screenshots by Friday.",
    "The vendor signs the contract by Monday.",
    "The launch budget is 55,000 euros.",
    "20 guests come to the dinner.",
    "Die Beta erscheint am Donnerstag.",
    "测试版周四发布。",
    "The installer is signed.",
    "Tomas answers emails.",
    "40 guests at most dine on Tuesday.",
    "The launch budget was 40,000 euros.",
    "The launch moved to Thursday.",
    "Tomas prints the flyers by Friday.",
};

d::RunContext run_over(std::size_t rows) {
  d::RunContext run;
  run.question = "Who takes the screenshots, and by when?";
  d::EvidencePassage passage;
  passage.chunk_id = "c";
  passage.recording_id = 1;
  passage.started_at = 1765886400;
  passage.title = "Release checklist";
  const std::string speakers[] = {"Me", "Dana", "Tomas"};
  for (std::size_t r = 0; r < rows; ++r) {
    const auto at = static_cast<std::int64_t>(r) * 1000;
    std::string id = "c";  // appended rather than "c" + …, which GCC 12 misreads as an overlapping copy
    id += std::to_string(r);
    passage.rows.push_back({std::move(id), r % 3 == 0 ? "microphone" : "system", speakers[r % 3],
                            at, at + 900, passage.started_at, kRows[r % kRows.size()], 0, 8});
  }
  run.evidence.restore({"E1", passage});
  return run;
}

void BM_CheckAnswerLines(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  d::RunContext run = run_over(kRows.size());
  for (auto _ : state) {
    std::vector<d::AnswerLine> answer;
    for (std::size_t l = 0; l < lines; ++l)
      answer.push_back({kLines[l % kLines.size()], {"E1"}, true, false});
    d::check_line_support(run, answer);
    for (const auto& line : answer) benchmark::DoNotOptimize(d::passes_host_checks(run, line, line));
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
}
BENCHMARK(BM_CheckAnswerLines)->Arg(1)->Arg(4)->Arg(12);

}  // namespace

BENCHMARK_MAIN();
