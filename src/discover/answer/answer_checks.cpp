/*
 * Trims and corrects a finished answer, so that what stays shown rests on its passages or is
 * marked unverified. Three entry points each rewrite the caller's vector of lines in place:
 * audit_answer_focus asks a model whether the answer meets the question, check_line_support
 * applies the host's own reading of the cited passages, and atomize_answer has a model split lines
 * into claims and judge them. When lines fall, all three can rebuild the answer through
 * fact_only_lines from facts the run already accepted. A model's reply acts on the lines only
 * after its ids have been matched exactly against what was sent. The run context carries the
 * evidence they read and the first note of why something went unchecked.
 */
#include "discover/answer/answer_checks.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <unicode/uchar.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "discover/answer/answer_facts.h"
#include "discover/answer/answer_language.h"
#include "discover/answer/answer_replies.h"
#include "discover/answer/answer_writer.h"
#include "discover/answer/line_support.h"
#include "discover/run/exhaustive_common.h"
#include "discover/run/model_call.h"
#include "discover/answer/number_reading.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/stage_records.h"
#include "discover/run/text_matching.h"
#include "discover/words/verification_words.h"
#include "discover/words/words.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

// relation_display_text looks for this with starts_with, so wording, case and the trailing space
// all count. A claim that no longer matches is shown whole instead of its quote.
constexpr std::string_view kCanonicalDialoguePrefix = "In the canonical dialogue, the exact answer ";

// The roster rules told here are the ones check_focus_reply enforces: optional ids start at
// line-2, `reviewed` has them all in order, and `keep` repeats none. If text and check drift
// apart, replies are turned away and no line is trimmed.
constexpr std::string_view kFocusInstruction =
    "You are shown a question and a numbered answer somebody wrote from meeting transcripts. Judge whether "
    "it "
    "responds to the question, and audit whether each optional line belongs in that answer. You are not "
    "judging "
    "whether the claims are true; an earlier evidence pass already did that.\n\n"
    "ANSWERED: it states something the question asked for, even partly.\n"
    "REFUSED: it says the transcripts do not cover the question. That is a valid answer and is not a "
    "failure.\n"
    "EVADED: it describes what the transcripts contain, or says the question cannot be answered while also "
    "stating the facts that answer it, or answers a different question.\n\n"
    "Say EVADED only when you are sure. An answer that states anything the question asked for is "
    "ANSWERED.\n\n"
    "The host always preserves line-1 as the direct answer. Put the ID of every listed optional line into "
    "`reviewed`. Put a line into `keep` only when it states another distinct value the question requests or "
    "is "
    "necessary to explain how the direct answer follows. Repetitions, an unrequested meeting title or date, "
    "an "
    "attendee-status sentence, or nearby discussion are not kept merely because they are true. A question "
    "asking who wants the person or people, not the date and title of their meeting; a question asking when "
    "wants the time, not the attendee roster. For a multi-part question keep every line that answers one of "
    "its "
    "requested parts.\n\n"
    "Copy every optional line ID exactly once into `reviewed`, in the displayed order. `keep` must be a "
    "subset "
    "of `reviewed`. With no optional lines, both arrays are empty.\n\n"
    "For EVADED, copy the smallest exact span of the question that identifies the requested slot into "
    "`question_span` and the smallest exact span of the answer that shows the different slot or evasion into "
    "`answer_span`. The host checks both spans literally; never paraphrase them. For ANSWERED or REFUSED, "
    "leave "
    "both span fields empty.\n\n"
    "Reply with exactly one JSON object and no prose:\n"
    R"({"verdict":"ANSWERED|REFUSED|EVADED","reviewed":["line-2"],"keep":[],"question_span":"exact words or empty","answer_span":"exact words or empty"})";

// atomization_valid holds replies to this id scheme: L ids count through one chunk, and A ids
// start again at A1 in each line.
constexpr std::string_view kAtomizeInstruction =
    "You decompose a finished answer about saved meeting transcripts into atomic factual claims. This is "
    "decomposition only: you do not see evidence and must not judge, correct, strengthen, weaken, translate "
    "or "
    "add a claim.\n\n"
    "Copy every displayed L id exactly once and in order. For each line, write the smallest complete set of "
    "standalone claims that preserves every factual assertion in that line. One atom contains one "
    "subject-predicate-object/value relation, including its negation, timeframe, modality and attribution. "
    "Split conjunctions when they assert independently checkable facts. Keep attribution such as `Maria "
    "said`, "
    "tentativeness such as `aiming for`, and approximation inside the atom they qualify. Do not turn style, "
    "a "
    "heading, or a citation into a claim.\n\n"
    "Atom IDs are host-owned by position: use A1, A2 and so on independently inside each line, without gaps "
    "or "
    "duplicates. A factual line must have at least one atom. Return only this JSON shape:\n"
    R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"one standalone claim"}]}]})";

// The words asked for decide what atomize_chunk does with a line: INCOMPLETE replaces the line
// whatever its atoms got, and of the atoms only SUPPORT survives, REFUTE and NEI being dropped
// alike.
constexpr std::string_view kAtomVerifyInstruction =
    "You independently audit atomic claims from a finished answer against only the accepted cited facts "
    "displayed for that answer line. Transcript evidence says what participants said; it does not establish "
    "outside-world truth.\n\n"
    "First audit the decomposition: COMPLETE only when the supplied atoms together preserve every factual "
    "assertion, attribution, negation, timeframe, modality, quantity and relation of the line without adding "
    "anything; otherwise INCOMPLETE.\n\n"
    "Then classify each atom independently:\n"
    "- SUPPORT: the accepted cited facts directly state or entail the whole atom.\n"
    "- REFUTE: they directly establish its opposite.\n"
    "- NEI: they are absent, merely related, or leave any part of the atom open.\n\n"
    "Lexical or topical overlap is not support. A consequence, cadence, date, actor, population or value "
    "near "
    "the requested property is still NEI when that exact relation is not established. A citation ID is "
    "provenance, not a positive vote. Use no outside knowledge, and never use one line's facts for another "
    "line.\n\n"
    "Co-occurrence is not a relation. Facts that separately establish A and B do not support `A because of "
    "B`, "
    "`A was decided by B` or `A belongs to B` unless a fact establishes that exact link; keep such a "
    "connector "
    "inside its atom, which is NEI when only its endpoints are supported.\n\n"
    "Copy every L and A id exactly once and in order. Return only this JSON shape:\n"
    R"({"lines":[{"id":"L1","decomposition":"COMPLETE|INCOMPLETE","atoms":[{"id":"A1","verdict":"SUPPORT|REFUTE|NEI","reason":"one short sentence"}]}]})";

// At most this many lines go to one atomization: the reply schemas admit six.
constexpr std::size_t kAtomizeChunk = 6;
// Limits both an atom's claim and the reason given with its verdict, measured with
// base::scalar_count and not in bytes.
constexpr std::size_t kMostClaimCharacters = 600;

std::optional<FocusVerdict> focus_verdict(std::string_view text) {
  return parse_word<kFocusVerdictWords, WordFold::upper>(text);
}
// The verdict's word as the run stores it.
std::optional<std::string> focus_verdict_word(std::string_view text) {
  const auto verdict = focus_verdict(text);
  if (!verdict) return std::nullopt;
  return std::string(kFocusVerdictWords.word(*verdict));
}

// The optional-line roster checks; the kept positions or the error text.
Result<std::set<std::size_t>> check_focus_reply(const AnswerFocusReply& reply, std::size_t lines) {
  if (!focus_verdict(reply.verdict)) return fail(uncoded, "answer focus audit returned an invalid verdict");
  // Line-1 is never listed, so an answer of 3 lines needs exactly 2 reviewed ids, line-2 then
  // line-3. The max makes an empty answer count as one line, which then expects an empty list.
  bool exact = reply.reviewed.size() + 1 == std::max<std::size_t>(lines, 1);
  for (std::size_t k = 0; exact && k < reply.reviewed.size(); ++k)
    exact = reply.reviewed[k] == fmt::format("line-{}", k + 2);
  if (!exact) return fail(uncoded, "answer focus audit did not review the exact optional-line roster");
  std::set<std::size_t> kept;
  for (const auto& id : reply.keep) {
    std::optional<std::size_t> position;
    // Positions are zero-based while ids count from one, so "line-3" gives position 2. Starting at
    // 1 makes "line-1" an unknown id here: the direct answer is not the model's to keep or drop.
    for (std::size_t p = 1; p < lines; ++p) {
      if (id == fmt::format("line-{}", p + 1)) position = p;
    }
    if (!position) return fail(uncoded, "answer focus audit kept an unknown line");
    if (!kept.insert(*position).second) return fail(uncoded, "answer focus audit duplicated a kept line");
  }
  return kept;
}

bool line_cites(const AnswerLine& line, std::string_view key) {
  return std::find(line.evidence_keys.begin(), line.evidence_keys.end(), key) != line.evidence_keys.end();
}

// The cited facts of one key for the verify message.
std::vector<std::string> key_facts(const RunContext& run, const std::string& key,
                                   std::span<const MemberRow> members,
                                   std::span<const std::string> recording_keys) {
  std::vector<std::string> facts;
  // Each source puts its own label before the fact, and push_cited_fact compares the labelled
  // text. A proposition and a transcript span with the same words are therefore both listed, while
  // the same span found in two relations is listed once.
  for (const auto& [branch, relations] : run.contracts.claim_relations) {
    for (const auto& relation : relations) {
      // The same test as in direct_relations: a relation that is not direct support must not reach
      // the verifier as an accepted fact.
      if (relation.relation != ClaimRelation::support || !relation.is_direct_support()) continue;
      // A relation may rest on several keys, and it is then offered under each of them.
      if (std::find(relation.evidence.begin(), relation.evidence.end(), key) == relation.evidence.end())
        continue;
      if (!base::is_blank(relation.evidence_claim))
        push_cited_fact(facts, "Verified evidence proposition: " + relation.evidence_claim);
      if (!base::is_blank(relation.quote))
        push_cited_fact(facts, "Exact accepted transcript span: " + relation.quote);
    }
  }
  for (const auto& row : members) {
    if (row.evidence_key != key) continue;
    // The canonical exchange text is preferred, and the row's own text stands in when there is
    // none.
    push_cited_fact(facts, "Exact accepted overview finding: " +
                               canonical_exchange_text(run, row.evidence_key, row.text).value_or(row.text));
  }
  for (const auto& [branch, results] : run.answer.deterministic_results) {
    for (const auto& result : results) {
      if (result.evidence_key == key)
        push_cited_fact(facts, "Verified deterministic result: " + result.result +
                                   "; calculation: " + result.calculation);
    }
  }
  // Recording fields are given only for keys the run counts as whole recordings; any other key
  // gets none, even if its recording has such fields.
  if (std::find(recording_keys.begin(), recording_keys.end(), key) != recording_keys.end()) {
    for (const auto& fact : recording_facts(run, key))
      push_cited_fact(facts, "Accepted recording field requested by the question: " + fact);
  }
  return facts;
}

// One misfit refuses the whole reply, because atomize_chunk and verify_message then pair lines and
// atoms by index alone. Two lines sent must come back as L1 and L2, in that order.
bool atomization_valid(const AtomizeRecord& reply, std::size_t lines) {
  if (reply.lines.size() != lines) return false;
  for (std::size_t k = 0; k < reply.lines.size(); ++k) {
    const auto& line = reply.lines[k];
    if (line.id != fmt::format("L{}", k + 1)) return false;
    // A line with no atoms would reach atomize_chunk with nothing kept and be dropped without a
    // judgement, so an empty list fails the reply.
    if (line.atoms.empty() || line.atoms.size() > 8) return false;
    for (std::size_t j = 0; j < line.atoms.size(); ++j) {
      const auto& atom = line.atoms[j];
      if (atom.id != fmt::format("A{}", j + 1) || base::is_blank(atom.claim) ||
          base::scalar_count(atom.claim) > kMostClaimCharacters)
        return false;
    }
  }
  return true;
}

// Expects atoms that already passed atomization_valid. Every count and id must mirror them, since
// a verdict is later applied to the claim at the same index; one missing or swapped atom would
// credit a claim with another's verdict.
bool verification_valid(const AtomVerifyRecord& reply, const AtomizeRecord& atoms) {
  if (reply.lines.size() != atoms.lines.size()) return false;
  for (std::size_t k = 0; k < reply.lines.size(); ++k) {
    const auto& line = reply.lines[k];
    if (line.id != atoms.lines[k].id) return false;
    // A decomposition or verdict that holds no value is refused here, so that atomize_chunk never
    // mistakes it for INCOMPLETE or for an unsupported atom.
    if (!line.decomposition.value()) return false;
    if (line.atoms.size() != atoms.lines[k].atoms.size()) return false;
    for (std::size_t j = 0; j < line.atoms.size(); ++j) {
      const auto& atom = line.atoms[j];
      if (atom.id != atoms.lines[k].atoms[j].id) return false;
      if (!atom.verdict.value()) return false;
      // The reason may be blank, but not overlong; nothing else here reads it.
      if (base::scalar_count(atom.reason) > kMostClaimCharacters) return false;
    }
  }
  return true;
}

// Needs one entry in `atoms` for each line, which atomization_valid has established before the
// call. Facts are gathered per line from that line's own keys, so the verifier cannot lean on what
// another line cites.
std::string verify_message(const RunContext& run, std::span<const AnswerLine> lines,
                           const AtomizeRecord& atoms) {
  const auto members = exhaustive_member_rows(run);
  const auto recording_keys = whole_recording_keys(run);
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const auto& line = lines[k];
    std::string keys;
    for (const auto& key : line.evidence_keys) keys += (keys.empty() ? "" : ", ") + key;
    if (keys.empty()) keys = "none";
    out += fmt::format("{}\nOriginal line: {}\nCited evidence IDs: {}\n", atoms.lines[k].id,
                       base::collapse_white_space(line.text), keys);
    for (const auto& atom : atoms.lines[k].atoms)
      out += fmt::format("{} | {}\n", atom.id, base::collapse_white_space(atom.claim));
    out += "Accepted cited facts for this line only:\n";
    bool any = false;
    for (const auto& key : line.evidence_keys) {
      // Repeats are removed within one key only: a fact that two cited keys share is printed under
      // both, each time with its own key.
      for (const auto& fact : key_facts(run, key, members, recording_keys)) {
        out += fmt::format("- {}: {}\n", key, fact);
        any = true;
      }
    }
    // An uncited line, or one whose keys have no accepted facts, says so outright, so the heading
    // above is never left with nothing under it.
    if (!any) out += "- none\n";
    if (k + 1 < lines.size()) out += "\n";
  }
  return out;
}

// One chunk of at most six lines: the lines the verdicts leave, or none when the chunk stays unchecked.
std::optional<std::vector<AnswerLine>> atomize_chunk(RunContext& run, std::span<const AnswerLine> lines) {
  // Ids restart with each chunk: the seventh line of a long answer is L1 of the second chunk. They
  // mean nothing outside this call.
  std::string user = "Finished answer lines:\n";
  for (std::size_t k = 0; k < lines.size(); ++k)
    user += fmt::format("{}L{} | {}", k ? "\n" : "", k + 1, base::collapse_white_space(lines[k].text));
  const auto atomized =
      run_json_stage(run, "answer-atomize", kAtomizeInstruction, std::move(user), 512, 0.1f);
  if (atomized.kind != StageOutcome::Kind::reply) return std::nullopt;
  // Both replies are read against their schemas and must be whole: a reply the token limit cut off may
  // have lost a claim, or stop right after a verdict, and closing it would read as a judgement never made.
  const auto atoms =
      read_stage_record<AtomizeRecord>("answer-atomize", atomized.text, run.switches, WholeReply::required);
  // Checked before the second model call, whose message indexes into these atoms; a bad
  // decomposition ends the chunk without spending that call.
  if (!atoms || !atomization_valid(*atoms, lines.size())) return std::nullopt;

  const auto verified = run_json_stage(run, "answer-atom-verify", kAtomVerifyInstruction,
                                       verify_message(run, lines, *atoms), 512, 0.1f);
  if (verified.kind != StageOutcome::Kind::reply) return std::nullopt;
  const auto verdicts = read_stage_record<AtomVerifyRecord>("answer-atom-verify", verified.text, run.switches,
                                                            WholeReply::required);
  if (!verdicts || !verification_valid(*verdicts, *atoms)) return std::nullopt;

  std::vector<AnswerLine> out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const auto& verdict = verdicts->lines[k];
    // When the atoms do not cover the line, their verdicts cannot speak for it. Its accepted facts
    // take its place, and if its keys lead to none the line disappears.
    if (verdict.decomposition != Decomposition::complete) {
      for (auto& line : fact_only_lines(run, lines.subspan(k, 1))) out.push_back(std::move(line));
      continue;
    }
    std::vector<std::string> kept;
    for (std::size_t j = 0; j < verdict.atoms.size(); ++j) {
      if (verdict.atoms[j].verdict == AtomVerdict::support)
        kept.emplace_back(base::trim(atoms->lines[k].atoms[j].claim));
    }
    // Nothing in the line was supported, so it is left out. If this happens to every line the
    // result is an empty vector, which is a judgement, unlike the nullopt returned for a chunk
    // that could not be judged.
    if (kept.empty()) continue;
    // With every atom supported, the original line goes back untouched, keeping its wording and
    // flags instead of being broken into claims.
    if (kept.size() == verdict.atoms.size()) {
      out.push_back(lines[k]);
      continue;
    }
    // With verdicts SUPPORT, NEI, SUPPORT, the line becomes two lines, one for each supported
    // claim. Each inherits all the keys of the original, and counts as supported only if there are
    // any.
    for (auto& claim : kept)
      out.push_back({std::move(claim), lines[k].evidence_keys, !lines[k].evidence_keys.empty(), false});
  }
  return out;
}

// Said in place of an answer none of whose lines survived its checks.
AnswerLine not_established_line() { return AnswerLine{std::string(kNoEvidenceAnswer), {}, false, false}; }

}  // namespace

// Normally the claim is shown, with the quote as the fallback for a blank claim. A canonical
// dialogue claim gives way to its quote, unless that is blank. The result is empty only when both
// texts are blank.
std::string relation_display_text(const ClaimEvidenceRelationView& relation) {
  const std::string quote(base::trim(relation.quote));
  if (relation.evidence_claim.starts_with(kCanonicalDialoguePrefix) && !quote.empty()) return quote;
  const std::string claim(base::trim(relation.evidence_claim));
  return claim.empty() ? quote : claim;
}

// The pointers lead into run.contracts.claim_relations, so they hold only while that stays
// unchanged. atomize_answer keeps them across its model calls.
std::vector<const ClaimEvidenceRelationView*> direct_relations(const RunContext& run) {
  std::vector<const ClaimEvidenceRelationView*> out;
  for (const auto& [branch, relations] : run.contracts.claim_relations) {
    for (const auto& relation : relations) {
      if (relation.relation == ClaimRelation::support && relation.is_direct_support())
        out.push_back(&relation);
    }
  }
  return out;
}

// `required` overrides the model's choice, so that no required key loses its last citing line.
// With four lines, kept {2} and a required key cited only at positions 1 and 3, retained starts as
// {0, 2}; neither cites the key, so position 1 is added and position 3 is dropped.
void apply_focus_keep(std::vector<AnswerLine>& lines, const std::set<std::size_t>& kept,
                      std::span<const std::string> required) {
  if (lines.size() < 2) return;
  std::set<std::size_t> retained = {0};
  for (std::size_t position : kept) {
    if (position < lines.size()) retained.insert(position);
  }
  for (const auto& key : required) {
    // Looks at everything retained so far, including lines added for earlier keys, so one line can
    // serve several required keys. A key that no line cites adds nothing.
    const bool cited = std::any_of(retained.begin(), retained.end(),
                                   [&](std::size_t p) { return line_cites(lines[p], key); });
    if (cited) continue;
    for (std::size_t p = 0; p < lines.size(); ++p) {
      if (line_cites(lines[p], key)) {
        retained.insert(p);
        break;
      }
    }
  }
  std::vector<AnswerLine> out;
  // The set yields each position once and in ascending order, so the lines keep their order and
  // none is moved from twice.
  for (std::size_t p : retained) out.push_back(std::move(lines[p]));
  lines = std::move(out);
  renumber_bullets(lines);
}

// A fact whose normalized text is already present adds no second line; its key joins the citations
// of the first one.
void add_fact_line(std::vector<AnswerLine>& lines, std::string_view text, const std::string& key) {
  const std::string trimmed(base::trim(text));
  if (trimmed.empty()) return;
  for (auto& line : lines) {
    if (normalize_text(line.text) == normalize_text(trimmed)) {
      if (!line_cites(line, key)) line.evidence_keys.push_back(key);
      return;
    }
  }
  // The last value marks the line as an accepted fact, which lets line_is_accepted pass it without
  // another model check.
  lines.push_back({trimmed, {key}, true, !lines.empty(), true});
}

// Uses nothing of the lines but their keys, so no wording of the old answer can come back through
// it. Facts are grouped by key in the order of first citation. Lines without keys, or keys without
// facts, give an empty result, and each caller decides what then stands in.
std::vector<AnswerLine> fact_only_lines(const RunContext& run, std::span<const AnswerLine> lines) {
  std::vector<std::string> keys;
  for (const auto& line : lines) {
    for (const auto& key : line.evidence_keys) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  const auto members = exhaustive_member_rows(run);
  const auto recording_keys = whole_recording_keys(run);
  std::vector<AnswerLine> out;
  for (const auto& key : keys) {
    for (const auto* relation : direct_relations(run)) {
      const std::string quote(base::trim(relation->quote));
      if (quote.empty() ||
          std::find(relation->evidence.begin(), relation->evidence.end(), key) == relation->evidence.end())
        continue;
      // Only the quote is taken here, never the relation's claim, and the quotation marks show it
      // as the transcript's own words. key_facts, which writes for the verifier, offers both.
      add_fact_line(out, "\u201C" + quote + "\u201D", key);
    }
    for (const auto& row : members) {
      if (row.evidence_key == key) add_fact_line(out, row.text, key);
    }
    for (const auto& [branch, results] : run.answer.deterministic_results) {
      for (const auto& result : results) {
        if (result.evidence_key == key)
          add_fact_line(out, fmt::format("{} ({})", result.result, result.calculation), key);
      }
    }
    if (std::find(recording_keys.begin(), recording_keys.end(), key) != recording_keys.end()) {
      for (const auto& fact : recording_facts(run, key)) add_fact_line(out, fact, key);
    }
  }
  return out;
}

// Returns the verdict's stored word, or nothing when there was no judgement, and may shorten or
// replace the lines on the way. A caller must not hold on to positions in `lines` from before the
// call.
std::optional<std::string> audit_answer_focus(RunContext& run, std::vector<AnswerLine>& lines) {
  if (lines.empty()) return std::nullopt;
  std::string roster;
  for (std::size_t i = 0; i < lines.size(); ++i)
    roster += fmt::format("line-{} | {} | {}\n", i + 1, i == 0 ? "direct" : "optional",
                          base::collapse_white_space(lines[i].text));
  // The same string goes to the model and into the later span check; a span copied from one form
  // of the question might not be found in the other.
  const std::string question = run.resolved_question.value_or(run.question);
  const auto outcome = call_model(run, "answered", kFocusInstruction,
                                  fmt::format("Question: {}\n\nNumbered answer:\n{}", question, roster), 128,
                                  0.1f, std::nullopt);
  if (outcome.kind != StageOutcome::Kind::reply) return std::nullopt;

  const auto reply = parse_focus_reply(outcome.text);
  Result<std::set<std::size_t>> kept = reply ? check_focus_reply(*reply, lines.size())
                                             : Result<std::set<std::size_t>>(std::unexpected(reply.error()));
  // Without a valid roster the lines stay as they are. The raw reply is still tried as a verdict
  // word by itself, so a model that answered with only the word has its verdict recorded.
  if (!kept) return focus_verdict_word(outcome.text);

  const FocusVerdict verdict = *focus_verdict(reply->verdict);
  // Built from the line texts and not from the roster, so a span copied from the "line-2 |
  // optional" labels finds no match there.
  const std::string answer_text = fmt::format("{}", fmt::join(answer_line_texts(lines), "\n"));
  const std::string question_span(base::trim(reply->question_span));
  const std::string answer_span(base::trim(reply->answer_span));
  // An EVADED verdict replaces the answer only if both spans are present and found in the question
  // and the answer. Otherwise the word is still returned, but the lines are not rebuilt.
  const bool evasion = verdict == FocusVerdict::evaded && !question_span.empty() && !answer_span.empty() &&
                       normalized_contains(question_span, question) &&
                       normalized_contains(answer_span, answer_text);
  const auto recording_keys = whole_recording_keys(run);
  // Trimming applies only to answers about whole recordings that have no member rows and whose
  // first line is supported. It runs before the rebuild below, which therefore draws only on the
  // keys of the lines still kept.
  if (!recording_keys.empty() && exhaustive_member_rows(run).empty() && lines.front().supported)
    apply_focus_keep(lines, *kept, recording_keys);
  if (evasion) {
    auto facts = fact_only_lines(run, lines);
    // If the cited keys lead to no accepted facts, the evading answer stays, because an empty
    // answer would say even less.
    if (!facts.empty()) lines = std::move(facts);
  }
  return std::string(kFocusVerdictWords.word(verdict));
}

// A single relation must match the line's text and also hold every key the line cites. A line
// citing two keys is not established by two relations that hold one key each.
bool line_is_established(const AnswerLine& line,
                         std::span<const ClaimEvidenceRelationView* const> relations) {
  // all_of is true for an empty range, so without this an uncited line that repeats a relation's
  // text would count as established.
  if (line.evidence_keys.empty()) return false;
  return std::any_of(relations.begin(), relations.end(), [&](const ClaimEvidenceRelationView* relation) {
    if (relation->evidence.empty() ||
        normalize_text(relation_display_text(*relation)) != normalize_text(line.text))
      return false;
    return std::all_of(line.evidence_keys.begin(), line.evidence_keys.end(), [&](const std::string& key) {
      return std::find(relation->evidence.begin(), relation->evidence.end(), key) != relation->evidence.end();
    });
  });
}

// The comparison uses normalized text, but the first wording met is what is stored, with its white
// space collapsed. Blank facts are dropped.
void push_cited_fact(std::vector<std::string>& facts, std::string_view fact) {
  std::string collapsed = base::collapse_white_space(fact);
  if (collapsed.empty()) return;
  const std::string normal = normalize_text(collapsed);
  if (std::any_of(facts.begin(), facts.end(),
                  [&](const std::string& f) { return normalize_text(f) == normal; }))
    return;
  facts.push_back(std::move(collapsed));
}

bool line_is_accepted(const AnswerLine& line, std::span<const ClaimEvidenceRelationView* const> relations) {
  return (line.accepted_fact && !line.evidence_keys.empty()) || line_is_established(line, relations);
}

// The run's own note is the first reason given; each line keeps its own beside it.
void note_unchecked(RunContext& run, std::string_view why) {
  if (!run.answer.unchecked_note) run.answer.unchecked_note = std::string(why);
}

void show_unverified(RunContext& run, AnswerLine& line, std::string_view why) {
  line.supported = false;
  // A reason the line already has wins over the new one, while the run's note is handled
  // separately and may still take `why`.
  if (line.reason.empty()) line.reason = std::string(why);
  note_unchecked(run, why);
}

// A line the host's own check left unverified gives its own reason, quoting the words at fault; the run's
// note names the fault alone, once for every line it holds.
void show_unverified(RunContext& run, AnswerLine& line, const HostVerdict& verdict) {
  line.supported = false;
  if (line.reason.empty()) {
    base::Sentence why = fault_reason(verdict);
    // The text is copied out before `why` is moved into reason_sentence; in the other order it
    // would be read from a moved-from sentence. Both fields are set together so that they tell the
    // same reason.
    line.reason = why.text();
    line.reason_sentence = std::move(why);
  }
  note_unchecked(run, fault_note(verdict.fault));
}

void atomize_answer(RunContext& run, std::vector<AnswerLine>& lines) {
  if (lines.empty()) return;
  const auto relations = direct_relations(run);
  const auto accepted = [&](const AnswerLine& line) { return line_is_accepted(line, relations); };
  // A line nobody claims is backed (uncited, already unsupported) needs no check to be shown as it is.
  const auto needs_check = [&](const AnswerLine& line) { return line.supported && !accepted(line); };
  // Costs no model call when each line is either accepted already or no longer claims support.
  if (std::none_of(lines.begin(), lines.end(), needs_check)) return;
  std::vector<AnswerLine> out;
  bool rewritten = false;
  // Fourteen lines go out as chunks of 6, 6 and 2; the min keeps the last subspan inside the
  // vector.
  for (std::size_t start = 0; start < lines.size(); start += kAtomizeChunk) {
    const std::span<const AnswerLine> chunk =
        std::span<const AnswerLine>(lines).subspan(start, std::min(kAtomizeChunk, lines.size() - start));
    // Only a chunk in which no line needs checking is copied as it is. One such line sends its
    // whole chunk to the model, and accepted lines in it can then be rewritten or dropped too.
    if (std::none_of(chunk.begin(), chunk.end(), needs_check)) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      continue;
    }
    // Both stages of a chunk must fit below the answer's allowance.
    std::optional<std::vector<AnswerLine>> checked;
    std::string_view why = kCheckBudgetNote;
    // Tested anew for each chunk, so early chunks can be judged while later ones are shown
    // unverified. `why` keeps the two cases apart: no passes left for a check, or a check that
    // gave no usable reply.
    if (run.model_passes <= 39) {
      checked = atomize_chunk(run, chunk);
      why = kCheckNoReplyNote;
    }
    // Asks whether there was a judgement, not whether lines are left: a chunk judged down to
    // nothing adds no lines, yet still counts as rewritten.
    if (checked) {
      rewritten = true;
      out.insert(out.end(), checked->begin(), checked->end());
      continue;
    }
    // No check could judge these lines: what they cite is kept as their source, never as their backing.
    for (AnswerLine line : chunk) {
      // Accepted lines pass through with their support intact. The loop works on copies because
      // `lines` must keep the original citations for the fallback at the end.
      if (needs_check(line)) show_unverified(run, line, why);
      out.push_back(std::move(line));
    }
  }
  // A chunk that was skipped or left unjudged always puts its lines into `out`, so `out` is empty
  // only when every chunk was judged and nothing survived.
  if (!out.empty()) {
    if (rewritten) renumber_bullets(out);
    lines = std::move(out);
    return;
  }
  // The verdicts left nothing: the accepted facts the answer cited, or a plain statement that the
  // passages did not establish it. A refuted line is never shown.
  auto facts = fact_only_lines(run, lines);
  lines = facts.empty() ? std::vector<AnswerLine>{not_established_line()} : std::move(facts);
}

// If in_cited_language says no for `line`, the words of `rewrites` are judged in its place. Only a
// backed judgement passes; one the host cannot settle counts as a failure, just as a refuted one
// does.
bool passes_host_checks(const RunContext& run, const AnswerLine& line, const AnswerLine& rewrites) {
  const AnswerLine& judged = in_cited_language(run, line) ? line : rewrites;
  return judge_cited_line(run, judged, whole_recording_keys(run), LineReading::rewritten).judgement ==
         HostJudgement::backed;
}

void check_line_support(RunContext& run, std::vector<AnswerLine>& lines) {
  const auto recording_keys = whole_recording_keys(run);
  std::vector<AnswerLine> kept, refused, refuted_cited;
  for (auto& line : lines) {
    // Every cited line is read, shown as supported or not: a number, date, name or quotation its passages
    // do not hold is refuted by them; one the host cannot settle alone is shown unverified, with why.
    const HostVerdict verdict = judge_cited_line(run, line, recording_keys);
    // A refuted line goes one of two ways: without keys it is removed, with keys it is copied to
    // refuted_cited and also stays in `kept` as unverified.
    if (verdict.judgement == HostJudgement::refuted) {
      // Only a line with no passage to be shown under is dropped: it would read as the answer's own word.
      if (line.evidence_keys.empty()) {
        refused.push_back(std::move(line));
        continue;
      }
      // A cited one stays, unverified; what it cited may still rebuild the answer from accepted facts.
      refuted_cited.push_back(line);
    }
    // A line that was already unsupported keeps the reason it came with, and adds nothing to the
    // run's note.
    if (verdict.judgement != HostJudgement::backed && line.supported) {
      show_unverified(run, line, verdict);
    }
    kept.push_back(std::move(line));
  }
  // With nothing refuted no line was removed, so the bullets need no renumbering, though some
  // lines may now be marked unverified. An empty answer also leaves here and stays empty.
  if (refused.empty() && refuted_cited.empty()) {
    lines = std::move(kept);
    return;
  }
  // Nothing supported is left: the accepted facts the refuted lines cited, when they cited any, are the
  // answer (a line of its own words that the host refuted stands in for none).
  if (std::none_of(kept.begin(), kept.end(), [](const AnswerLine& line) { return line.supported; })) {
    // The refused lines have no keys, so any facts come from the refuted cited lines alone. If
    // there are some, they replace all of `kept`, including lines that were merely unverified; if
    // there are none, `kept` stands.
    refused.insert(refused.end(), refuted_cited.begin(), refuted_cited.end());
    if (auto facts = fact_only_lines(run, refused); !facts.empty()) kept = std::move(facts);
  }
  // Reached with nothing kept only when every line was refuted without a citation.
  if (kept.empty()) kept.push_back(not_established_line());
  lines = std::move(kept);
  renumber_bullets(lines);
}

}  // namespace corvalune::discover
