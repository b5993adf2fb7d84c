/*
 * Keeps the results of claim verification in two places. record_claim_relation files each judged
 * quotation under its branch in the run's contracts, tied to the evidence keys that hold it.
 * learn_verified_claim turns a described claim into a memory proposal and hands it to the ledger,
 * provided the run has a store and a source revision. The first looks for the quotation in a
 * passage's plain text and falls back to all the given keys; the second needs a match inside a
 * single row and otherwise learns nothing.
 */
#include "discover/verification/claim_learning.h"

#include <algorithm>
#include <iostream>

#include "base/sha256.h"
#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/retrieval/phrase_rows.h"
#include "discover/run/run_context.h"
#include "discover/verification/verification_texts.h"
#include "memory/ledger.h"
#include "source_validation/literal_span.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

namespace vt = verification_texts;

std::string label_of(std::string_view text) {
  return base::ascii_lower(base::trim(text));
}

// A rejection alone is not a refutation: the record must also give an opposite relationship, a
// possible counterfactual and a quote claim that is not blank. Without a record a rejected claim
// is neutral.
ClaimRelation relation_of(ClaimOutcomeTag outcome, const std::optional<AnswerSpanReply>& record) {
  switch (outcome) {
    case ClaimOutcomeTag::accepted:
      return ClaimRelation::support;
    case ClaimOutcomeTag::rejected:
      if (record && record->relationship == Relationship::opposite && record->counterfactual == Counterfactual::possible &&
          !base::is_blank(record->quote_claim))
        return ClaimRelation::refute;
      return ClaimRelation::neutral;
    case ClaimOutcomeTag::unresolved:
      break;
  }
  return ClaimRelation::unresolved;
}

// A field of `text` over the sources: one whole-text span per source when the text is not blank.
memory::Field field_over(std::string_view text, const std::vector<memory::Source>& sources) {
  std::vector<std::string> turns;
  turns.reserve(sources.size());
  for (const auto& source : sources) turns.push_back(source.text);
  TurnPacket packet = numbered_turn_packet(turns, text);
  memory::Field field{std::move(packet.text), {}};
  for (auto& [turn, position] : packet.turns) field.spans.push_back({position, std::move(turn)});
  return field;
}

memory::Source source_of(const EvidencePassage& passage, const EvidenceRow& row) {
  return memory::Source{passage.recording_id, row.stable_id, passage.started_at, row.speaker,  row.source,
                        row.start_ms,         row.end_ms,    row.word_start,     row.word_end, row.text};
}

}  // namespace

std::vector<std::string> claim_keys_containing_quote(const RunContext& run, std::span<const std::string> keys,
                                                     std::string_view quotation) {
  // A quotation that normalizes to nothing is found in every passage.
  const std::string wanted = source_validation::normalize_text(quotation);
  std::vector<std::string> out;
  for (const auto& key : keys) {
    // One key at a time, so a hit can be traced to its key. A key with two matching passages is
    // added twice; record_claim_relation removes the repeats.
    for (const EvidenceEntry* entry : run.evidence_by_keys(std::span(&key, 1))) {
      const EvidencePassage* one[] = {&entry->passage};
      if (source_validation::normalize_text(passage_plain_text(one)).find(wanted) != std::string::npos)
        out.push_back(key);
    }
  }
  return out;
}

void record_claim_relation(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                           std::string_view quotation, ClaimOutcomeTag outcome,
                           const std::optional<AnswerSpanReply>& record) {
  std::vector<std::string> evidence = claim_keys_containing_quote(run, keys, quotation);
  // A quotation found in none of the passages is still recorded, against all the keys it was
  // judged with.
  if (evidence.empty()) evidence.assign(keys.begin(), keys.end());
  // Evidence lists are compared with == below, so order and repeats must not count: keys b, a, b
  // become a, b.
  std::sort(evidence.begin(), evidence.end());
  evidence.erase(std::unique(evidence.begin(), evidence.end()), evidence.end());

  ClaimEvidenceRelationView view;
  view.evidence = std::move(evidence);
  view.relation = relation_of(outcome, record);
  view.quote = std::string(base::trim(quotation));
  if (record) {
    view.evidence_claim = std::string(base::trim(record->quote_claim));
    view.relationship = label_of(record->relationship);
    view.counterfactual = label_of(record->counterfactual);
    view.subject_alignment = label_of(record->subject_alignment);
    view.predicate_alignment = label_of(record->predicate_alignment);
    view.value_role = label_of(record->value_role);
    view.reason = std::string(base::trim(record->reason));
  } else {
    view.reason = std::string(vt::kNoCompleteDecision);
  }

  auto& list = run.contracts.claim_relations[branch];
  const std::string quote = source_validation::normalize_text(view.quote);
  // The same quotation on the same evidence overwrites its earlier verdict in place, so the list
  // does not grow.
  for (auto& existing : list) {
    if (existing.evidence == view.evidence && source_validation::normalize_text(existing.quote) == quote) {
      existing = std::move(view);
      return;
    }
  }
  // After the push a full list is over the limit, and the oldest neutral or unresolved entry goes,
  // which can be the new one itself. Support and refute entries are not dropped, so a list made
  // only of those keeps growing.
  const bool full = list.size() >= kRelationListLimit;
  list.push_back(std::move(view));
  if (!full) return;
  auto oldest = std::find_if(list.begin(), list.end(), [](const ClaimEvidenceRelationView& v) {
    return v.relation == ClaimRelation::neutral || v.relation == ClaimRelation::unresolved;
  });
  if (oldest != list.end()) list.erase(oldest);
}

std::string evidence_claim_protocol() {
  base::Sha256 digest;
  // Hashing the prompt into the name makes a change of its wording show in the provenance of
  // claims learned afterwards.
  digest.update(vt::kEvidenceClaimPrompt);
  return std::string(vt::kEvidenceClaimProtocol) + ":" + base::to_hex(digest.finish());
}

std::optional<memory::Proposal> verified_claim_proposal(const RunContext& run, const EvidenceClaimReply& description,
                                                        std::string_view quotation, std::span<const std::string> keys) {
  if (base::is_blank(description.predicate) || base::is_blank(quotation) || quotation.size() > kLearnedQuoteLimit)
    return std::nullopt;
  const auto entries = run.evidence_by_keys(keys);
  std::vector<std::int64_t> recordings;
  for (const EvidenceEntry* entry : entries) {
    const auto& rows = entry->passage.rows;
    const bool holds = std::any_of(rows.begin(), rows.end(), [&](const EvidenceRow& row) {
      return source_validation::quote_matches_source(quotation, row.text);
    });
    if (holds && std::find(recordings.begin(), recordings.end(), entry->passage.recording_id) == recordings.end())
      recordings.push_back(entry->passage.recording_id);
  }
  // The claim must belong to one recording. A quotation held by two passages of recording 4
  // passes; one held by recordings 4 and 9, or by none, gives no proposal.
  if (recordings.size() != 1) return std::nullopt;

  // Every row of that recording's passages, once per (stable id, word span), the quoting row first.
  std::vector<memory::Source> sources;
  for (const EvidenceEntry* entry : entries) {
    if (entry->passage.recording_id != recordings.front()) continue;
    for (const auto& row : entry->passage.rows) {
      // A row that several passages share is taken once, while parts of one row with different
      // word spans count as separate sources.
      const bool seen = std::any_of(sources.begin(), sources.end(), [&](const memory::Source& s) {
        return s.stable_id == row.stable_id && s.word_start == row.word_start && s.word_end == row.word_end;
      });
      if (!seen) sources.push_back(source_of(entry->passage, row));
    }
  }
  auto quoting = std::find_if(sources.begin(), sources.end(), [&](const memory::Source& s) {
    return source_validation::quote_matches_source(quotation, s.text);
  });
  if (quoting == sources.end()) return std::nullopt;
  // Must come before the cut: the quoting row at index 0 survives the resize, and the value's span
  // below refers to it as 0. Rows A, B, C with the quote in C become C, B, A.
  std::iter_swap(sources.begin(), quoting);
  if (sources.size() > kLearnedSourceLimit) sources.resize(kLearnedSourceLimit);

  memory::Proposal proposal;
  proposal.subject = field_over(description.subject, sources);
  proposal.property = field_over(description.predicate, sources);
  proposal.value = memory::Field{std::string(quotation), {{0, std::string(quotation)}}};
  // The modality only decides whether there is a status; the text used is the whole quoting row,
  // when it fits the limit.
  const bool status_stated = !base::is_blank(description.modality) && sources.front().text.size() <= kLearnedQuoteLimit;
  proposal.status = status_stated ? field_over(sources.front().text, sources) : memory::Field{};
  proposal.timeframe = field_over(description.timeframe, sources);
  proposal.candidate = std::string(quotation);
  proposal.assertion_basis = "unresolved";
  // Moved last, because the fields above are built from `sources`.
  proposal.sources = std::move(sources);
  proposal.provenance = {evidence_claim_protocol(), run.model_descriptor.first + ":" + run.model_descriptor.second,
                         std::nullopt};
  return proposal;
}

void learn_verified_claim(RunContext& run, const EvidenceClaimReply& description, std::string_view quotation,
                          std::span<const std::string> keys) {
  if (!run.memory_source_revision || !run.store) return;
  const auto proposal = verified_claim_proposal(run, description, quotation, keys);
  if (!proposal) return;
  // A failed write is only reported on standard error; the caller gets no sign of it.
  if (!memory::learn_claim(*run.store, *run.memory_source_revision, *proposal))
    std::cerr << vt::kMemoryNotRetained << '\n';
}

}  // namespace corvalune::discover
