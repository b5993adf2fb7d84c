/*
 * Small helpers that turn run state and candidates into text for stages, and check or unpack what
 * comes back. Candidates are numbered C1, C2 and so on by position, and the JSON list and the id
 * list have to be built from the same candidates in the same order to agree. Passages are read
 * from the run's evidence index by key, and nothing here changes the run.
 */
#include "discover/run/exhaustive_common.h"

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"

namespace corvalune::discover {

std::string stage_question(const RunContext& run) {
  return run.resolved_question.value_or(run.question);
}

// An unknown branch and a branch without a requirement get the same general sentence, so the
// caller always has text to use.
std::string branch_requirement(const RunContext& run, std::uint64_t branch) {
  if (branch < run.branches.size() && run.branches[branch].requirement) return *run.branches[branch].requirement;
  return "the passage answers this branch";
}

// Gives either a whole line with its newline or nothing, so it can be joined to other text without
// leaving an empty line.
std::string hint_line(const RunContext& run, std::uint64_t branch) {
  auto act = run.branch_claim_acts.find(branch);
  if (act == run.branch_claim_acts.end()) return {};
  return "Requested action hint: " + std::string(word_of(act->second)) + "\n";
}

std::string candidate_quotes_json(std::span<const ExhaustiveCandidate> candidates) {
  nlohmann::json array = nlohmann::json::array();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    array.push_back({{"evidence", candidates[i].evidence_key},
                     {"id", fmt::format("C{}", i + 1)},
                     {"quote", candidates[i].quote}});
  }
  try {
    // Invalid UTF-8 in a quote is replaced rather than thrown on, so one bad byte doesn't cost the
    // whole list.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

std::string compact_text_array(std::span<const std::string> texts) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& text : texts) array.push_back(text);
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> candidate_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 1; i <= count; ++i) ids.push_back(fmt::format("C{}", i));
  return ids;
}

// The pointer leads into the index and may dangle after an entry is added or removed; an unknown
// key gives null.
const EvidencePassage* passage_of(const RunContext& run, std::string_view key) {
  for (const auto& entry : run.evidence.entries()) {
    if (entry.key == key) return &entry.passage;
  }
  return nullptr;
}

// Only the spoken text is joined, without speakers or times, so a quote is compared with words
// alone.
std::string passage_plain_text(const EvidencePassage& passage) {
  std::string text;
  for (std::size_t i = 0; i < passage.rows.size(); ++i) {
    if (i > 0) text += '\n';
    text += passage.rows[i].text;
  }
  return text;
}

std::string render_keys(const RunContext& run, std::span<const std::string> keys,
                        std::span<const std::string> withheld) {
  const auto entries = run.evidence_by_keys(keys);
  return render_passages(entries, withheld, std::nullopt, run.utc_offset_seconds);
}

// The quote has to be in the passage of this very key; being in another passage doesn't count, and
// an unknown key gives false.
bool literal_in_passage(const RunContext& run, std::string_view key, std::string_view quote) {
  const EvidencePassage* passage = passage_of(run, key);
  return passage && normalized_contains(quote, passage_plain_text(*passage));
}

std::string cut_reason(std::string_view text, std::size_t limit) {
  // Trimmed first, so that outer spaces don't use up the limit.
  return base::shorten_with_ellipsis(base::trim(text), limit);
}

// An empty reply is still a value; none means that the outcome was not a reply.
std::optional<std::string> reply_text(StageOutcome outcome) {
  if (outcome.kind != StageOutcome::Kind::reply) return std::nullopt;
  return std::move(outcome.text);
}

}  // namespace corvalune::discover
