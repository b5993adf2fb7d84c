#include "discover/verification/span_decisions.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/run/dropped_passages.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/verification/subject_anchors.h"
#include "discover/words/words.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover {
namespace {

std::string single_passage_text(const EvidencePassage& passage) {
  const EvidencePassage* one[] = {&passage};
  return passage_plain_text(one);
}

// The distinct recordings, in first-seen order, of the key passages whose text contains the quote.
std::vector<std::int64_t> recordings_containing(const RunContext& run, std::span<const std::string> keys,
                                                std::string_view quote) {
  std::vector<std::int64_t> out;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    if (!passage_contains_quote(entry->passage, quote)) continue;
    if (std::find(out.begin(), out.end(), entry->passage.recording_id) == out.end())
      out.push_back(entry->passage.recording_id);
  }
  return out;
}

bool passage_mentions(const EvidencePassage& passage, std::string_view anchor) {
  const auto trimmed = base::trim(anchor);
  if (trimmed.empty()) return false;
  for (const auto& row : passage.rows) {
    if ((row.speaker && contains_token_sequence(*row.speaker, trimmed)) || contains_token_sequence(row.text, trimmed))
      return true;
  }
  return false;
}

std::optional<std::string> branch_anchor(const RunContext& run, std::uint64_t branch) {
  auto found = run.contracts.subject_anchors.find(branch);
  if (found == run.contracts.subject_anchors.end() || base::is_blank(found->second)) return std::nullopt;
  return found->second;
}

// Gives up the branch's current candidate and its accepted keys.
void give_up_candidate(RunContext& run, std::uint64_t branch) {
  run.contracts.verified_quotes.erase(branch);
  run.contracts.verified_conflicts.erase(branch);
  run.branches.at(branch).evidence_keys.clear();
}

}  // namespace

std::string review_passages_for_quote(RunContext& run, std::string_view quote, std::span<const std::string> keys,
                                      std::span<const std::string> extra_keys, std::span<const std::string> terms) {
  std::vector<std::string> listed(keys.begin(), keys.end());
  const auto recordings = recordings_containing(run, keys, quote);
  if (recordings.size() == 1) {
    const auto listed_already = [&](const std::string& key) {
      return std::find(listed.begin(), listed.end(), key) != listed.end();
    };
    for (const EvidenceEntry* entry : run.evidence_by_keys(extra_keys)) {
      if (entry->passage.recording_id == recordings.front() && !listed_already(entry->key))
        listed.push_back(entry->key);
    }
    for (const auto& entry : run.evidence.entries()) {
      if (entry.passage.recording_id == recordings.front() && !listed_already(entry.key))
        listed.push_back(entry.key);
    }
  }
  const auto entries = run.evidence_by_keys(listed);
  return render_passages(entries, terms, std::string(quote), run.utc_offset_seconds);
}

void fail_branch_requirement(RunContext& run, std::uint64_t branch, std::string_view label,
                             std::span<const std::string> keys, std::string_view reason) {
  run.verification.unmet_requirements.insert(branch);
  give_up_candidate(run, branch);
  auto& record = run.branches.at(branch);
  record.status = BranchStatus::missing;
  const auto trimmed = base::trim(reason);
  record.status_reason = trimmed.empty()
                             ? "The passages do not state what \"" + std::string(label) + "\" requires."
                             : base::shorten_with_ellipsis(trimmed, 240);
  for (const auto& key : keys) record_dropped_passage(run, branch, key, kOutcomeNotVerified);
}

void reject_branch_candidate(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                             std::string_view reason) {
  run.verification.unmet_requirements.erase(branch);
  give_up_candidate(run, branch);
  auto& record = run.branches.at(branch);
  record.status = BranchStatus::partial;
  record.status_reason = base::shorten_with_ellipsis(base::trim(reason), 240);
  for (const auto& key : keys) record_dropped_passage(run, branch, key, kOutcomeUnresolvedRelation);
}

bool passage_binds_branch_subject(RunContext& run, std::uint64_t branch, std::string_view key) {
  const std::string wanted(key);
  const auto entries = run.evidence_by_keys(std::span(&wanted, 1));
  if (entries.empty()) return false;
  const EvidencePassage& passage = entries.front()->passage;
  const auto& selected = run.verification.selected_recordings;
  if (run.verification.recordings_settled &&
      std::find(selected.begin(), selected.end(), passage.recording_id) != selected.end())
    return true;
  const auto anchor = branch_anchor(run, branch);
  if (!anchor) return false;
  if (passage.title && title_binds_subject(run, *passage.title, *anchor)) return true;
  if (passage_mentions(passage, *anchor)) return true;
  auto verdict = run.verification.recording_subject_bound.find({branch, passage.recording_id});
  return verdict != run.verification.recording_subject_bound.end() && verdict->second;
}

bool all_keys_bind_branch_subject(RunContext& run, std::uint64_t branch, std::span<const std::string> keys) {
  if (keys.empty()) return false;
  if (!run.verification.recordings_settled && !run.branch_is_briefing(branch)) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return passage_binds_branch_subject(run, branch, key); });
}

std::string overview_kind_label(const RunContext& run, std::uint64_t branch) {
  auto act = run.branch_claim_acts.find(branch);
  if (act != run.branch_claim_acts.end()) {
    if (act->second == ClaimAct::entity_description) return "entity description";
    if (act->second == ClaimAct::status_or_report) return "overall status";
  }
  return "discussion overview";
}

bool quote_recording_bound_for_branch(RunContext& run, std::uint64_t branch, std::string_view quote,
                                      std::span<const std::string> keys) {
  const auto recordings = recordings_containing(run, keys, quote);
  if (recordings.size() != 1) return false;
  auto verdict = run.verification.recording_subject_bound.find({branch, recordings.front()});
  return verdict != run.verification.recording_subject_bound.end() && verdict->second;
}

std::optional<std::string> exact_title_binding_for_quote(RunContext& run, std::string_view quote,
                                                         std::span<const std::string> keys,
                                                         std::string_view anchor) {
  std::optional<std::string> remembered;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    if (!passage_contains_quote(entry->passage, quote) || !entry->passage.title) continue;
    if (title_binds_subject(run, *entry->passage.title, anchor))
      remembered = std::string(base::trim(*entry->passage.title));
  }
  if (recordings_containing(run, keys, quote).size() != 1) return std::nullopt;
  return remembered;
}

SubjectBindingMode branch_subject_binding_mode(const RunContext& run, std::uint64_t branch, bool has_anchor) {
  if (!has_anchor) return SubjectBindingMode::none;
  auto found = run.contracts.subject_binding_modes.find(branch);
  return found == run.contracts.subject_binding_modes.end() ? SubjectBindingMode::identity : found->second;
}

bool scalar_kinds_conflict(std::string_view a, std::string_view b) {
  const auto x = parse_answer_kind(a), y = parse_answer_kind(b);
  if (!x || !y || *x == *y) return false;
  const auto scalar = [](AnswerKind kind) {
    return kind == AnswerKind::date || kind == AnswerKind::price || kind == AnswerKind::duration;
  };
  return scalar(*x) && scalar(*y);
}

bool tag_blocks_acceptance(bool strict, std::string_view tag) {
  std::string upper(tag);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper.find("INVALID") != std::string::npos || upper.find("UNAVAILABLE") != std::string::npos ||
      upper.starts_with("CONTRACT_SUBJECT"))
    return true;
  return strict && (upper.find("REJECT") != std::string::npos || upper.starts_with("CONTRACT_KIND"));
}

std::optional<ClaimEvidenceRelationView> prior_claim_relation(const RunContext& run, std::uint64_t branch,
                                                              std::span<const std::string> keys,
                                                              std::string_view quote) {
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  auto list = run.contracts.claim_relations.find(branch);
  if (list == run.contracts.claim_relations.end()) return std::nullopt;
  const std::string wanted = source_validation::normalize_text(quote);
  for (const auto& view : list->second) {
    if (view.is_direct_support() && view.evidence == sorted && source_validation::normalize_text(view.quote) == wanted)
      return view;
  }
  return std::nullopt;
}

bool keys_mention_anchor(const RunContext& run, std::span<const std::string> keys, std::string_view anchor) {
  const auto entries = run.evidence_by_keys(keys);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const EvidenceEntry* e) { return passage_mentions(e->passage, anchor); });
}

std::optional<std::string> first_key_mentioning_anchor(const RunContext& run, std::span<const std::string> keys,
                                                       std::span<const std::string> excluded,
                                                       std::string_view anchor) {
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    if (std::find(excluded.begin(), excluded.end(), entry->key) != excluded.end()) continue;
    if (passage_mentions(entry->passage, anchor)) return entry->key;
  }
  return std::nullopt;
}

std::vector<std::string> keys_not_in(std::span<const std::string> keys, std::span<const std::string> other) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (std::find(other.begin(), other.end(), key) == other.end()) out.push_back(key);
  }
  return out;
}

void retain_keys_in(std::vector<std::string>& keys, std::span<const std::string> allowed) {
  std::erase_if(keys, [&](const std::string& key) {
    return std::find(allowed.begin(), allowed.end(), key) == allowed.end();
  });
}

bool texts_overlap(std::string_view a, std::string_view b) {
  const auto x = source_validation::normalize_text(a), y = source_validation::normalize_text(b);
  if (x.empty() || y.empty()) return false;
  return x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

std::vector<std::pair<std::int64_t, std::string>> excerpt_anchors(const RunContext& run,
                                                                   std::span<const std::string> keys) {
  constexpr std::size_t kAnchors = 2;
  constexpr std::size_t kShortPassageRows = 3;
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    if (entry->passage.rows.size() > kShortPassageRows) continue;
    for (const auto& row : entry->passage.rows) {
      std::pair<std::int64_t, std::string> anchor{entry->passage.recording_id, row.stable_id};
      if (std::find(out.begin(), out.end(), anchor) != out.end()) continue;
      out.push_back(std::move(anchor));
      if (out.size() == kAnchors) return out;
    }
  }
  return out;
}

bool passage_contains_quote(const EvidencePassage& passage, std::string_view quote) {
  const std::string wanted = source_validation::normalize_text(quote);
  return !wanted.empty() &&
         source_validation::normalize_text(single_passage_text(passage)).find(wanted) != std::string::npos;
}

std::string_view literal_failure_message(bool overturn) {
  return overturn ? "New evidence could not positively overturn the earlier verification."
                  : "The evidence verifier failed twice to produce a literal answer span.";
}

std::string short_label(std::string_view text) {
  return base::shorten_with_ellipsis(base::trim(text), 32);
}

}  // namespace corvalune::discover
