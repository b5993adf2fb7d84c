/*
 * Decides whether a title, a passage or a dialogue speaks of a branch's subject anchor. The first
 * three tests work on tokens and on lookups through hooks in run.verification, and passage lookups
 * are remembered there for the run. verify_contextual_referent covers the case where the wording
 * differs: it removes the quote and the claimed value from the texts, asks the model whether both
 * descriptions mean the same thing, and falls back to unknown when two attempts bring no valid
 * decision.
 */
#include "discover/verification/subject_anchors.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/run/run_context.h"
#include "discover/run/stage_helpers.h"
#include "discover/verification/verification_texts.h"
#include "discover/words/words.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

namespace vt = verification_texts;

// Keeps the order of first appearance: a, b, a becomes a, b. An item is moved after the search, so
// the comparison still sees its full text.
std::vector<std::string> first_of_each(std::vector<std::string> items) {
  std::vector<std::string> out;
  for (auto& item : items) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  return out;
}

// A missing hook counts as not found, and that answer is cached too, so the hook has to be in
// place before the first check of a phrase.
bool phrase_check(RunContext& run, const EvidencePassage& passage, std::string_view phrase) {
  auto& state = run.verification;
  const auto key = std::pair{passage.chunk_id, std::string(phrase)};
  if (auto found = state.phrase_answers.find(key); found != state.phrase_answers.end()) return found->second;
  const bool answer = state.phrase_in_passage && state.phrase_in_passage(passage, phrase);
  state.phrase_answers.emplace(key, answer);
  return answer;
}

// Two tokens match when equal, or when the shorter has five or more characters, is a prefix of the longer
// and the longer has at most four characters more.
bool tokens_match(const std::string& a, const std::string& b) {
  // Lengths are counted in decoded characters, not bytes, so an umlaut counts as one. "auswertung"
  // and "auswertungen" differ by 2 and match; "plan" and "plans" do not, because four characters
  // are too few.
  if (a == b) return true;
  const std::u32string x = base::decode_utf8(a), y = base::decode_utf8(b);
  const auto& shorter = x.size() <= y.size() ? x : y;
  const auto& longer = x.size() <= y.size() ? y : x;
  return shorter.size() >= 5 && longer.size() - shorter.size() <= 4 &&
         longer.compare(0, shorter.size(), shorter) == 0;
}

}  // namespace

// Anchor words that the hook does not return are not required of the title. If it returns one of
// two words, the title needs that one; if it returns none, or is not set, nothing binds.
bool title_binds_subject(RunContext& run, std::string_view title, std::string_view anchor) {
  if (contains_token_sequence(title, anchor)) return true;
  const auto tokens = first_of_each(word_tokens(anchor));
  std::vector<std::string> kept;
  if (run.verification.unindexed_terms) kept = run.verification.unindexed_terms(tokens);
  const auto title_tokens = word_tokens(title);
  if (kept.empty() || title_tokens.empty()) return false;
  for (const auto& token : kept) {
    if (std::find(title_tokens.begin(), title_tokens.end(), token) == title_tokens.end()) return false;
  }
  return run.switches.unspoken_title_binding_enabled();
}

// For "alpha beta gamma" the phrases tried after the full anchor are "beta gamma", "alpha gamma"
// and "alpha beta", stopping at the first hit.
bool passage_mentions_anchor(RunContext& run, const EvidencePassage& passage, std::string_view anchor,
                             bool leave_one_out) {
  const bool mentioned = phrase_check(run, passage, anchor);
  if (mentioned || !leave_one_out) return mentioned;
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : base::decode_utf8(anchor)) {
    if (base::is_white_space(c)) {
      // The clear that follows gives the moved-from string a known empty state before the next
      // word is built.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += base::encode_utf8(std::u32string_view(&c, 1));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  words = first_of_each(std::move(words));
  // Leaving one out of a single distinct word would search for an empty phrase.
  if (words.size() < 2) return false;
  for (std::size_t left_out = 0; left_out < words.size(); ++left_out) {
    std::string variant;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i == left_out) continue;
      if (!variant.empty()) variant += ' ';
      variant += words[i];
    }
    if (phrase_check(run, passage, variant)) return true;
  }
  return false;
}

// Inflection works in both directions: an anchor with "auswertungen" also fits a text with
// "auswertung". The tokens must still stand side by side and in the anchor's order.
bool dialogue_carries_referent(std::string_view text, std::string_view anchor) {
  if (contains_token_sequence(text, anchor)) return true;
  const auto wanted = word_tokens(anchor);
  const auto tokens = word_tokens(text);
  if (wanted.empty() || tokens.size() < wanted.size()) return false;
  for (std::size_t start = 0; start + wanted.size() <= tokens.size(); ++start) {
    bool all = true;
    for (std::size_t i = 0; i < wanted.size() && all; ++i) all = tokens_match(wanted[i], tokens[start + i]);
    if (all) return true;
  }
  return false;
}

ReferentDecision verify_contextual_referent(RunContext& run, std::string_view anchor,
                                            const EvidenceClaimReply& claim, std::string_view quote,
                                            std::string_view dialogue) {
  std::vector<std::string> terms;
  // Empty terms are dropped, so a claim without a value has just its quote removed.
  for (std::string_view term : {base::trim(quote), base::trim(claim.object_or_value)}) {
    if (!term.empty()) terms.emplace_back(term);
  }
  const std::string claim_text = base::collapse_white_space(match_terms_in_text(claim.evidence_claim, terms));
  const std::string shown_dialogue = match_terms_in_text(dialogue, terms);
  const std::string message = "Frozen contextual referent: " + std::string(anchor) +
                              "\nEvidence proposition subject: " + base::collapse_white_space(claim.subject) +
                              "\nEvidence proposition with the proposed value removed: " + claim_text +
                              "\n\nCanonical dialogue with the proposed value removed:\n" + shown_dialogue;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string_view label = attempt == 0 ? "verify-contextual-referent" : "verify-contextual-referent-retry";
    std::string user = message;
    if (attempt == 1) user += vt::kReferentRetryNote;
    const auto outcome = run_json_stage(run, label, vt::kContextualReferentPrompt, std::move(user), 128, 0.1f);
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    const auto reply = SubjectIdentityAlignmentReply::from_reply(outcome.text);
    if (!reply) continue;
    const auto decision = reply->decision.value();
    // An explicit unknown is a valid decision and returns without a retry; a reply with no
    // readable decision goes round again.
    if (!decision) continue;
    ReferentTag tag = ReferentTag::unknown;
    switch (*decision) {
      case IdentityWord::same:
        tag = ReferentTag::same;
        break;
      case IdentityWord::different:
        tag = ReferentTag::different;
        break;
      case IdentityWord::unknown:
        tag = ReferentTag::unknown;
        break;
    }
    return {tag, base::shorten_with_ellipsis(base::trim(reply->reason), 240)};
  }
  return {};
}

}  // namespace corvalune::discover
