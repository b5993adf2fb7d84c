/*
 * Decides whether a quotation from a run's evidence supports a branch's claim template. open_chain
 * gathers the inputs into one Chain, then come a source test, the verdict cache, the description,
 * the subject identity, the host binding and up to two alignment rounds with a dialogue re-check.
 * A step may end the chain early, usually through Chain::finish, which records the relation and
 * caches when told to. The state shared between calls is in run.verification: cached verdicts
 * spare the model stages, and re-check marks keep the same re-check from running twice.
 */
#include "discover/verification/evidence_claim.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "discover/dialogue_graph/verification.h"
#include "discover/run/answer_text.h"
#include "discover/run/branch_record.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"
#include "discover/verification/claim_learning.h"
#include "discover/verification/claim_stages.h"
#include "discover/verification/dialogue_stages.h"
#include "discover/verification/scalar_role.h"
#include "discover/verification/span_decisions.h"
#include "discover/verification/subject_anchors.h"
#include "discover/verification/verification_texts.h"
#include "discover/words/verification_words.h"
#include "discover/words/words.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover {
namespace {

namespace dg = dialogue_graph;


bool contract_applies(const StateContract& contract) { return contract.constrains(); }

bool is_recheck_act(std::optional<ClaimAct> act) {
  return act == ClaimAct::blocker_or_risk || act == ClaimAct::cause_or_explanation ||
         act == ClaimAct::person_qualification || act == ClaimAct::objection_or_pushback ||
         act == ClaimAct::discovery_or_observation;
}

// Everything the chain computes once per call.
struct Chain {
  RunContext& run;
  std::uint64_t branch;
  std::span<const std::string> keys;
  std::string claim_template;
  std::string quotation;
  std::string kind;  // empty when the branch has none
  std::optional<AnswerKind> answer_kind{};  // the kind's value, none when the branch has none
  // Never blank when set. Referent binding dereferences it unchecked, so
  // branch_subject_binding_mode, which is told whether there is an anchor, must not return
  // referent without one.
  std::optional<std::string> anchor{};
  std::string dialogue{};
  SubjectBindingMode mode = SubjectBindingMode::none;
  std::optional<std::string> title_binding{};
  bool audit_binding = false;
  bool identity_required = false;
  bool explicit_member = false;
  std::optional<StateContract> contract{};  // only when it applies
  std::string cache_key{};
  std::optional<ClaimAct> claim_act{};

  bool subject_required() const { return mode != SubjectBindingMode::none; }
  // The quotation is trimmed so that outer blanks don't split the cache: " Carla " and "Carla"
  // share an entry. The dialogue is part of the index because the same words can mean something
  // else in another exchange.
  std::tuple<std::string, std::string, std::string> cache_index() const {
    return {cache_key, std::string(base::trim(quotation)), dialogue};
  }
  // The branch must exist, since at() throws otherwise. Missing texts become empty and a missing
  // answer kind becomes other. The resolved form of the question is preferred to the original
  // wording.
  AlignmentContract alignment_contract() const {
    const auto& record = run.branches.at(branch);
    return AlignmentContract{run.resolved_question.value_or(run.question),
                             record.requirement.value_or(""),
                             claim_template,
                             answer_kind.value_or(AnswerKind::other),
                             std::string(to_text(mode)),
                             anchor.value_or(""),
                             run.branches.size() == 1};
  }

  // The usual last step of a chain. The relation is recorded on each such end, even an unresolved
  // one, while the cache is written only on request: callers pass false for unresolved ends so
  // that a later call can try again.
  EvidenceClaimOutcome finish(ClaimOutcomeTag tag, std::optional<AnswerSpanReply> record, bool cache) {
    EvidenceClaimOutcome outcome{tag, std::move(record)};
    if (cache) run.verification.verdict_cache[cache_index()] = outcome;
    record_claim_relation(run, branch, keys, quotation, outcome.tag, outcome.record);
    return outcome;
  }
};

bool scalar_answer(const Chain& chain) {
  return chain.answer_kind && is_scalar(*chain.answer_kind);
}

// A rejection or unresolved end before the alignment, as the identity and referent stages write it.
AnswerSpanReply binding_record(bool different, bool unresolved_end, const EvidenceClaimReply& description,
                               std::string reason) {
  AnswerSpanReply record;
  record.decision = unresolved_end ? "INVALID" : "REJECT";
  record.relationship = different ? Relationship::different_actor : Relationship::insufficient;
  record.counterfactual = Counterfactual::possible;
  record.subject_alignment = different ? SubjectAlignment::different : SubjectAlignment::unstated;
  record.predicate_alignment = PredicateAlignment::unstated;
  record.value_role = ValueRole::unstated;
  record.quote_claim = description.evidence_claim;
  record.reason = std::move(reason);
  record.identity = description.identity_text();
  return record;
}

// The quotation lies in exactly one recording and a passage of it names the anchor.
bool recording_names_referent(Chain& chain) {
  // Counts distinct recordings, not passages: hits in recordings 7 and 7 leave one entry and the
  // search goes on, while 7 and 9 leave two and the answer is no, since it would be unclear which
  // one must name the anchor.
  std::vector<std::int64_t> recordings;
  for (const EvidenceEntry* entry : chain.run.evidence_by_keys(chain.keys)) {
    if (passage_contains_quote(entry->passage, chain.quotation) &&
        std::find(recordings.begin(), recordings.end(), entry->passage.recording_id) == recordings.end())
      recordings.push_back(entry->passage.recording_id);
  }
  if (recordings.size() != 1) return false;
  const bool leave_one_out = chain.run.verification.leave_one_out.contains(chain.branch);
  // Looks at all evidence of the run, not just the cited keys, because the referent may be named
  // in another passage of the same recording.
  for (const auto& entry : chain.run.evidence.entries()) {
    if (entry.passage.recording_id != recordings.front()) continue;
    for (const auto& row : entry.passage.rows) {
      if (contains_token_sequence(row.text, *chain.anchor)) return true;
    }
    if (passage_mentions_anchor(chain.run, entry.passage, *chain.anchor, leave_one_out)) return true;
  }
  return false;
}

// What the dialogue re-check established: a proposition and its relation, with the packet and exchange
// of a source-backed fact.
struct Established {
  std::string proposition;
  std::optional<ContextRelation> relation;  // none for a source-backed fact
  // Set together by source_backed_fact and both empty on the contextual road, which is why the
  // exchange alone tells the two apart.
  std::optional<dg::TurnPacket> packet;
  std::optional<dg::SupportingExchange> exchange;
  bool source_backed() const { return exchange.has_value(); }
};

std::optional<Established> source_backed_fact(Chain& chain) {
  const auto passages = dialogue_passages(chain.run, chain.keys);
  auto packet = dg::build_turn_packet(passages, chain.quotation);
  if (!packet) return std::nullopt;
  RunDialogue dialogue(chain.run);
  auto exchange = dg::verify_dialogue_candidate(dialogue, *packet, chain.quotation);
  if (!exchange) return std::nullopt;
  // Braced initialisers run from left to right, so exchange->text is copied before the exchange is
  // moved into the last member. Another member order could read a moved-from object.
  Established out{exchange->text, std::nullopt, std::move(*packet), std::move(*exchange)};
  return out;
}

std::optional<Established> contextual_road(Chain& chain, const EvidenceClaimReply& description) {
  std::optional<Established> out;
  if (auto claim = contextual_claim_of(chain.run, chain.quotation, chain.dialogue, chain.claim_act)) {
    out = Established{claim->contextual_claim, claim->relation, std::nullopt, std::nullopt};
  } else if (auto built = host_question_answer_claim(chain.quotation, chain.dialogue)) {
    out = Established{*built, ContextRelation::question_answer, std::nullopt, std::nullopt};
  }
  if (!out) return out;
  // These two tests tie the claim act to the relations that can carry it. The host-built claim is
  // always question_answer, so it can serve a person qualification but not a discovery.
  if (chain.claim_act == ClaimAct::person_qualification && out->relation != ContextRelation::question_answer &&
      out->relation != ContextRelation::explicit_assignment)
    return std::nullopt;
  if (chain.claim_act == ClaimAct::discovery_or_observation && out->relation != ContextRelation::membership &&
      out->relation != ContextRelation::mechanism)
    return std::nullopt;
  // For an explicit assignment the template becomes the proposition, with the described subject in
  // its slot. Template "[ANSWER] is responsible for billing", subject "Carla" and quotation "Carla
  // took over billing" give "Carla is responsible for billing". A subject that is not in the
  // quotation leaves the earlier claim in place, so a name from elsewhere is not inserted.
  if (chain.claim_act == ClaimAct::person_qualification && out->relation == ContextRelation::explicit_assignment) {
    const std::string subject = base::collapse_white_space(description.subject);
    if (!subject.empty() && normalized_contains(subject, chain.quotation)) {
      std::string proposition = chain.claim_template;
      const auto slot = proposition.find("[ANSWER]");
      // 8 is the length of "[ANSWER]"; a template without the slot is used unchanged.
      if (slot != std::string::npos) proposition.replace(slot, 8, subject);
      out->proposition = std::move(proposition);
    }
  }
  return out;
}

// One alignment attempt's state.
struct Attempt {
  ClaimAlignmentReply reply;
  AlignmentVerdict verdict = AlignmentVerdict::unresolved;
  std::string claim_text;
  // Set only by a clean keep on a source-backed fact; attempt_tag then skips the scalar value-role
  // stage.
  bool source_backed_keep = false;
  bool source_backed_fact = false;
};

enum class Recheck : std::uint8_t { done, end_unresolved };

Recheck dialogue_recheck(Chain& chain, const EvidenceClaimReply& description,
                         const std::optional<std::string>& host_binding, Attempt& attempt) {
  const bool scalar = chain.answer_kind && is_scalar(*chain.answer_kind);
  const bool kind_listed = scalar || chain.answer_kind == AnswerKind::other;
  // With an applicable contract the re-check is always due, even after a keep. Without one the
  // verdict must be weak, and unresolved is weak only for the kind other: an unresolved decision
  // leaves here, while a rejected decision with keys goes on.
  if (!chain.contract) {
    const bool weak = attempt.verdict == AlignmentVerdict::reject ||
                      (attempt.verdict == AlignmentVerdict::unresolved && chain.answer_kind == AnswerKind::other);
    const bool eligible = is_recheck_act(chain.claim_act) || kind_listed ||
                          (chain.answer_kind == AnswerKind::decision && !chain.keys.empty());
    if (!weak || !eligible) return Recheck::done;
  }
  std::string keys_text;
  for (const auto& key : chain.keys) keys_text += (keys_text.empty() ? "" : ",") + key;
  const auto mark = std::pair{chain.branch, word_normal_form(chain.quotation) + ":" + keys_text + ":" + chain.dialogue};
  std::optional<Established> established;
  // insert reports whether the mark is new, so this work is done once per run for a branch,
  // quotation, keys and dialogue. The mark is set before the outcome is known: a later round or
  // call finds established empty even if the first try failed.
  if (chain.run.verification.recheck_marks.insert(mark).second) {
    // Contract and scalar answers need a fact from the source rows, so no contextual claim is
    // tried for them. Other answers take the contextual road first; the source follows only for
    // the kind other and for a person answer under a person qualification.
    if (chain.contract || scalar) {
      established = source_backed_fact(chain);
    } else {
      established = contextual_road(chain, description);
      if (!established && (chain.answer_kind == AnswerKind::other ||
                           (chain.claim_act == ClaimAct::person_qualification && chain.answer_kind == AnswerKind::person)))
        established = source_backed_fact(chain);
    }
  }
  // Stricter than the verdict alone, because the counterfactual must be impossible too. A reply
  // that fails here changes neither the attempt's reply nor its verdict, so the first judgement
  // stands.
  const auto clean_keep = [&](const ClaimAlignmentReply& reply) {
    return claim_alignment_verdict(reply, chain.subject_required()) == AlignmentVerdict::keep &&
           parse_span_decision(reply.decision) == SpanDecision::keep &&
           direct_relation_counterfactual_impossible(reply);
  };
  const AlignmentContract contract = chain.alignment_contract();
  if (established && !established->source_backed()) {
    const std::string message = context_alignment_message(contract, established->proposition,
                                                          description.identity_text(), false, host_binding.has_value());
    if (auto reply = context_claim_alignment(chain.run, contract, message, chain.subject_required())) {
      if (host_binding) reply->subject_alignment = kSubjectAlignmentWords.word(SubjectAlignment::same);
      if (clean_keep(*reply)) {
        attempt.reply = std::move(*reply);
        attempt.verdict = AlignmentVerdict::keep;
        attempt.claim_text = established->proposition;
      }
    }
  } else if (established) {
    attempt.source_backed_fact = true;
    const std::string message = context_alignment_message(contract, established->proposition,
                                                          description.identity_text(), true, host_binding.has_value());
    auto result = check_fact_correspondence_for_claim(chain.run, std::move(*established->packet), chain.quotation,
                                                      established->exchange, message, host_binding.has_value(),
                                                      chain.subject_required(), chain.anchor, chain.branch);
    if (!result || claim_alignment_not_kept(*result, chain.subject_required())) return Recheck::end_unresolved;
    if (clean_keep(*result)) {
      attempt.reply = std::move(*result);
      attempt.verdict = AlignmentVerdict::keep;
      attempt.source_backed_keep = true;
      attempt.claim_text = chain.quotation;
    }
  }
  // Under a contract, only a source-backed keep lets the chain go on. Having no exchange, or a
  // mark already spent, ends it just as a failed correspondence does.
  if (chain.contract && !attempt.source_backed_keep) return Recheck::end_unresolved;
  return Recheck::done;
}

}  // namespace

// Worked example: in "Ann: Who leads it?" followed on the next line by "Bob: Carla", the quotation
// Carla is at 24 and the last question mark before it at 17. Between them lies "Bob:", a speaker
// label, so "Ann: Who leads it?" is paired with the answer. Only the first occurrence of the
// quotation is tried.
std::optional<std::string> host_question_answer_claim(std::string_view quotation, std::string_view dialogue) {
  const std::string quote(base::trim(quotation));
  if (quote.empty() || base::scalar_count(quote) > 480) return std::nullopt;
  const auto at = dialogue.find(quote);
  if (at == std::string_view::npos) return std::nullopt;
  // At position 0 nothing can precede the quotation. at - 1 would wrap there, so the search is
  // held to 0 and a hit is thrown out by mark >= at.
  const auto mark = dialogue.rfind('?', at == 0 ? 0 : at - 1);
  if (mark == std::string_view::npos || mark >= at) return std::nullopt;
  // The answer must follow directly. Either nothing but blanks lies between, or a label of at most
  // 80 characters that ends in a colon; a sentence end inside it means other speech came first.
  const auto between = base::trim(dialogue.substr(mark + 1, at - mark - 1));
  if (!between.empty() && (base::scalar_count(between) > 80 || !between.ends_with(':') ||
                           between.find_first_of("!.?") != std::string_view::npos))
    return std::nullopt;
  const auto before = dialogue.substr(0, mark).find_last_of("\n!.?");
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  const std::string question(base::trim(dialogue.substr(start, mark + 1 - start)));
  const auto length = base::scalar_count(question);
  // At least one character must form a word token and not be an ASCII digit, so "2024?" is long
  // enough but is refused.
  const auto letters = base::decode_utf8(question);
  const bool alphabetic = std::any_of(letters.begin(), letters.end(), [](char32_t c) {
    return !word_tokens(base::encode_utf8(std::u32string_view(&c, 1))).empty() && !(c >= U'0' && c <= U'9');
  });
  if (length < 4 || length > 240 || !alphabetic) return std::nullopt;
  return "In the canonical dialogue, the exact answer " + quote + " immediately answers the explicit question " +
         question + ".";
}

namespace {

// Steps 1 and 2: the chain's inputs, the dialogue text, the subject binding context and the cache key.
Chain open_chain(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                 std::string_view claim_template, std::string_view quotation,
                 std::string_view fallback_dialogue, std::optional<std::string_view> answer_kind,
                 std::optional<std::string_view> subject_anchor) {
  Chain chain{.run = run,
              .branch = branch,
              .keys = keys,
              .claim_template = std::string(claim_template),
              .quotation = std::string(quotation),
              .kind = std::string(answer_kind.value_or(""))};
  chain.answer_kind = kAnswerKindWords.parse(chain.kind);
  if (subject_anchor && !base::is_blank(*subject_anchor)) chain.anchor = std::string(*subject_anchor);
  if (auto act = run.branch_claim_acts.find(branch); act != run.branch_claim_acts.end()) chain.claim_act = act->second;

  // 1. The dialogue text.
  if (!keys.empty() && run.evidence_by_keys(keys).size() == keys.size())
    chain.dialogue = review_passages_for_quote(run, quotation, keys, {}, {});
  // One key that names no passage makes the counts differ and leaves the dialogue empty, so a
  // partly known key list uses the caller's text as a whole.
  if (chain.dialogue.empty()) chain.dialogue = std::string(fallback_dialogue);

  // 2. The subject binding context and the cache key.
  chain.mode = branch_subject_binding_mode(run, branch, chain.anchor.has_value());
  if (chain.anchor) {
    chain.title_binding = exact_title_binding_for_quote(run, quotation, keys, *chain.anchor);
    chain.audit_binding = quote_recording_bound_for_branch(run, branch, quotation, keys);
  }
  // The model comparison is needed only when nothing else ties the quotation to the subject. With
  // anchor "Carla", the quotation "Carla signed it" already names her, while "she signed it" needs
  // the comparison unless a title or the audit binds the recording. A person answer is exempt.
  chain.identity_required = chain.mode == SubjectBindingMode::identity && chain.anchor && !chain.title_binding &&
                            chain.answer_kind != AnswerKind::person && !normalized_contains(*chain.anchor, quotation) &&
                            !chain.audit_binding;
  const std::string tokens = word_normal_form(quotation);
  for (const auto& key : keys)
    chain.explicit_member = chain.explicit_member ||
                            run.verification.explicit_member_marks.contains({branch, key, tokens});
  std::string contract_fields;
  if (auto stored = run.contracts.state_contracts.find(branch); stored != run.contracts.state_contracts.end()) {
    contract_fields = write_state_time_fields(stored->second).value_or("");
    if (contract_applies(stored->second)) chain.contract = stored->second;
  }
  // Built last, since it needs the mode, the member flag and the contract fields. The same
  // quotation and dialogue under another answer kind or binding mode get a verdict of their own.
  chain.cache_key = chain.claim_template + "\nanswer_kind=" + chain.kind +
                    "\nsubject_binding_mode=" + std::string(to_text(chain.mode)) +
                    "\nsubject_anchor=" + chain.anchor.value_or("") +
                    "\nexplicit_member_context=" + (chain.explicit_member ? "true" : "false") +
                    "\nstatement_contract=" + contract_fields;
  return chain;
}

// The host's own test: the quotation is a literal span of its cited passages or, without passages, lies
// in the caller's dialogue.
bool quote_in_sources(const Chain& chain) {
  const auto cited = chain.run.evidence_by_keys(chain.keys);
  if (cited.empty()) return normalized_contains(chain.quotation, chain.dialogue);
  std::vector<const EvidencePassage*> passages;
  for (const EvidenceEntry* entry : cited) passages.push_back(&entry->passage);
  return source_validation::quote_matches_source(chain.quotation, passage_plain_text(passages));
}

// The host's binding of the subject (none when it has none), or the outcome that ends the chain.
using HostBinding = std::variant<std::optional<std::string>, EvidenceClaimOutcome>;

// Step 7: the host subject binding, by mode.
HostBinding bind_host_subject(Chain& chain, const EvidenceClaimReply& description) {
  // Tries the title and the dialogue's own words before asking a model. A returned text means
  // bound, an empty optional leaves the subject to the judge, and an outcome means the chain has
  // ended and finish has already run.
  if (chain.mode == SubjectBindingMode::referent) {
    const std::string identity = description.identity_text();
    if (chain.title_binding)
      return "The exact canonical recording title " + *chain.title_binding +
             " binds the frozen contextual referent.";
    // The identity must stand in the dialogue and also overlap the anchor. Either alone is not
    // enough: the words could be the reader's own, or could name somebody else.
    if (!identity.empty() && normalized_contains(identity, chain.dialogue) &&
        token_runs_overlap(identity, *chain.anchor))
      return "The exact canonical dialogue identity " + identity + " binds the frozen contextual referent.";
    const auto decision =
        verify_contextual_referent(chain.run, *chain.anchor, description, chain.quotation, chain.dialogue);
    const std::string reason =
        decision.reason.empty() ? std::string(verification_texts::kReferentNotBound) : decision.reason;
    // A clear different is cached as a rejection. An undecided answer ends unresolved and
    // uncached, so another call asks again.
    if (decision.tag == ReferentTag::different)
      return chain.finish(ClaimOutcomeTag::rejected, binding_record(true, false, description, reason), true);
    if (decision.tag != ReferentTag::same)
      return chain.finish(ClaimOutcomeTag::unresolved, binding_record(false, true, description, reason),
                          false);
    // A model's same needs support from text. The recording search comes last and runs only when
    // the other checks fail, because it walks through the run's evidence.
    const bool corroborated = dialogue_carries_referent(chain.dialogue, *chain.anchor) ||
                              dialogue_carries_referent(description.evidence_claim, *chain.anchor) ||
                              dialogue_carries_referent(description.subject, *chain.anchor) ||
                              recording_names_referent(chain);
    if (!corroborated)
      return chain.finish(
          ClaimOutcomeTag::rejected,
          binding_record(false, false, description,
                         "The bounded canonical dialogue does not carry the frozen contextual "
                         "referent " +
                             *chain.anchor + "; a model-only SAME decision cannot bind this candidate."),
          true);
    // The raw reason is returned, since the substitute text above is meant for a referent that was
    // not bound. Even an empty one counts as a binding, because callers test has_value and not the
    // text.
    return std::optional<std::string>(decision.reason);
  }
  if (chain.title_binding)
    return "The exact canonical recording title " + *chain.title_binding + " binds the frozen subject.";
  if (chain.audit_binding)
    return std::optional<std::string>(
        "The answer-value-blind recording subject audit already bound this recording to the frozen subject.");
  return std::optional<std::string>();
}

// The verdict record from an attempt's alignment reply.
AnswerSpanReply finishing_record(const Chain& chain, const Attempt& attempt,
                                 const EvidenceClaimReply& description) {
  const auto& r = attempt.reply;
  const bool keep_word = parse_span_decision(r.decision) == SpanDecision::keep;
  AnswerSpanReply record;
  record.decision = r.decision;
  record.quote = parse_span_decision(r.decision) == SpanDecision::reject ? "" : chain.quotation;
  record.quote_claim = attempt.claim_text;
  record.relationship = r.relationship;
  record.counterfactual = r.counterfactual;
  record.subject_alignment = chain.mode == SubjectBindingMode::none
                                 ? SubjectAlignmentWord(SubjectAlignment::not_applicable)
                                 : SubjectAlignmentWord(r.subject_alignment);
  record.predicate_alignment = r.predicate_alignment;
  record.value_role = r.value_role;
  record.reason = r.reason;
  record.identity = description.identity_text();
  // The judge said keep, but its labels failed the host rules. The record is rewritten as a
  // rejection so that its decision agrees with the verdict, and it names a different actor only
  // when a required subject is not the same.
  if (attempt.verdict == AlignmentVerdict::reject && keep_word) {
    record.decision = "REJECT";
    record.quote.clear();
    record.relationship =
        chain.subject_required() && SubjectAlignmentWord(r.subject_alignment) != SubjectAlignment::same
            ? Relationship::different_actor
            : Relationship::insufficient;
    record.counterfactual = Counterfactual::possible;
  }
  // An approximate count such as "about 40" leaves other numbers possible by its nature. For a
  // kept and supported count that doubt is removed, so that it does not hold back acceptance.
  if (chain.answer_kind == AnswerKind::count && attempt.verdict == AlignmentVerdict::keep && keep_word &&
      supports(record.relationship.value()) && record.counterfactual == Counterfactual::possible &&
      claim_is_approximate(description))
    record.counterfactual = Counterfactual::impossible;
  return record;
}

// The outcome of an attempt's record, running the scalar value-role stage where the answer needs it
// (`scalar_produced` says it ran and refused).
ClaimOutcomeTag attempt_tag(Chain& chain, const Attempt& attempt, AnswerSpanReply& record,
                            std::optional<std::string_view> answer_kind, bool& scalar_produced) {
  const auto& r = attempt.reply;
  const bool keep_word = parse_span_decision(r.decision) == SpanDecision::keep;
  const auto quote_equality = [&] {
    return base::trim(record.quote) == base::trim(chain.quotation) ? ClaimOutcomeTag::accepted
                                                                   : ClaimOutcomeTag::unresolved;
  };
  // On refusal the record is turned into INVALID with the stage's reason, and scalar_produced
  // tells the caller not to spend a second round on it.
  const auto scalar_stage = [&]() -> bool {
    const auto role =
        verify_scalar_value_role(chain.run, chain.run.branches.at(chain.branch).requirement.value_or(""),
                                 chain.claim_template, answer_kind, chain.quotation, attempt.claim_text);
    if (role.accepted) return true;
    record.decision = "INVALID";
    record.value_role = ValueRole::unstated;
    record.reason = role.reason;
    scalar_produced = true;
    return false;
  };
  const auto by_decision = [&](SpanDecision decided) {
    return (decided == SpanDecision::keep || decided == SpanDecision::replace) ? quote_equality()
           : decided == SpanDecision::reject                                   ? ClaimOutcomeTag::rejected
                                                                               : ClaimOutcomeTag::unresolved;
  };
  const SpanDecision decided = record.verdict();
  const TemporalFitWord temporal_fit(r.temporal_fit);
  const bool approximate_keep =
      keep_word && supports(record.relationship.value()) && record.counterfactual == Counterfactual::possible;
  if (attempt.verdict != AlignmentVerdict::keep) return by_decision(decided);
  if (decided == SpanDecision::keep || decided == SpanDecision::replace) {
    if (attempt.source_backed_keep || !scalar_answer(chain)) return quote_equality();
    return scalar_stage() ? quote_equality() : ClaimOutcomeTag::unresolved;
  }
  // Comes before the general case because a date can be accepted here with its counterfactual
  // still possible, provided the judge found the time an answer or a partial one.
  if (decided == SpanDecision::unknown && chain.answer_kind == AnswerKind::date && approximate_keep &&
      (temporal_fit == TemporalFit::answer || temporal_fit == TemporalFit::partial) &&
      !base::is_blank(attempt.claim_text))
    return scalar_stage() ? quote_equality() : ClaimOutcomeTag::unresolved;
  if (decided == SpanDecision::unknown && approximate_keep) {
    const bool accepted = !scalar_answer(chain) || scalar_stage();
    if (!accepted) return ClaimOutcomeTag::unresolved;
    // Done only after the scalar stage has had its chance to refuse. verdict() is then asked
    // again, now on a record whose counterfactual is closed.
    record.counterfactual = Counterfactual::impossible;
    return by_decision(record.verdict());
  }
  return decided == SpanDecision::reject ? ClaimOutcomeTag::rejected : ClaimOutcomeTag::unresolved;
}

}  // namespace

EvidenceClaimOutcome verify_evidence_claim(RunContext& run, std::uint64_t branch,
                                           std::span<const std::string> keys, std::string_view claim_template,
                                           std::string_view quotation, std::string_view fallback_dialogue,
                                           std::optional<std::string_view> answer_kind,
                                           std::optional<std::string_view> subject_anchor) {
  // 1 and 2. The chain's context.
  Chain chain = open_chain(run, branch, keys, claim_template, quotation, fallback_dialogue, answer_kind,
                           subject_anchor);

  // The host's own test comes before any stage: a quotation that is not a literal span of its cited
  // passages (or, without passages, not in the caller's dialogue) is never described.
  if (!quote_in_sources(chain)) return chain.finish(ClaimOutcomeTag::unresolved, std::nullopt, false);

  // 3. The run's verdict cache.
  if (auto cached = run.verification.verdict_cache.find(chain.cache_index());
      cached != run.verification.verdict_cache.end()) {
    // The cache index has no branch number, so a stored verdict can serve another branch; the
    // relation is therefore recorded again for the branch that asks.
    const EvidenceClaimOutcome outcome = cached->second;
    record_claim_relation(run, branch, keys, quotation, outcome.tag, outcome.record);
    return outcome;
  }

  // 4. The description, without the question.
  const auto description =
      describe_evidence_claim(run, quotation, chain.dialogue, chain.explicit_member, chain.identity_required);
  if (!description) return chain.finish(ClaimOutcomeTag::unresolved, std::nullopt, false);

  // 5. Early learning.
  bool learned = false;
  // Without a contract or a scalar value, the description is learned before any verdict, so even a
  // claim later rejected for this branch has been offered to memory. Other cases wait until the
  // end, when it is known whether a source-backed exchange was found.
  if (!chain.contract && !scalar_answer(chain)) {
    learn_verified_claim(run, *description, quotation, keys);
    learned = true;
  }

  // 6. Subject identity.
  if (chain.identity_required) {
    const auto identity = compare_subject_identity(run, *chain.anchor, description->identity_text());
    // No decision after two attempts stays open and uncached. An explicit unknown goes further: it
    // is rejected and cached, just like different, but recorded as insufficient.
    if (!identity) return chain.finish(ClaimOutcomeTag::unresolved, std::nullopt, false);
    if (identity->tag != IdentityTag::same) {
      auto record = binding_record(identity->tag == IdentityTag::different, false, *description, identity->reason);
      record.subject_alignment =
          identity->tag == IdentityTag::different ? SubjectAlignment::different : SubjectAlignment::unstated;
      return chain.finish(ClaimOutcomeTag::rejected, std::move(record), true);
    }
  }

  // 7. The host subject binding, by mode.
  HostBinding bound = bind_host_subject(chain, *description);
  // finish already ran inside bind_host_subject; calling it here would record the relation twice.
  if (auto* ended = std::get_if<EvidenceClaimOutcome>(&bound)) return std::move(*ended);
  const std::optional<std::string> host_binding = std::get<std::optional<std::string>>(std::move(bound));

  // 8 to 10. Up to two alignment attempts, each re-checked through the dialogue and finished.
  const AlignmentContract contract = chain.alignment_contract();
  const std::string message = claim_alignment_message(contract, *description, host_binding.has_value());
  std::optional<EvidenceClaimOutcome> final_outcome;
  bool source_backed_fact = false;
  for (int round = 0; round < 2; ++round) {
    auto reply = claim_alignment_attempt(run, contract, message, round == 1, host_binding);
    if (!reply) {
      // A failed first call still gets the review round. A failed second one leaves final_outcome
      // as the first round left it, which may be empty.
      if (round == 0) continue;
      break;
    }
    Attempt attempt{std::move(*reply), AlignmentVerdict::unresolved, description->evidence_claim, false, false};
    attempt.verdict = claim_alignment_verdict(attempt.reply, chain.subject_required());
    const Recheck recheck = dialogue_recheck(chain, *description, host_binding, attempt);
    source_backed_fact = source_backed_fact || attempt.source_backed_fact;
    if (recheck == Recheck::end_unresolved) return EvidenceClaimOutcome{};

    const auto& r = attempt.reply;
    const bool keep_word = parse_span_decision(r.decision) == SpanDecision::keep;
    // Asks for the review round on an open verdict, on a rejected scalar, and on a keep the host
    // rejected although the counterfactual was impossible. The first attempt is then dropped
    // without a record.
    const bool second_wanted = attempt.verdict == AlignmentVerdict::unresolved ||
                               (attempt.verdict == AlignmentVerdict::reject && scalar_answer(chain)) ||
                               (keep_word && attempt.verdict == AlignmentVerdict::reject &&
                                direct_relation_counterfactual_impossible(r));
    if (round == 0 && second_wanted) continue;
    // An open second round doesn't overwrite the outcome the first may have left; without one, the
    // default outcome is used.
    if (round == 1 && attempt.verdict == AlignmentVerdict::unresolved) break;

    // Finishing: the verdict record from the last alignment reply, and its outcome.
    AnswerSpanReply record = finishing_record(chain, attempt, *description);
    bool scalar_produced = false;
    const ClaimOutcomeTag tag = attempt_tag(chain, attempt, record, answer_kind, scalar_produced);
    final_outcome = EvidenceClaimOutcome{tag, std::move(record)};
    // A finished first round is repeated if it ended unresolved, unless the scalar stage refused,
    // or if a confirmation was rejected while the description states a modality. Its outcome stays
    // in place unless the second round finishes too.
    const bool repeat = round == 0 && ((tag == ClaimOutcomeTag::unresolved && !scalar_produced) ||
                                       (tag == ClaimOutcomeTag::rejected && chain.answer_kind == AnswerKind::confirmation &&
                                        !base::is_blank(description->modality)));
    if (!repeat) break;
  }

  // 11. The end: cache, relation, late learning.
  EvidenceClaimOutcome outcome = final_outcome.value_or(EvidenceClaimOutcome{});
  // Serves the contract and scalar cases that step 5 put off, unless a round found a source-backed
  // exchange, kept or not.
  if (!learned && !source_backed_fact) learn_verified_claim(run, *description, quotation, keys);
  return chain.finish(outcome.tag, std::move(outcome.record), outcome.tag != ClaimOutcomeTag::unresolved);
}

}  // namespace corvalune::discover
