// Fuzzes the host's own check of answer lines against the rows they cite (the word alignment, the values
// read from the day a row was said, the people, the quotations). The input is the cited rows, one a line,
// then "\n--\n", then the answer lines, one a line; a line opening with "!" cites nothing. Whatever the
// words, the check only ever demotes: no line becomes supported, a cited line is never dropped, and the
// answer never ends empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answer/answer_checks.h"
#include "discover/run/run_context.h"

namespace {

using namespace corvalune;
namespace d = discover;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < 12) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

d::RunContext run_over(const std::vector<std::string_view>& rows) {
  d::RunContext run;
  run.question = "Who takes the screenshots, and by when?";
  d::EvidencePassage passage;
  passage.chunk_id = "c";
  passage.recording_id = 1;
  passage.started_at = 1765886400;  // a Tuesday
  passage.title = "Release checklist";
  static constexpr const char* kSpeakers[] = {"Me", "Dana", "Tomas"};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string speaker = kSpeakers[r % 3];
    passage.rows.push_back({passage.chunk_id + std::to_string(r), r % 3 == 0 ? "microphone" : "system",
                            speaker, static_cast<std::int64_t>(r) * 1000,
                            static_cast<std::int64_t>(r) * 1000 + 900, passage.started_at,
                            std::string(rows[r]), 0, 8});
  }
  run.evidence.restore({"E1", passage});
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find("\n--\n");
  if (cut == std::string_view::npos) return 0;
  d::RunContext run = run_over(split_lines(input.substr(0, cut)));
  std::vector<d::AnswerLine> lines;
  for (const std::string_view text : split_lines(input.substr(cut + 4))) {
    d::AnswerLine line;
    const bool uncited = text.starts_with('!');
    line.text = std::string(uncited ? text.substr(1) : text);
    if (!uncited) line.evidence_keys = {"E1"};
    line.supported = !uncited;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return 0;
  std::size_t cited = 0, supported = 0;
  for (const auto& line : lines) {
    cited += !line.evidence_keys.empty();
    supported += line.supported;
  }
  // The rewrite's own check reads the same lines the same way, and must not fail on any of them.
  for (const auto& line : lines) (void)d::passes_host_checks(run, line, lines.front());
  d::check_line_support(run, lines);
  if (lines.empty()) std::abort();
  std::size_t cited_after = 0, supported_after = 0;
  for (const auto& line : lines) {
    cited_after += !line.evidence_keys.empty();
    supported_after += line.supported;
  }
  // Lines rebuilt from accepted facts stand in only for dropped uncited lines; none exist here.
  if (cited_after < cited || supported_after > supported) std::abort();
  return 0;
}
