/*
 * Writes the plain text from which the controller model picks its next action. It runs from
 * question, scope and counters through one block per branch to the accepted passages, the
 * recording cards and any rejection of the previous action. The run, the memory and the candidate
 * lists are joined by the same zero-based branch index, and the latter two may be shorter than the
 * branch list. The controller instruction quotes several labels printed here, so they cannot be
 * reworded alone.
 */
#include "discover/controller/host_state.h"

#include <cstdint>
#include <fmt/format.h>
#include <set>

#include "discover/controller/controller_validation.h"
#include "discover/words/planning_words.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "discover/planning/scope_phrase.h"

namespace corvalune::discover {
namespace {

// Keeps free text such as titles, reasons and summaries on one line, so that a line break inside
// it cannot look like the start of a new labelled line. SIZE_MAX means no practical length limit.
std::string host_normalised(std::string_view text) {
  return collapse_whitespace(text, SIZE_MAX);
}

std::string scope_text(const RunContext& run) {
  const std::size_t n = run.scope.recording_ids.size();
  std::string text;
  switch (run.scope.kind) {
    case RecordingScope::Kind::all:
      text = "all saved recordings";
      break;
    case RecordingScope::Kind::sessions:
      text = fmt::format("already scoped to {} recording(s)", n);
      break;
    case RecordingScope::Kind::about:
      text = fmt::format("already scoped to and reading {} recording(s) in full", n);
      break;
    case RecordingScope::Kind::selected:
      text = fmt::format("restricted to and reading {} explicitly selected recording(s) in full", n);
      break;
  }
  // Tells the model in advance what validate_clarify enforces: with this flag set, CLARIFY is
  // refused.
  if (run.scope_searchable) text += "; scope preflight = SEARCHABLE; CLARIFY is disabled";
  return text;
}

std::string host_rendered(const RunContext& run, std::span<const std::string> keys) {
  const auto entries = run.evidence_by_keys(keys);
  return render_passages(entries, {}, std::nullopt, run.utc_offset_seconds);
}

// Null for a branch without an entry, which lets the caller leave out the whole line. The pointer
// refers into the map and holds only while that entry stays in place.
template <class Map>
const typename Map::mapped_type* host_entry(const Map& map, std::uint64_t index) {
  auto found = map.find(index);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

std::string render_host_state(RunContext& run, const RunMemory& memory, std::uint64_t decision_number,
                              std::uint64_t retrievals_used, std::span<const RecordingCard> cards,
                              std::span<const std::vector<std::string>> candidate_lists,
                              const std::optional<std::string>& previous_rejection) {
  std::string out;
  out += "Question: " + run.resolved_question.value_or(run.question) + "\n";
  out += "Scope: " + scope_text(run) + "\n";
  if (auto note = scope_phrase(run)) out += *note + "\n";
  out += fmt::format("Controller decision: {} of {}\nAdaptive retrievals used: {} of {}\n\nEvidence ledger:\n",
                     decision_number, kControllerDecisions, retrievals_used, kAdaptiveRetrievals);

  // Gathers the keys of all branches, so a passage accepted for two branches is printed once, in
  // key order, after the ledger.
  std::set<std::string> accepted;
  for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
    const ResearchBranch& branch = run.branches[index];
    // Memory may know fewer branches than the run. With three branches and two in memory, B3 is
    // shown as unsearched and pending instead of being read out of range.
    const auto [availability, sufficiency] = index < memory.branches.size()
                                                 ? branch_status(memory, index)
                                                 : std::pair{EvidenceAvailability::unsearched, EvidenceSufficiency::pending};
    // Ids are one-based for the model: index 0 prints as B1, the form a RETRIEVE has to copy back.
    out += fmt::format(
        "B{} | {} | status={} | evidence_availability={} | set_sufficiency={} | answer_from={} | coverage={}\n",
        index + 1, branch.label, to_text(branch.status), to_text(availability), to_text(sufficiency),
        branch.answer_from_recording ? "recording facts" : "transcript passages",
        branch.coverage_all ? "every independently matching recording or answer" : "one answering fact");
    if (branch.requirement) out += "Need: " + *branch.requirement + "\n";
    if (const auto* anchor = host_entry(run.contracts.subject_anchors, index))
      out += "Required subject anchor for untargeted retrieval: " + host_normalised(*anchor) + "\n";
    out += "Searches already attempted: " +
           (branch.queries.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(branch.queries, " | "))) + "\n";
    // Lists keys only; the passages themselves follow once in the shared section below.
    out += "Accepted evidence: " +
           (branch.evidence_keys.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(branch.evidence_keys, ", "))) +
           "\n";
    if (branch.status_reason) out += "Judgement: " + host_normalised(*branch.status_reason) + "\n";
    // The emptiness test must come before back(), which is undefined on an empty list. Only the
    // newest relation is shown.
    if (const auto* relations = host_entry(run.contracts.claim_relations, index); relations && !relations->empty()) {
      const auto& last = relations->back();
      out += fmt::format("Latest atomic relation (diagnostic only, not accepted evidence): {} / {}. {}\n",
                         to_text(last.relation), last.relationship.text().empty() ? "unspecified" : last.relationship.text(),
                         host_normalised(last.reason));
    }
    if (auto span = memory.matching.checked_answer_spans.find(index); span != memory.matching.checked_answer_spans.end())
      out += "Host-checked answer span: " + host_normalised(span->second) + "\n";
    if (const auto* partials = host_entry(run.verified_partial_answers, index)) {
      for (const auto& partial : *partials) {
        out += fmt::format("Independently verified partial answer from {}: [ANSWER] = {}; calculation = {}\n",
                           partial.source, host_normalised(partial.value), host_normalised(partial.calculation));
      }
    }
    // Candidates are shown in full under their branch but never join the accepted set, which keeps
    // them out of the accepted passages.
    if (index < candidate_lists.size() && !candidate_lists[index].empty()) {
      out += "Unaccepted retrieval candidates (query vocabulary only; not answer evidence):\n";
      out += host_rendered(run, candidate_lists[index]);
    }
    accepted.insert(branch.evidence_keys.begin(), branch.evidence_keys.end());
    out += "\n";
  }
  if (!accepted.empty()) {
    const std::vector<std::string> keys(accepted.begin(), accepted.end());
    out += "Accepted transcript passages:\n" + host_rendered(run, keys) + "\n";
  }

  if (cards.empty()) {
    out += "Recording cards: (none)\n";
  } else {
    out += "Recording cards (orientation only; summaries cannot support ANSWER):\n";
    for (const auto& card : cards) {
      // A card with an empty retrieved list prints "retrieved=no", and the "via" part appears only
      // when found_by has entries.
      out += fmt::format("{} | {} | {} | retrieved={}{}\n", card.id, host_normalised(card.title),
                         local_date(card.started_at, run.utc_offset_seconds),
                         card.retrieved.empty() ? std::string("no") : fmt::format("{}", fmt::join(card.retrieved, ",")),
                         card.found_by.empty() ? std::string() : " via " + fmt::format("{}", fmt::join(card.found_by, ",")));
      if (card.summary) out += "  Saved summary: " + host_normalised(*card.summary) + "\n";
      if (!card.voices.empty()) out += fmt::format("  Voices heard: {}\n", fmt::join(card.voices, ", "));
      if (!card.invited.empty()) out += fmt::format("  Invited: {}\n", fmt::join(card.invited, ", "));
    }
  }
  // Comes last, after the refreshed state, and is left out when no rejection is passed in.
  if (previous_rejection) {
    out += "\nThe previous action was rejected by the host: " + host_normalised(*previous_rejection) +
           "\nChoose a valid different action.";
  }
  return out;
}

}  // namespace corvalune::discover
