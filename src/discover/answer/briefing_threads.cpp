/*
 * Groups findings into named threads in one model stage and reads the reply strictly. The findings
 * go out numbered from 1, and the ids that come back are turned into 0-based positions in the same
 * span, so the order of `findings` is the only link between prompt and result. A shared mark list
 * lets the first thread that names a finding keep it. The stored threads are touched only once a
 * reply has been parsed.
 */
#include "discover/answer/briefing_threads.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/answer/answer_facts.h"
#include "discover/answer/answer_replies.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/switches.h"
#include "discover/words/texts.h"

namespace corvalune::discover {
namespace {

// The prompt asks for five, so one extra thread is tolerated. The unnamed thread of leftovers is
// added after this cap and does not count towards it.
constexpr std::size_t kMostThreads = 6;

constexpr std::string_view kReduceInstruction =
    "You group the findings of a briefing into threads. A thread is one piece of work, decision or problem "
    "that "
    "findings follow across meetings — the same project, system, deal or issue discussed more than once. Put "
    "every finding in exactly one thread and make at most five threads, folding a finding that stands alone "
    "into "
    "the thread it is closest to. Name each thread in two to five words taken from its findings. List the "
    "threads largest first.\n\n"
    "Reply with ONLY one JSON object:\n"
    R"({"threads":[{"name":"second processor","findings":["F3","F7"]},{"name":"on-call rota","findings":["F1"]}]})";

// "F3", "f3", "F+3" (trimmed) with a number from 1 to `count`: the 0-based position.
std::optional<std::size_t> finding_position(std::string_view id, std::size_t count) {
  std::string_view text = base::trim(id);
  if (text.empty() || (text[0] != 'F' && text[0] != 'f')) return std::nullopt;
  text.remove_prefix(1);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_digit(c); }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up in `ec`. With a count of 5, "F3" gives position 2, while "F0" and "F6" are
  // refused; the lower bound also keeps `value - 1` from wrapping.
  if (ec != std::errc() || value < 1 || value > count) return std::nullopt;
  return static_cast<std::size_t>(value - 1);
}

std::string finding_origin(const RunContext& run, std::string_view key) {
  // A key without an entry yields an empty string, so the finding's line simply carries no origin.
  for (const auto& entry : run.evidence.entries()) {
    if (entry.key != key) continue;
    const auto& title = entry.passage.title;
    return fmt::format(" ({}, {})",
                       title && !base::is_blank(*title) ? *title : std::string(kUntitledRecording),
                       local_date(entry.passage.started_at, 0));
  }
  return {};
}

}  // namespace

void reduce_threads(RunContext& run, std::span<const MemberRow> findings) {
  std::string user = fmt::format("Question: {}\n\nFindings:\n", run.resolved_question.value_or(run.question));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const auto& row = findings[i];
    const std::string text = canonical_exchange_text(run, row.evidence_key, row.text)
                                 .value_or(base::debug_quoted(base::collapse_white_space(row.text)));
    user += fmt::format("- F{}{}: {}\n", i + 1, finding_origin(run, row.evidence_key), text);
  }
  const auto outcome = run_json_stage(run, "reduce-threads", kReduceInstruction, std::move(user), 420, 0.1f);
  if (outcome.kind != StageOutcome::Kind::reply) return;
  const auto reply = parse_reduce_threads_reply(outcome.text);
  if (!reply) return;

  // Shared by all threads of the reply: an id repeated within a thread or in a later one is
  // skipped.
  std::vector<bool> marked(findings.size(), false);
  std::vector<BriefingThread> threads;
  for (const auto& thread : *reply) {
    std::vector<std::size_t> positions;
    for (const auto& id : thread.findings) {
      const auto position = finding_position(id, findings.size());
      if (!position || marked[*position]) continue;
      marked[*position] = true;
      positions.push_back(*position);
    }
    if (positions.empty()) continue;
    // A seventh usable thread loses its name and its findings join the sixth, so no claimed
    // finding is dropped.
    if (threads.size() == kMostThreads) {
      auto& last = threads.back().positions;
      last.insert(last.end(), positions.begin(), positions.end());
      continue;
    }
    threads.push_back({base::collapse_white_space(thread.name), std::move(positions)});
  }
  // Tested before the leftovers are added: one named thread plus unclaimed findings still counts
  // as one and clears the result.
  if (threads.size() < 2) {
    run.answer.briefing_threads.reset();
    return;
  }
  BriefingThread rest;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (!marked[i]) rest.positions.push_back(i);
  }
  if (!rest.positions.empty()) threads.push_back(std::move(rest));
  std::string labels;
  for (auto& thread : threads) {
    // Positions arrive in reply order, and folded threads were appended, so sorting restores the
    // order of `findings`.
    std::sort(thread.positions.begin(), thread.positions.end());
    labels += fmt::format("{}{} ×{}", labels.empty() ? "" : ", ", quoted_diagnostic_text(thread.name),
                          thread.positions.size());
  }
  std::fprintf(stderr, "[corvalune] Discover: reduced %zu findings into %zu threads: %s\n", findings.size(),
               threads.size(), labels.c_str());
  run.answer.briefing_threads = std::move(threads);
}

}  // namespace corvalune::discover
