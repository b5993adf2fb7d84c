/*
 * Judges whether a candidate fact answers the question by asking a model stage for a comparison
 * and then testing the reply against the packet's own turns. A reply passes in order through
 * answer basis, coherence, cited turns, verdicts and shared grounding, and a failure in any of
 * them voids the attempt and leaves room for one retry. What survives is folded into a keep,
 * reject or unresolved alignment. A keep must also pass the statement audit before it is written
 * as the reply record. The model's verdicts can be lowered or refused on the way, and just the
 * subject's can be raised.
 */
#include "discover/dialogue_graph/correspondence.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/text.h"
#include "discover/dialogue_graph/correspondence_texts.h"
#include "discover/dialogue_graph/statement_audit.h"
#include "discover/words/verification_words.h"
#include "source_validation/literal_span.h"
#include "store/search_words.h"

namespace corvalune::discover::dialogue_graph {
namespace {

namespace ct = correspondence_texts;

// Applied to the ids as the reply lists them, repeats included, and again to a check's gathered
// sources, which for the predicate can include the correspondence's turns.
constexpr std::size_t kMostCitedTurns = 4;
constexpr std::size_t kMostReasonBytes = 1'200;
constexpr std::size_t kMostSourceBytes = 12'000;
constexpr std::size_t kMostRequestBytes = 240;

// The turn pointer refers into the packet, which must outlive the checks. The words are the
// candidate for a supported value and the turn's whole text otherwise.
struct CheckedSource {
  const PacketTurn* turn = nullptr;
  std::string words;
};
// The three named checks of the reply, in its order.
enum class CheckName : std::uint8_t { subject, predicate, value };
constexpr Vocabulary<CheckName, 3> kCheckNameWords{{{
    {CheckName::subject, "subject"},
    {CheckName::predicate, "predicate"},
    {CheckName::value, "value"},
}}};

// Kept in an array in the order subject, predicate, value. checked_alignment and judge pick checks
// by that index, so the order must not change.
struct CheckedCheck {
  CheckName name;
  std::optional<CheckVerdict> verdict;  // none: a word outside the table, refused
  bool not_applicable = false;          // the subject check when there is no anchor to bind
  std::vector<CheckedSource> sources;
  std::string reason;
};

// The anchor's word tokens occur in a row among the text's.
bool names_anchor(std::string_view text, std::string_view anchor) {
  // Matching whole tokens ignores case but keeps word order: the anchor "Ann Lee" is found in "ann
  // lee called" and not in "Lee met Ann". An anchor without word tokens names nothing, since an
  // empty search pattern would otherwise match any text.
  const auto wanted = store::lower_case_word_runs(anchor);
  const auto tokens = store::lower_case_word_runs(text);
  return !wanted.empty() && std::search(tokens.begin(), tokens.end(), wanted.begin(), wanted.end()) != tokens.end();
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Reads the request stage's span; empty when the stage produced nothing.
std::string request_span(DialogueRun& run, const CorrespondenceContext& context) {
  std::string message = "Question: " + context.question;
  if (context.branch_request) message += "\nFrozen branch request: " + *context.branch_request;
  std::string span;
  // An object that does not parse is declined, so the stage reader can offer its next one. A
  // failed call leaves the span empty, which literal_request later treats as no request.
  run.ask({"verify-dialogue-question-request", ct::kRequestInstruction, std::move(message), 180},
          [&](std::string_view json) {
            auto read = parse_request_witness(json);
            if (!read) return false;
            span = std::move(read->utterance_request_span);
            return true;
          });
  return span;
}

// A span counts only if it is not blank, has at most 240 bytes and matches the question as a
// quote, so wording the model made up is not taken as the user's request.
bool literal_request(std::string_view span, std::string_view question) {
  return !base::is_blank(span) && span.size() <= kMostRequestBytes &&
         source_validation::quote_matches_source(span, question);
}

// The outcome of the checks, kept as values until it is written as the alignment record.
enum class Decision : std::uint8_t { keep, reject, unresolved };
constexpr Vocabulary<Decision, 3> kDecisionWords{{{
    {Decision::keep, "KEEP"},
    {Decision::reject, "REJECT"},
    {Decision::unresolved, "UNRESOLVED"},
}}};

// The defaults claim nothing: an alignment that no check has filled in is unresolved, not kept.
struct Alignment {
  Decision decision = Decision::unresolved;
  SubjectAlignment subject = SubjectAlignment::not_applicable;
  PredicateAlignment predicate = PredicateAlignment::unstated;
  ValueRole value = ValueRole::unstated;
  std::string reason;
};

// The alignment of the three checked checks (subject, predicate, value) and their reasons.
Alignment checked_alignment(const std::array<CheckedCheck, 3>& checks,
                            const std::vector<std::string>& reasons, bool anchored) {
  // A subject check with nothing to bind must not block a keep, so it counts as holding whatever
  // verdict the model gave.
  const auto holds = [](const CheckedCheck& c) { return c.not_applicable || c.verdict == CheckVerdict::support; };
  const bool keep = std::all_of(checks.begin(), checks.end(), holds);
  const bool refuted = std::any_of(checks.begin(), checks.end(), [](const auto& c) {
    return !c.not_applicable && c.verdict == CheckVerdict::refute;
  });
  // Maps a verdict to the word of the factor at hand. A check that does not apply gives the
  // unstated word, and the unanchored subject gets its own not_applicable value below.
  const auto factor = [](const CheckedCheck& c, auto support, auto refute, auto unstated) {
    if (c.not_applicable) return unstated;
    return c.verdict == CheckVerdict::support  ? support
           : c.verdict == CheckVerdict::refute ? refute
                                               : unstated;
  };
  Alignment out;
  // A single refuted check outweighs an unresolved one. Support, refute, unresolved gives a
  // reject; support, unresolved, support stays unresolved; a keep needs all the applicable checks
  // supported.
  out.decision = keep ? Decision::keep : refuted ? Decision::reject : Decision::unresolved;
  out.subject = anchored ? factor(checks[0], SubjectAlignment::same, SubjectAlignment::different,
                                  SubjectAlignment::unstated)
                         : SubjectAlignment::not_applicable;
  out.predicate = factor(checks[1], PredicateAlignment::entailed, PredicateAlignment::different,
                         PredicateAlignment::unstated);
  out.value = factor(checks[2], ValueRole::requested_slot, ValueRole::different_slot, ValueRole::unstated);
  // Walks the reasons rather than the three checks, because judge may have appended a further one
  // for a question-only exchange.
  for (std::size_t i = 0; i < reasons.size(); ++i) out.reason += (i ? "; " : "") + reasons[i];
  return out;
}

// The record of an alignment: only a kept one is entailed with no counterfactual.
ClaimAlignmentReply alignment_record(Alignment alignment) {
  const bool keep = alignment.decision == Decision::keep;
  ClaimAlignmentReply out;
  out.decision = kDecisionWords.word(alignment.decision);
  out.relationship = kRelationshipWords.word(keep ? Relationship::entailed : Relationship::insufficient);
  out.counterfactual =
      kCounterfactualWords.word(keep ? Counterfactual::impossible : Counterfactual::possible);
  out.subject_alignment = kSubjectAlignmentWords.word(alignment.subject);
  out.predicate_alignment = kPredicateAlignmentWords.word(alignment.predicate);
  out.value_role = kValueRoleWords.word(alignment.value);
  out.temporal_fit = kTemporalFitWords.word(TemporalFit::not_temporal);
  out.reason = std::move(alignment.reason);
  return out;
}

// Answer basis of a question-only exchange: a report of an utterance needs the question's literal request.
bool answer_basis_holds(const CorrespondenceContext& context, RelationSelection& reply,
                        const std::string& span) {
  // Without a literal request the model's own choice is overridden: the basis becomes
  // establish_fact and its span is dropped, so the reply passes here but cannot count as a report
  // of an utterance.
  if (!literal_request(span, context.question)) {
    reply.answer_basis = AnswerBasis::establish_fact;
    reply.utterance_request_span.clear();
  } else if (reply.answer_basis == AnswerBasis::report_utterance) {
    // The span from the separate request stage replaces the one in this reply, so the basis rests
    // on text already matched against the question.
    reply.utterance_request_span = span;
  }
  // With a literal request, a reply that chooses establish_fact yet still carries a request span
  // contradicts itself and fails the attempt.
  return reply.answer_basis == AnswerBasis::unresolved ||
         (reply.answer_basis == AnswerBasis::establish_fact && reply.utterance_request_span.empty()) ||
         (reply.answer_basis == AnswerBasis::report_utterance &&
          literal_request(reply.utterance_request_span, context.question));
}

// Whether the quantity correspondence is coherent (a direct or equivalent relation through a candidate
// turn, both properties named); none when it is unusable or contradicts the checks.
std::optional<bool> correspondence_coherence(const TurnPacket& packet, const RelationSelection& reply) {
  // None and false differ for the caller. None voids the attempt, while false lets judging go on
  // with a supported predicate or value lowered to unresolved.
  if (!reply.correspondence) return std::nullopt;
  const QuantityCorrespondence& correspondence = *reply.correspondence;
  const auto relation = correspondence.relation;
  if (!relation) return std::nullopt;
  if (correspondence.turn_ids.size() > kMostCitedTurns) return std::nullopt;
  bool candidate_turn = false;
  for (const auto& id : correspondence.turn_ids) {
    const PacketTurn* turn = packet.find(id);
    if (!turn) return std::nullopt;
    candidate_turn = candidate_turn || turn->contains_candidate;
  }
  const bool matching =
      relation == CorrespondenceRelation::direct || relation == CorrespondenceRelation::equivalent;
  const bool coherent = matching && candidate_turn && !base::is_blank(correspondence.source_property) &&
                        !base::is_blank(correspondence.requested_property);
  // A coherent correspondence says the measured and requested properties match, so a predicate
  // left unresolved contradicts it.
  if (coherent && reply.predicate.verdict == CheckVerdict::unresolved) return std::nullopt;
  // Here the reply claims a match and supports predicate and value, but lacks a candidate turn or
  // a named property. That is refused unless the subject is refuted, because the refutation can
  // decide the outcome without the correspondence.
  if (matching && !coherent && reply.subject.verdict != CheckVerdict::refute &&
      reply.predicate.verdict == CheckVerdict::support && reply.value.verdict == CheckVerdict::support)
    return std::nullopt;
  return coherent;
}

// The three checks with the turns each cites; a supported value cites the candidate itself. None when a
// check cites too many turns, an unknown one, or a value turn that does not hold the candidate.
std::optional<std::array<CheckedCheck, 3>> checked_checks(const TurnPacket& packet,
                                                          std::string_view candidate,
                                                          const RelationSelection& reply, bool coherent) {
  std::array<CheckedCheck, 3> checks{
      {{CheckName::subject, reply.subject.verdict, false, {}, reply.subject.reason},
       {CheckName::predicate, reply.predicate.verdict, false, {}, reply.predicate.reason},
       {CheckName::value, reply.value.verdict, false, {}, reply.value.reason}}};
  const std::array<const SelectedCheck*, 3> selected{&reply.subject, &reply.predicate, &reply.value};
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto& check = checks[i];
    // Counted before repeats are dropped, so five ids fail even if two of them are the same.
    if (selected[i]->turn_ids.size() > kMostCitedTurns) return std::nullopt;
    std::vector<std::string> seen;
    for (const auto& id : selected[i]->turn_ids) {
      if (listed(seen, id)) continue;
      seen.push_back(id);
      const PacketTurn* turn = packet.find(id);
      if (!turn) return std::nullopt;
      if (check.name == CheckName::value && check.verdict == CheckVerdict::support) {
        // Each turn cited for a supported value must itself contain the candidate; one that does
        // not fails the whole reply, not just that citation.
        if (!source_validation::quote_matches_source(candidate, turn->text)) return std::nullopt;
        check.sources.push_back({turn, std::string(candidate)});
      } else {
        check.sources.push_back({turn, turn->text});
      }
    }
    // Without coherence, support for the predicate or value has no basis and is lowered. This must
    // come before the next test, so that a lowered predicate does not take on the correspondence's
    // turns.
    if (check.name != CheckName::subject && check.verdict == CheckVerdict::support && !coherent)
      check.verdict = CheckVerdict::unresolved;
    if (check.name == CheckName::predicate && check.verdict != CheckVerdict::unresolved) {
      // A decided predicate also answers for the turns of the correspondence. Both dereferences
      // rely on correspondence_coherence having run first: it returns a value only when the
      // correspondence exists and each of its ids is in the packet.
      for (const auto& id : reply.correspondence->turn_ids) {
        if (listed(seen, id)) continue;
        seen.push_back(id);
        check.sources.push_back({packet.find(id), packet.find(id)->text});
      }
    }
  }
  return checks;
}

// Each check's verdict against its sources; the reasons, or none when a check does not hold up.
std::optional<std::vector<std::string>> settle_verdicts(std::array<CheckedCheck, 3>& checks,
                                                        std::string_view candidate,
                                                        const SupportingExchange& exchange,
                                                        bool independent_same,
                                                        const std::optional<std::string>& anchor) {
  std::vector<std::string> reasons;
  for (auto& check : checks) {
    if (!check.verdict) return std::nullopt;
    // The source limit is tested again because the predicate may have grown. Three turns of its
    // own plus two new ones from the correspondence make five, which is refused.
    if (check.sources.size() > kMostCitedTurns || check.reason.size() > kMostReasonBytes) return std::nullopt;
    bool inside_candidate = false, anchor_named = false;
    for (const auto& source : check.sources) {
      // A turn may be in the packet and still be refused here, as only turns of the supporting
      // exchange may carry a verdict.
      if (!listed(exchange.exchange_turn_ids, source.turn->id) || source.words.size() > kMostSourceBytes ||
          !source_validation::quote_matches_source(source.words, source.turn->text))
        return std::nullopt;
      // Needs both a turn flagged as holding the candidate and words that lie within the
      // candidate. A supported value without such a source is refused below, even if its turns
      // happen to repeat the same text.
      inside_candidate = inside_candidate || (source.turn->contains_candidate &&
                                              source_validation::quote_matches_source(source.words, candidate));
      // The anchor may appear in what was said or in the speaker's name, so someone talking about
      // themselves need not say their own name.
      anchor_named = anchor_named || (anchor && (names_anchor(source.turn->text, *anchor) ||
                                                 (source.turn->speaker && names_anchor(*source.turn->speaker, *anchor))));
    }
    const bool subject = check.name == CheckName::subject;
    const CheckVerdict verdict = *check.verdict;
    // A decided verdict needs at least one cited turn. The exception is a supported subject when
    // there is no anchor to bind, or when the caller has already bound it independently.
    if (check.sources.empty() && verdict != CheckVerdict::unresolved &&
        !(subject && verdict == CheckVerdict::support && (!anchor || independent_same)))
      return std::nullopt;
    if (check.name == CheckName::value && verdict == CheckVerdict::support && !inside_candidate)
      return std::nullopt;
    // Citing turns is not enough for an anchored subject: one of them must name the anchor, unless
    // the independent binding vouches for it.
    if (subject && verdict == CheckVerdict::support && anchor && !independent_same && !anchor_named)
      return std::nullopt;
    // From here the subject's verdict is ignored, so without an anchor even a refuted subject
    // cannot cause a reject.
    if (subject && !anchor) check.not_applicable = true;
    // The independent binding fills in an undecided subject only. A refuted one stands and still
    // leads to a reject.
    if (subject && anchor && independent_same && verdict == CheckVerdict::unresolved)
      check.verdict = CheckVerdict::support;
    reasons.push_back(std::string(kCheckNameWords.word(check.name)) + ": " + check.reason);
  }
  return reasons;
}

// Grounding across the checks: one recording, one evidence key shared with a candidate turn.
bool grounded_in_one_recording(const std::array<CheckedCheck, 3>& checks, const TurnPacket& packet) {
  std::vector<const PacketTurn*> turns;
  for (const auto& check : checks) {
    for (const auto& source : check.sources) turns.push_back(source.turn);
  }
  // A reply whose checks cite nothing at all fails here, even when its verdicts are all
  // unresolved.
  if (turns.empty()) return false;
  const std::int64_t recording = turns.front()->session_id;
  if (std::any_of(turns.begin(), turns.end(), [&](const PacketTurn* t) { return t->session_id != recording; }))
    return false;
  // Trying the first turn's keys is enough, since a key shared by all cited turns must be among
  // them. The candidate turn with that key may be any turn of the same recording in the packet and
  // need not be cited.
  return std::any_of(
      turns.front()->evidence_keys.begin(), turns.front()->evidence_keys.end(), [&](const std::string& key) {
        const auto carries = [&](const PacketTurn& t) { return listed(t.evidence_keys, key); };
        return std::all_of(turns.begin(), turns.end(), [&](const PacketTurn* t) { return carries(*t); }) &&
               std::any_of(packet.turns.begin(), packet.turns.end(), [&](const PacketTurn& t) {
                 return t.session_id == recording && t.contains_candidate && carries(t);
               });
      });
}

// One reply judged; none fails the attempt.
std::optional<Alignment> judge(const CorrespondenceContext& context, const TurnPacket& packet,
                               std::string_view candidate, const SupportingExchange& exchange,
                               RelationSelection reply, bool question_variant, const std::string& span,
                               bool independent_same, const std::optional<std::string>& anchor) {
  // Runs first because it may rewrite the reply's answer basis, which the question-only rules
  // below read.
  if (question_variant && !answer_basis_holds(context, reply, span)) return std::nullopt;
  const auto coherent = correspondence_coherence(packet, reply);
  if (!coherent) return std::nullopt;
  auto checks = checked_checks(packet, candidate, reply, *coherent);
  if (!checks) return std::nullopt;
  auto reasons = settle_verdicts(*checks, candidate, exchange, independent_same, anchor);
  if (!reasons) return std::nullopt;
  if (!grounded_in_one_recording(*checks, packet)) return std::nullopt;

  // Question-only rules.
  auto& predicate = (*checks)[1].verdict;
  // A question does not by itself establish the fact it mentions. Unless the user asked what was
  // said, predicate support drops to unresolved, so the exchange cannot be kept, though a refuted
  // check can still reject it.
  if (question_variant && reply.answer_basis != AnswerBasis::report_utterance) {
    if (predicate == CheckVerdict::support) predicate = CheckVerdict::unresolved;
    reasons->emplace_back(ct::kQuestionOnlyPremise);
  }
  // Matters for exchanges that are not question-only, which skip the block above: an unresolved
  // basis rules out a keep for them as well.
  if (reply.answer_basis == AnswerBasis::unresolved && predicate == CheckVerdict::support)
    predicate = CheckVerdict::unresolved;

  return checked_alignment(*checks, *reasons, anchor.has_value());
}

}  // namespace

std::string correspondence_instruction(bool question_variant, const StateContract& contract) {
  std::string instruction(question_variant ? ct::kQuestionComparison : ct::kStatementComparison);
  if (contract.requests_fact_time()) {
    // If the chosen text does not contain the time sentence, the instruction is returned
    // unchanged.
    const auto at = instruction.find(ct::kTimeSentence);
    if (at != std::string::npos) instruction.replace(at, ct::kTimeSentence.size(), ct::kTimeReplacement);
  }
  return instruction;
}

std::optional<ClaimAlignmentReply> check_fact_correspondence(DialogueRun& run, const CorrespondenceContext& context,
                                                             const TurnPacket& packet, std::string_view candidate,
                                                             const SupportingExchange& exchange, std::string message,
                                                             bool independent_binding_same,
                                                             const std::optional<std::string>& subject_anchor,
                                                             std::optional<std::uint64_t> branch_index) {
  const bool question_variant = exchange.kind == ExchangeKind::question_only;
  const std::string instruction = correspondence_instruction(question_variant, context.contract);
  // Asked once, before the loop, so both attempts are judged against the same span and a retry
  // costs no second request call.
  const std::string span = question_variant ? request_span(run, context) : std::string();
  const std::string_view label = question_variant ? "verify-dialogue-question-relation" : "verify-dialogue-relation";
  std::optional<Alignment> verdict;
  // A failed call, an unreadable reply and a reply that judge refuses each use up one of the two
  // attempts. The message is copied each time because the second attempt needs it again with the
  // retry note.
  for (int attempt = 0; attempt < 2 && !verdict; ++attempt) {
    std::string user = message;
    if (attempt == 1) user += "\n" + std::string(ct::kCorrespondenceRetryNote);
    run.ask({label, instruction, std::move(user), 900}, [&](std::string_view json) {
      auto reply = parse_relation_selection(json);
      if (!reply) return false;
      verdict = judge(context, packet, candidate, exchange, std::move(*reply), question_variant, span,
                      independent_binding_same, subject_anchor);
      // Takes the reply once it parses, even if judge gave none. A reply that breaks the rules
      // therefore leads to the next attempt, not to another JSON object from the same reply.
      return true;
    });
  }
  if (!verdict) return std::nullopt;
  // The audit can only lower a result, so it is run for a keep alone and other decisions go
  // straight to the record.
  if (verdict->decision == Decision::keep) {
    const auto branch = branch_index ? std::optional<std::int64_t>(static_cast<std::int64_t>(*branch_index))
                                     : std::nullopt;
    const SpanDecision audit = audit_statement_status(run, packet, exchange, context.contract, branch);
    if (audit != SpanDecision::keep) {
      const bool rejected = audit == SpanDecision::reject;
      // Decision and predicate change together, so the record does not show an entailed predicate
      // beside a reject. Subject and value keep their findings, and alignment_record then writes
      // the relationship as insufficient.
      verdict->decision = rejected ? Decision::reject : Decision::unresolved;
      verdict->predicate = rejected ? PredicateAlignment::different : PredicateAlignment::unstated;
      verdict->reason += ct::kModalityNotEstablished;
    }
  }
  return alignment_record(std::move(*verdict));
}

}  // namespace corvalune::discover::dialogue_graph
