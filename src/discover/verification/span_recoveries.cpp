#include "discover/verification/span_recoveries.h"

#include <algorithm>
#include <set>
#include <fmt/format.h>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/verification/evidence_claim.h"
#include "discover/run/model_call.h"
#include "discover/words/planning_words.h"
#include "discover/verification/recovery_texts.h"
#include "discover/run/render_passages.h"
#include "discover/verification/review_texts.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/span_replies.h"
#include "discover/verification/speaker_checks.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "source_validation/literal_span.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

namespace rx = recovery_texts;

constexpr std::size_t kMostSpans = 24;

std::optional<std::string> frozen_text(const std::map<std::uint64_t, std::string>& map, std::uint64_t branch) {
  const auto found = map.find(branch);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// Words split at white space, joined by single blanks, lower-cased.
std::string comparison_text(std::string_view text) {
  return normalize_text(text);
}

std::vector<std::string> white_space_words(std::string_view text) {
  std::vector<std::string> words;
  const std::string collapsed = base::collapse_white_space(text);
  std::size_t start = 0;
  while (start < collapsed.size()) {
    std::size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    if (end > start) words.push_back(collapsed.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

struct OfferedSpan {
  std::string id, key, text;
};

std::vector<OfferedSpan> offered_spans(const RunContext& run, std::span<const std::string> keys,
                                       const std::set<std::string>& terms,
                                       std::span<const std::string> excluded_quotes) {
  std::set<std::string> excluded;
  for (const auto& quote : excluded_quotes) excluded.insert(comparison_text(quote));
  struct Scored {
    std::size_t score, index;
    std::string text;
  };
  std::vector<std::pair<std::string, std::vector<Scored>>> passages;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    std::vector<Scored> sentences;
    for (const auto& row : entry->passage.rows) {
      for (const auto& sentence : split_sentences(row.text)) {
        const auto trimmed = base::trim(sentence);
        if (trimmed.empty() || excluded.contains(comparison_text(trimmed))) continue;
        std::set<std::string> words;
        for (auto& word : white_space_words(base::lower_case(trimmed))) words.insert(std::move(word));
        std::size_t score = 0;
        for (const auto& term : terms) score += words.contains(term) ? 1 : 0;
        sentences.push_back({score, sentences.size(), std::string(trimmed)});
      }
    }
    std::stable_sort(sentences.begin(), sentences.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    passages.emplace_back(entry->key, std::move(sentences));
  }
  std::vector<OfferedSpan> spans;
  std::set<std::string> taken;
  for (std::size_t round = 0; spans.size() < kMostSpans; ++round) {
    bool any_left = false;
    for (const auto& [key, sentences] : passages) {
      if (round >= sentences.size() || spans.size() == kMostSpans) continue;
      any_left = true;
      const auto& text = sentences[round].text;
      if (!taken.insert(normalize_text(text)).second) continue;
      spans.push_back({fmt::format("S{}", spans.size() + 1), key, text});
    }
    if (!any_left) break;
  }
  return spans;
}

bool utterances_mention_identity(const EvidencePassage& passage, std::string_view identity) {
  const auto trimmed = base::trim(identity);
  if (trimmed.empty()) return false;
  return std::any_of(passage.rows.begin(), passage.rows.end(), [&](const EvidenceRow& row) {
    return (row.speaker && contains_token_sequence(*row.speaker, trimmed)) || contains_token_sequence(row.text, trimmed);
  });
}

bool scalar_kind(std::string_view text) {
  const auto kind = parse_answer_kind(text);
  return kind == AnswerKind::date || kind == AnswerKind::duration || kind == AnswerKind::price;
}

std::string audit_message(const std::string& question, std::string_view claim_template, std::string_view requirement,
                          std::string_view quote) {
  return "Question: " + question +
         "\nFrozen question-only claim template (derived before evidence; do not rewrite or complete it): " +
         std::string(claim_template) + "\nPlanner search requirement: " + std::string(requirement) +
         "\nProposed exact quote: " + std::string(quote);
}

}  // namespace

std::optional<RecoveredSpan> select_atomic_span(RunContext& run, std::uint64_t branch,
                                                std::span<const std::string> keys,
                                                std::span<const std::string> excluded_quotes) {
  if (branch >= run.branches.size() || run.verification.contract_met.contains(branch) ||
      run.contracts.speaker_anchors.contains(branch) || !run.branches[branch].requirement)
    return std::nullopt;
  const ResearchBranch& record = run.branches[branch];
  const std::string requirement = *record.requirement;
  const std::string claim_template = frozen_text(run.contracts.claim_templates, branch).value_or(requirement);
  const std::string kind = frozen_text(run.contracts.answer_kinds, branch).value_or("other");
  const auto identity = frozen_text(run.contracts.subject_anchors, branch);
  const std::string question = run.resolved_question.value_or(run.question);

  std::set<std::string> terms;
  for (const auto& query : record.queries) {
    for (auto& piece : white_space_words(question_content_terms(query))) terms.insert(std::move(piece));
  }
  const auto spans = offered_spans(run, keys, terms, excluded_quotes);
  if (spans.empty()) return std::nullopt;
  const auto note = recording_metadata_note(run, keys);
  if (!note) return std::nullopt;
  std::string lines;
  for (const auto& span : spans) {
    if (!lines.empty()) lines += '\n';
    lines += "[" + span.id + "] " + span.key + ": " + span.text;
  }
  const std::string user = "Question: " + question + "\nFrozen question-only claim template: " + claim_template +
                           "\nFrozen answer kind: " + kind + "\nFixed branch requirement: " + requirement +
                           "\n\nRecording orientation (identity only, never answer evidence):\n" + *note +
                           "Canonical local dialogue:\n" +
                           render_passages(run.evidence_by_keys(keys), {}, std::nullopt, run.utc_offset_seconds) +
                           "\nHost-owned candidate spans:\n" + lines;

  const OfferedSpan* selected = nullptr;
  std::string selection_reason;
  for (int attempt = 0; attempt < 2 && !selected; ++attempt) {
    const auto outcome = call_model(run, attempt == 0 ? "verify-atomic-span-selection" : "verify-atomic-span-selection-retry",
                                    rx::kAtomicSelectionPrompt,
                                    attempt == 0 ? user : user + std::string(rx::kAtomicSelectionRetryNote), 160, 0.1f,
                                    std::nullopt);
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    const auto reply = AtomicSpanSelectionReply::from_reply(outcome.text);
    if (!reply) continue;
    const auto id = base::trim(reply->span_id);
    if (reply->decision == SelectionWord::reject && id.empty()) return std::nullopt;
    if (reply->decision != SelectionWord::keep) continue;
    const auto match = std::find_if(spans.begin(), spans.end(),
                                    [&](const OfferedSpan& span) { return ascii_upper(span.id) == ascii_upper(id); });
    if (match == spans.end()) continue;
    selected = &*match;
    selection_reason = reply->reason;
  }
  if (!selected) return std::nullopt;

  const auto audit = run_json_stage(run, "verify-atomic-span-conflict", review_texts::kEntailmentPrompt,
                                    audit_message(question, claim_template, requirement, selected->text), 160, 0.1f);
  if (audit.kind != StageOutcome::Kind::reply) return std::nullopt;
  const auto verdict = read_span_reply(audit.text, selected->text);
  if (verdict.verdict() != SpanDecision::keep || !same_normalized_text(verdict.quote, selected->text) ||
      scalar_kinds_conflict(kind, verdict.quote_kind) ||
      (scalar_kind(kind) && !parse_answer_kind(verdict.quote_kind)))
    return std::nullopt;

  std::string subject;
  if (identity) {
    const auto entries = run.evidence_by_keys(std::span(&selected->key, 1));
    if (entries.empty()) return std::nullopt;
    if (utterances_mention_identity(entries.front()->passage, *identity)) {
      subject = base::trim(*identity);
    } else if (!exact_title_binding_for_quote(run, selected->text, std::span(&selected->key, 1), *identity)) {
      const std::string alone =
          render_passages(entries, {}, std::nullopt, run.utc_offset_seconds);
      const auto claim = verify_evidence_claim(run, branch, std::span(&selected->key, 1), claim_template,
                                               selected->text, alone, kind, *identity);
      if (claim.tag != ClaimOutcomeTag::accepted) return std::nullopt;
      if (claim.record) subject = claim.record->identity;
    }
  }
  const auto audit_reason = base::trim(verdict.reason);
  return RecoveredSpan{{selected->key},
                       "MATCH",
                       kind,
                       verdict.quote_kind,
                       selected->text,
                       base::shorten_with_ellipsis(audit_reason.empty() ? base::trim(selection_reason) : audit_reason, 240),
                       subject};
}

IdentityCheck verify_literal_repair_identity(RunContext& run, std::uint64_t branch, std::string_view quote,
                                             std::span<const std::string> keys) {
  using Kind = IdentityCheck::Kind;
  const auto identity = frozen_text(run.contracts.subject_anchors, branch);
  if (!identity) return {};
  if (contains_token_sequence(quote, *identity)) return {Kind::bound, *identity};
  if (exact_title_binding_for_quote(run, quote, keys, *identity)) return {};
  if (branch_subject_binding_mode(run, branch, true) == SubjectBindingMode::referent) return {};
  std::vector<std::string> literal;
  for (const auto& key : keys) {
    auto name = speaker_of_quote(run, key, quote);
    if (!name) continue;
    if (std::none_of(literal.begin(), literal.end(),
                     [&](const std::string& known) { return base::ascii_lower(known) == base::ascii_lower(*name); }))
      literal.push_back(std::move(*name));
  }
  if (literal.size() != 1) return {Kind::rejected, std::string(rx::kIdentityNotOne)};
  if (token_runs_overlap(literal.front(), *identity)) return {Kind::bound, literal.front()};
  const std::string user = "Frozen identity: " + *identity + "\nLiteral recording identity: " + literal.front();
  std::optional<SubjectIdentityAlignmentReply> reply;
  for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
    const auto outcome =
        call_model(run, attempt == 0 ? "verify-literal-repair-subject-identity" : "verify-literal-repair-subject-identity-retry",
                   rx::kIdentityPrompt, attempt == 0 ? user : user + std::string(rx::kIdentityRetryNote), 128, 0.1f,
                   std::nullopt);
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    if (auto read = SubjectIdentityAlignmentReply::from_reply(outcome.text)) reply = std::move(*read);
  }
  if (!reply) return {Kind::rejected, std::string(rx::kIdentityUnverified)};
  if (reply->decision == IdentityWord::same) return {Kind::bound, literal.front()};
  const auto reason = base::trim(reply->reason);
  return {Kind::rejected, reason.empty() ? std::string(rx::kIdentityDifferent) : base::shorten_with_ellipsis(reason, 240)};
}

std::optional<RecoveredSpan> verify_direct_scalar_recovery(
    RunContext& run, std::uint64_t branch, std::string_view requirement, std::string_view claim_template,
    std::string_view answer_kind, std::span<const std::string> keys, std::span<const std::string> extra_keys,
    std::string_view rejected_quote, std::optional<std::string_view> subject_anchor) {
  const auto rejected = base::trim(rejected_quote);
  const auto kind = kAnswerKindWords.parse(answer_kind);
  if (rejected.empty() || !kind || !is_scalar(*kind)) return std::nullopt;
  std::vector<std::string> listed(keys.begin(), keys.end());
  const auto add = [&](const std::string& key) {
    if (std::find(listed.begin(), listed.end(), key) == listed.end()) listed.push_back(key);
  };
  for (const EvidenceEntry* entry : run.evidence_by_keys(extra_keys)) add(entry->key);
  std::set<std::int64_t> recordings;
  const std::string wanted = normalize_text(rejected);
  for (const EvidenceEntry* entry : run.evidence_by_keys(listed)) {
    const EvidencePassage* one[] = {&entry->passage};
    if (!wanted.empty() && normalize_text(passage_plain_text(one)).find(wanted) != std::string::npos)
      recordings.insert(entry->passage.recording_id);
  }
  if (recordings.size() == 1) {
    for (const auto& entry : run.evidence.entries()) {
      if (entry.passage.recording_id == *recordings.begin()) add(entry.key);
    }
  }
  const std::vector<std::string> terms = {std::string(rejected)};
  const auto entries = run.evidence_by_keys(listed);
  std::vector<const EvidencePassage*> passages;
  for (const EvidenceEntry* entry : entries) passages.push_back(&entry->passage);
  const std::string plain = passage_plain_text(passages, terms);
  if (base::is_blank(plain)) return std::nullopt;
  const std::string question = run.resolved_question.value_or(run.question);
  const std::string user = "Question: " + question + "\nFrozen question-only claim template: " +
                           std::string(claim_template) + "\nFixed branch requirement: " + std::string(requirement) +
                           "\nFrozen answer kind: " + std::string(answer_kind) +
                           "\nThe previously rejected quotation has already been removed.\n\nCanonical dialogue:\n" +
                           render_passages(entries, terms, std::nullopt, run.utc_offset_seconds);
  const auto selection =
      run_json_stage(run, "verify-direct-scalar-recovery-select", rx::kScalarSelectPrompt, user, 160, 0.1f);
  if (selection.kind != StageOutcome::Kind::reply) return std::nullopt;
  const auto read = parse_direct_scalar_reply(selection.text);
  if (!read) return std::nullopt;
  const std::string quote(base::trim(*read));
  if (quote.empty() || same_normalized_text(quote, rejected) || !normalized_contains(quote, plain)) return std::nullopt;

  const auto audit = run_json_stage(run, "verify-direct-scalar-recovery-kind", review_texts::kEntailmentPrompt,
                                    audit_message(question, claim_template, requirement, quote), 160, 0.1f);
  if (audit.kind != StageOutcome::Kind::reply) return std::nullopt;
  const auto verdict = read_span_reply(audit.text, quote);
  const auto frozen = parse_answer_kind(answer_kind);
  const auto audited = parse_answer_kind(verdict.quote_kind);
  if (!frozen || !audited || *frozen != *audited || verdict.verdict() != SpanDecision::keep ||
      !same_normalized_text(verdict.quote, quote))
    return std::nullopt;

  const auto found = keys_containing_quote(listed, run.evidence.entries(), terms, quote);
  if (found.empty()) return std::nullopt;
  const std::string review = review_passages_for_quote(run, quote, found, listed, terms);
  const auto claim = verify_evidence_claim(run, branch, found, claim_template, quote, review, answer_kind, subject_anchor);
  if (claim.tag != ClaimOutcomeTag::accepted || !claim.record) return std::nullopt;
  const auto reason = base::trim(claim.record->reason);
  return RecoveredSpan{found,
                       "MATCH",
                       std::string(answer_kind),
                       std::string(answer_kind),
                       quote,
                       reason.empty() ? std::string(rx::kScalarRecoveredReason) : base::shorten_with_ellipsis(reason, 240),
                       claim.record->identity};
}

}  // namespace corvalune::discover
