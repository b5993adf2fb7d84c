/*
 * Takes the candidate passages of one branch through two model stages and a subject check, then
 * writes the surviving spans into the run as the branch's status, evidence keys, quotes and member
 * rows. settle_overview_rows builds one OverviewReview, feeds it the keys in order and closes it
 * once. During the reviews a key gathers rows, a rejection or an unaudited mark, and close reads
 * these together. Confirmed rows and rejections go to run.exhaustive.quote_cache, so settling the
 * same key again needs no model call. A single unaudited key makes the whole branch partial.
 */
#include "discover/exhaustive/exhaustive_overview.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "discover/run/branch_record.h"
#include "discover/verification/evidence_claim.h"
#include "discover/run/exhaustive_common.h"
#include "discover/exhaustive/exhaustive_extraction.h"
#include "discover/exhaustive/exhaustive_texts.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/run/scoped_turns.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/span_replies.h"
#include "discover/run/stage_helpers.h"
#include "discover/verification/subject_anchors.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

namespace texts = exhaustive_texts;

constexpr std::string_view kBoundLine =
    "Subject binding: this candidate's recording was positively bound before passage review. The binding is "
    "orientation only.";
// Shown to both readers when the passage is not bound. Such a span later needs an accepted claim
// against the subject anchor whenever the branch has one.
constexpr std::string_view kUnresolvedLine =
    "Subject binding: unresolved recall candidate. KEEP only when the canonical dialogue itself connects the "
    "proposed point to the named subject.";

std::optional<std::string> map_text(const std::map<std::uint64_t, std::string>& map, std::uint64_t branch) {
  auto found = map.find(branch);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

struct Row {
  std::string key, quote, reason;
};

// State of one settlement. The reviews must come before close, which moves rows out of rows_ and
// so can run only once. The run is held by reference and must outlive this object.
class OverviewReview {
 public:
  OverviewReview(RunContext& run, std::uint64_t branch) : run_(run), branch_(branch) {
    label_ = run.branches.at(branch).label;
    kind_ = overview_kind_label(run, branch);
    template_ = map_text(run.contracts.claim_templates, branch).value_or(answer_slot_description(label_));
    anchor_ = map_text(run.contracts.subject_anchors, branch);
    answer_kind_ = map_text(run.contracts.answer_kinds, branch);
  }

  Result<void> review(const std::string& key) {
    auto cached = run_.exhaustive.quote_cache.find({branch_, key});
    // The cache has three states: no entry means the key still needs a review, an entry holding
    // nullopt is an earlier rejection, and an entry with a list replays its accepted rows, which
    // may be several for one key.
    if (cached != run_.exhaustive.quote_cache.end()) {
      if (!cached->second) {
        rejected_.insert(key);
      } else {
        for (const auto& [quote, reason] : *cached->second) rows_.push_back({key, quote, reason});
      }
      return {};
    }
    const bool bound = passage_binds_branch_subject(run_, branch_, key);
    const std::string binding_line(bound ? kBoundLine : kUnresolvedLine);
    const std::vector<std::string> own{key};
    const std::string note = TRY(recording_metadata_note(run_, own));
    const auto entries = run_.evidence_by_keys(own);
    std::vector<const EvidencePassage*> passages;
    for (const auto* entry : entries) passages.push_back(&entry->passage);
    const std::string plain = passages.empty() ? std::string() : passage_plain_text(*passages.front());
    const std::string rendered = render_keys(run_, own);
    const auto roster = overview_span_roster(passages);
    // With no roster there is nothing to choose from, so no model stage runs and the key counts as
    // unaudited, not rejected.
    if (roster.empty()) return unaudited(key);

    std::string roster_text;
    for (const auto& entry : roster) {
      if (!roster_text.empty()) roster_text += "\n";
      roster_text += "- " + entry.id + ": " + base::debug_quoted(entry.text);
    }
    const std::string head = "Question: " + stage_question(run_) + "\nOverview branch: " + label_ +
                             "\nBriefing kind (fixed before evidence): " + kind_ + "\n" + binding_line;
    const std::string selection = head + "\n\nRecording orientation (not quote evidence):\n" + note +
                                  "Candidate passage:\n" + rendered +
                                  "\nCanonical span roster (choose one ID on KEEP):\n" + roster_text;

    // Selection: one roster span, or a literal quote of at most 32 words.
    std::optional<std::string> span, span_id;
    std::string selection_reason;
    // At most two attempts. A missing reply, an unreadable one or a contradictory decision uses
    // one up, and the second repeats the prompt with a retry note.
    for (int attempt = 0; attempt < 2 && !span; ++attempt) {
      const bool retry = attempt == 1;
      auto text = reply_text(run_json_stage(
          run_, retry ? "qualify-overview-row-retry" : "qualify-overview-row", texts::kOverviewSelection,
          retry ? selection + std::string(texts::kOverviewSelectionRetryNote) : selection, 160, 0.1f));
      if (!text) continue;
      auto reply = AnswerSpanReply::from_reply(*text);
      if (!reply) continue;
      const SpanDecision decision = parse_span_decision(reply->decision);
      const auto id = base::trim(reply->span_id);
      const auto quote = base::trim(reply->quote);
      if (decision == SpanDecision::reject) {
        // A rejection that still names a span or quotes text contradicts itself and is asked
        // again; only a bare one is final.
        if (!id.empty() || !quote.empty()) continue;
        return reject(key);
      }
      if (decision != SpanDecision::keep && decision != SpanDecision::replace) continue;
      for (const auto& entry : roster) {
        if (base::equals_ignoring_ascii_case(id, entry.id)) {
          span = entry.text;
          span_id = entry.id;
        }
      }
      // Fallback when the ID matches no roster entry. The quote may have 32 words but not 33, and
      // it must occur in the passage after normalising. span_id stays empty, which changes what
      // the confirmation must return.
      if (!span && store::split_white_space(quote).size() <= 32 && normalized_contains(quote, plain))
        span = std::string(quote);
      if (span) selection_reason = reply->reason;
    }
    if (!span) return unaudited(key);

    // Confirmation of the one span by an independent reader.
    const std::string confirmation = head + "\nSupplied host span: " + span_id.value_or("legacy-quote") + " = " +
                                     base::debug_quoted(*span) + "\n\nRecording orientation (not quote evidence):\n" + note +
                                     "Canonical dialogue:\n" + rendered;
    // Stays empty when neither attempt gives a usable verdict. That is not a rejection, so the
    // code below takes the unconfirmed path.
    std::optional<RowVerdict> verdict;
    std::string confirmation_reason;
    for (int attempt = 0; attempt < 2 && !verdict; ++attempt) {
      const bool retry = attempt == 1;
      auto text = reply_text(run_json_stage(
          run_, retry ? "confirm-overview-row-retry" : "confirm-overview-row", texts::kOverviewConfirmation,
          retry ? confirmation + std::string(texts::kOverviewConfirmationRetryNote) : confirmation, 160, 0.1f));
      if (!text) continue;
      auto reply = ExhaustiveMemberReply::from_reply(*text);
      if (!reply) continue;
      const auto judged =
          overview_row_verdict(*reply, *span, span_id ? std::optional<std::string_view>(*span_id) : std::nullopt);
      if (judged == RowVerdict::invalid) continue;
      verdict = judged;
      confirmation_reason = reply->reason;
    }
    if (verdict == RowVerdict::rejected) return reject(key);
    const bool confirmed = verdict == RowVerdict::confirmed;
    // The key is marked unaudited, which already makes the branch partial. A briefing branch still
    // goes on with the selected span, but bind_and_keep then demands an accepted claim and does
    // not cache the row. Any other branch drops the span here.
    if (!confirmed) {
      TRY(unaudited(key));
      if (!run_.branch_is_briefing(branch_)) return {};
    }
    std::string reason = cut_reason(confirmation_reason, 200);
    if (reason.empty()) reason = cut_reason(selection_reason, 200);
    return bind_and_keep(key, bound, confirmed, *span, reason, rendered);
  }

  Result<void> close(std::span<const std::string> keys) {
    // The same span (by word key) from two passages of one recording: the tighter passage's.
    std::vector<Row> merged;
    std::map<std::pair<std::int64_t, std::string>, std::size_t> seen;
    for (auto& row : rows_) {
      const EvidencePassage* passage = passage_of(run_, row.key);
      if (!passage) continue;
      auto [at, inserted] = seen.emplace(std::pair{passage->recording_id, token_key(base::trim(row.quote))}, merged.size());
      if (inserted) {
        merged.push_back(std::move(row));
        continue;
      }
      Row& earlier = merged[at->second];
      // If the same span comes from passages of 40 and 25 words, the 25-word row takes over the
      // slot in merged and the other key is marked rejected. On equal counts the earlier row
      // stays.
      if (words_of(row.key) < words_of(earlier.key)) {
        rejected_.insert(earlier.key);
        earlier = std::move(row);
      } else {
        rejected_.insert(row.key);
      }
    }
    std::vector<std::string> kept;
    for (const auto& row : merged) {
      if (std::find(kept.begin(), kept.end(), row.key) == kept.end()) kept.push_back(row.key);
    }
    for (const auto& key : keys) {
      // The order of these tests matters. A key that kept a row is passed over even if a duplicate
      // put it in rejected_, and a key in both sets is recorded as incomplete.
      if (std::find(kept.begin(), kept.end(), key) != kept.end()) continue;
      if (unaudited_.contains(key)) {
        record_dropped_passage(run_, branch_, key, kOutcomeOverviewIncomplete);
      } else if (rejected_.contains(key)) {
        record_dropped_passage(run_, branch_, key, kOutcomeOverviewRejected);
      }
    }

    // Every turn of the referenced recordings must have been reviewed for an overview to be whole.
    const auto& referenced = run_.scope.recording_ids;
    if (run_.scope_overview && all_audited_ && !referenced.empty()) {
      if (!run_.store) return fail(uncoded, "Transcript storage is unavailable");
      const auto turns = TRY(read_scoped_recording_turns(*run_.store, referenced));
      // A turn counts as reviewed when an evidence entry has the same recording and rows and its
      // key is cached, whether accepted or rejected. The test for no turns is needed because
      // all_of is true on an empty list.
      all_audited_ = !turns.empty() && std::all_of(turns.begin(), turns.end(), [&](const TranscriptPassage& turn) {
        return std::any_of(run_.evidence.entries().begin(), run_.evidence.entries().end(), [&](const EvidenceEntry& e) {
          return e.passage.recording_id == turn.recording_id && e.passage.rows == turn.rows &&
                 run_.exhaustive.quote_cache.contains({branch_, e.key});
        });
      });
    }

    ResearchBranch& record = run_.branches.at(branch_);
    ++record.rounds;
    record.evidence_keys = kept;
    // Partial is tested first, so kept rows beside one unaudited key do not make the branch
    // supported, and a branch without rows is called missing only after a full audit.
    if (!all_audited_) {
      record.status = BranchStatus::partial;
      record.status_reason = "Some source turns or candidate findings were not fully audited.";
    } else if (kept.empty()) {
      record.status = BranchStatus::missing;
      record.status_reason = "The selected recording contained no substantive discussion point.";
    } else {
      record.status = BranchStatus::supported;
      record.status_reason.reset();
    }
    auto& state = run_.exhaustive;
    // Quotes and member rows are replaced or erased together, so none from an earlier round
    // remain. An empty result is marked definitive only after a full audit, and a later row
    // withdraws that mark.
    if (!merged.empty()) {
      state.definitively_empty.erase(branch_);
      std::string quotes;
      std::vector<MemberRow> rows;
      for (const auto& row : merged) {
        if (!quotes.empty()) quotes += " | ";
        quotes += row.quote;
        rows.push_back({row.key, row.quote});
      }
      run_.contracts.verified_quotes[branch_] = quotes;
      state.member_rows[branch_] = std::move(rows);
    } else {
      run_.contracts.verified_quotes.erase(branch_);
      state.member_rows.erase(branch_);
      if (all_audited_) state.definitively_empty.insert(branch_);
    }
    return {};
  }

 private:
  std::size_t words_of(const std::string& key) const {
    const EvidencePassage* passage = passage_of(run_, key);
    return passage ? store::split_white_space(passage_plain_text(*passage)).size() : 0;
  }

  // Returns success, because an incomplete audit is a result and not an error. Nothing is cached
  // here, so a later settlement can try again.
  Result<void> unaudited(const std::string& key) {
    unaudited_.insert(key);
    all_audited_ = false;
    return {};
  }

  Result<void> reject(const std::string& key) {
    run_.exhaustive.quote_cache[{branch_, key}] = std::nullopt;
    rejected_.insert(key);
    return {};
  }

  // Settles the subject binding first and the need for a claim check second, because a span with a
  // settled binding may still need a claim for lack of confirmation or for its answer kind.
  Result<void> bind_and_keep(const std::string& key, bool bound, bool confirmed, const std::string& span,
                             const std::string& reason, const std::string& rendered) {
    enum class Route { accept, check_anchor, row_check } route = Route::row_check;
    if (!bound) {
      route = Route::check_anchor;
    } else if (!run_.span_subject_binding) {
      route = Route::accept;
    } else if (run_.switches.name_only_row_binding_enabled() &&
               branch_subject_binding_mode(run_, branch_, anchor_.has_value()) ==
                   SubjectBindingMode::referent &&
               !run_.contracts.fixated_subject_branches.contains(branch_)) {
      route = Route::accept;
    }
    std::optional<std::string> claim_anchor;
    bool claim_check = false;
    if (route == Route::row_check) {
      // Default for a passage that cannot be found. Otherwise the grounds are tried from the whole
      // recording down to a single row, and the first that holds ends the search.
      route = Route::check_anchor;
      if (const EvidencePassage* passage = passage_of(run_, key)) {
        const auto& referenced = run_.scope.recording_ids;
        const auto decision = run_.verification.recording_subject_bound.find({branch_, passage->recording_id});
        if (run_.scope_overview &&
            std::find(referenced.begin(), referenced.end(), passage->recording_id) != referenced.end()) {
          route = Route::accept;
        } else if (!anchor_) {
          route = Route::check_anchor;
        } else if (passage->title && title_binds_subject(run_, *passage->title, *anchor_)) {
          route = Route::accept;
        } else if (decision != run_.verification.recording_subject_bound.end() && decision->second &&
                   !run_.exhaustive.word_bound_recordings.contains({branch_, passage->recording_id})) {
          route = Route::accept;
        } else {
          // One row must hold the whole span and also name the anchor, in its text or as its
          // speaker. A span that runs across two rows is found in neither and goes to the claim
          // check.
          const bool named = std::any_of(passage->rows.begin(), passage->rows.end(), [&](const EvidenceRow& row) {
            return normalize_text(row.text).find(normalize_text(span)) != std::string::npos &&
                   (contains_token_sequence(row.text, *anchor_) ||
                    (row.speaker && contains_token_sequence(*row.speaker, *anchor_)));
          });
          if (named) {
            route = Route::accept;
          } else {
            claim_check = true;
            claim_anchor = anchor_;
          }
        }
      }
    }
    if (!claim_check && route == Route::check_anchor) {
      if (anchor_) {
        claim_check = true;
        claim_anchor = anchor_;
      }
    }
    // Even with the binding settled, an unconfirmed span needs a claim, and so does a branch whose
    // answer kind is set and is not other. claim_anchor is empty here, so no subject is passed on.
    if (!claim_check &&
        (!confirmed || (answer_kind_ && kAnswerKindWords.parse(*answer_kind_) != AnswerKind::other)))
      claim_check = true;
    std::string kept_reason = reason;
    if (claim_check) {
      const std::vector<std::string> own{key};
      const auto outcome = verify_evidence_claim(
          run_, branch_, own, template_, span, rendered, answer_kind_,
          claim_anchor ? std::optional<std::string_view>(*claim_anchor) : std::nullopt);
      // Only an explicit rejection is cached. Any other outcome short of acceptance leaves the key
      // unaudited and open to another review.
      if (outcome.tag == ClaimOutcomeTag::rejected) return reject(key);
      if (outcome.tag != ClaimOutcomeTag::accepted) return unaudited(key);
      if (outcome.record && !base::trim(outcome.record->reason).empty())
        kept_reason = cut_reason(outcome.record->reason, 200);
    }
    rows_.push_back({key, span, kept_reason});
    // An unconfirmed row counts in this settlement but is not cached, so the next one reviews the
    // key afresh.
    if (confirmed) {
      run_.exhaustive.quote_cache[{branch_, key}] =
          std::vector<std::pair<std::string, std::string>>{{span, kept_reason}};
    }
    return {};
  }

  RunContext& run_;
  std::uint64_t branch_;
  std::string label_, kind_, template_;
  std::optional<std::string> anchor_, answer_kind_;
  std::vector<Row> rows_;
  // A key can be in both sets: an unconfirmed briefing span whose claim is then rejected lands in
  // each.
  std::set<std::string> rejected_, unaudited_;
  bool all_audited_ = true;
};

}  // namespace

// Holds the confirmer to the span it was given. Take a keep that says member and states a claim,
// for ID S2: s2 without a quote confirms, s2 with a different quote is invalid, and no ID with the
// exact trimmed span confirms. An invalid verdict makes review ask again and does not reject the
// passage.
RowVerdict overview_row_verdict(const ExhaustiveMemberReply& reply, std::string_view span,
                                std::optional<std::string_view> span_id) {
  const SpanDecision decision = parse_span_decision(reply.decision);
  const auto id = base::trim(reply.span_id);
  const auto quote = base::trim(reply.quote);
  if (decision == SpanDecision::keep || decision == SpanDecision::replace) {
    if (reply.membership != Membership::member || base::trim(reply.evidence_claim).empty()) return RowVerdict::invalid;
    if (span_id && base::equals_ignoring_ascii_case(id, *span_id) &&
        (quote.empty() || quote == base::trim(span)))
      return RowVerdict::confirmed;
    if (id.empty() && quote == base::trim(span)) return RowVerdict::confirmed;
    return RowVerdict::invalid;
  }
  if (decision == SpanDecision::reject) {
    if (!id.empty() || !quote.empty()) return RowVerdict::invalid;
    // A rejection must state a membership other than member; an empty value or member makes the
    // reply invalid.
    if (reply.membership.value() && reply.membership != Membership::member) return RowVerdict::rejected;
  }
  return RowVerdict::invalid;
}

// An error from a review returns before close, so the branch stays unsettled, while verdicts
// cached up to then remain in the run.
Result<void> settle_overview_rows(RunContext& run, std::uint64_t branch, std::span<const std::string> keys) {
  OverviewReview review(run, branch);
  for (const auto& key : keys) TRY(review.review(key));
  return review.close(keys);
}

}  // namespace corvalune::discover
