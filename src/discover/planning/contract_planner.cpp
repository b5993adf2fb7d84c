/*
 * Gives each planned branch a working contract. One model request classifies all branches; if its
 * reply does not validate, a second attempt and then a request with fewer fields follow, and
 * defaults from the plan fill the rest. Decisions are tied to branches by their "B" number, not by
 * their place in the reply. They are written into a ContractWork that the timeframe pass, the
 * audits and the assembly then read or change in a fixed order, so a stage sees what the earlier
 * ones left there.
 */
#include "discover/planning/contract_planner.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/planning/answer_audits.h"
#include "discover/planning/binding_audits.h"
#include "discover/planning/contract_assembly.h"
#include "discover/planning/statement_state.h"
#include "discover/run/model_call.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/planning_json.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/words/reply_extraction.h"
#include "discover/words/texts.h"
#include "discover/words/words.h"

namespace corvalune::discover {
namespace {

// The canonical words of the contract vocabulary, as the planning records keep them.
std::optional<std::string> answer_kind_word(std::string_view text) {
  // Parsing and writing back turns an accepted spelling into the one canonical word; a text that
  // is no answer kind gives none.
  if (auto kind = parse_answer_kind(text)) return std::string(word_of(*kind));
  return std::nullopt;
}

// The same keys that read_contract_decisions reads, so the two lists change together.
constexpr std::string_view kContractFields[] = {
    "id",          "answer_from",    "coverage", "claim_act", "claim_template",
    "answer_kind", "subject_anchor", "timeframe"};
constexpr std::string_view kCoreFields[] = {"id", "claim_act", "answer_kind"};

// Branches are numbered from one here, so position 0 is shown as "B1". Replies use these ids, and
// branch_number turns them back, hence the "- 1" wherever a number becomes an index. The model
// sees the label only, not the queries.
std::string contract_user_text(std::string_view question, const std::vector<ResearchBranch>& branches) {
  std::string blocks;
  for (std::size_t i = 0; i < branches.size(); ++i)
    blocks += fmt::format("B{}\nLabel: {}\n\n", i + 1, branches[i].label);
  return fmt::format("Question: {}\n\nPlanned branches:\n{}", question, blocks);
}

// Maximal runs of letters and digits, case kept.
std::vector<std::u32string> cased_words(std::string_view text) {
  std::vector<std::u32string> words;
  std::u32string current;
  // Decoding first lets the letter test work on whole code points, so accented and non-Latin
  // letters do not split a word. "Project Aurora-7" gives "Project", "Aurora" and "7".
  for (char32_t c : base::decode_utf8(text)) {
    if (u_isalnum(static_cast<UChar32>(c))) {
      current += c;
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // collected.
      current.clear();
    }
  }
  // A word at the very end has no separator after it to push it.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The looser test beside literal_subject_anchor: every word of the anchor must occur in the
// question, but order and distance do not matter. An anchor without any word fails.
bool anchor_words_match_question(std::string_view question, std::string_view anchor) {
  const auto anchor_words = word_tokens(anchor);
  if (anchor_words.empty()) return false;
  const auto question_words = word_tokens(question);
  for (const auto& word : anchor_words) {
    const bool matched = std::any_of(question_words.begin(), question_words.end(), [&](const std::string& q) {
      // Loose matching starts at six characters; a shorter word must be equal, since a short one
      // would match too much. The length counts characters, not bytes, so accents do not lift a
      // word over the limit.
      return q == word || (base::scalar_count(word) >= 6 && words_match_loosely(q, word));
    });
    if (!matched) return false;
  }
  return true;
}

// The reply's records of its branches, each read by `read`.
template <class Decision, class Read>
Result<std::vector<Decision>> read_branch_records(std::string_view text,
                                                  std::span<const std::string_view> fields, Read read) {
  // A failed read of one record fails the whole reply; no partial list is returned.
  auto object = TRY(planning_json::parse_object(text));
  std::vector<Decision> decisions;
  for (const auto& item : TRY(planning_json::records(object, "branches", fields)))
    decisions.push_back(TRY(read(item)));
  return decisions;
}

// Whether the decisions name each of the `branch_count` branches exactly once.
template <class Decision>
bool one_per_branch(const std::vector<Decision>& decisions, std::uint64_t branch_count) {
  // The right count with no repeats means that no branch is left out. With three branches, B1, B3,
  // B1 has the right size but fails on the second B1.
  if (decisions.size() != branch_count) return false;
  std::vector<bool> seen(branch_count, false);
  for (const auto& decision : decisions) {
    auto number = branch_number(decision.id, branch_count);
    if (!number || seen[*number - 1]) return false;
    seen[*number - 1] = true;
  }
  return true;
}

Result<std::vector<ContractDecision>> read_contract_decisions(std::string_view text) {
  return read_branch_records<ContractDecision>(
      text, kContractFields, [](const auto& item) -> Result<ContractDecision> {
        ContractDecision decision;
        decision.id = TRY(planning_json::text(item, "id"));
        decision.answer_from = TRY(planning_json::text(item, "answer_from"));
        decision.coverage = TRY(planning_json::text(item, "coverage"));
        decision.claim_act = TRY(planning_json::text(item, "claim_act"));
        decision.claim_template = TRY(planning_json::text(item, "claim_template"));
        decision.answer_kind = TRY(planning_json::text(item, "answer_kind"));
        decision.subject_anchor = TRY(planning_json::text(item, "subject_anchor"));
        decision.timeframe = TRY(planning_json::text(item, "timeframe"));
        return decision;
      });
}

Result<std::vector<CoreDecision>> read_core_decisions(std::string_view text) {
  return read_branch_records<CoreDecision>(text, kCoreFields, [](const auto& item) -> Result<CoreDecision> {
    CoreDecision decision;
    decision.id = TRY(planning_json::text(item, "id"));
    decision.claim_act = TRY(planning_json::text(item, "claim_act"));
    decision.answer_kind = TRY(planning_json::text(item, "answer_kind"));
    return decision;
  });
}

// The contract, its retry and the core recovery: always ends with one decision per branch.
std::vector<ContractDecision> contract_stages(ContractWork& work) {
  const std::uint64_t count = work.branches.size();
  const std::string user = contract_user_text(work.question, work.branches);
  // A call without a reply, a reply that does not parse and one that breaks a rule all use up an
  // attempt. The second request repeats the text with the retry note added; the first valid set
  // ends the loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string_view label = attempt == 0 ? "contract" : "contract-retry";
    auto outcome =
        call_model(work.run, label, kContractInstruction,
                   attempt == 0 ? user : user + std::string(kContractRetryNote), 320, 0.1f, std::nullopt);
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    auto decisions = parse_contract_reply(outcome.text);
    if (decisions && contract_decisions_valid(*decisions, count, work.question)) return *decisions;
  }
  // Stays empty when the recovery fails too, and then every branch gets "other" for its act and
  // kind.
  std::optional<std::vector<CoreDecision>> core;
  auto outcome =
      call_model(work.run, "contract-core-recovery", kCoreRecoveryInstruction, user, 192, 0.1f, std::nullopt);
  if (outcome.kind == StageOutcome::Kind::reply) {
    auto decisions = parse_contract_core_reply(outcome.text);
    if (decisions && core_decisions_valid(*decisions, count)) core = std::move(*decisions);
  }
  // Printed even when the recovery succeeded, because source, coverage and template still do not
  // come from a full contract reply.
  std::fprintf(stderr, "%s\n", std::string(kContractFallbackLine).c_str());
  return evidence_blind_decisions(work.branches, core);
}

void build_core_contracts(ContractWork& work, const std::vector<ContractDecision>& decisions) {
  const std::uint64_t count = work.branches.size();
  // All slots exist before any is filled, since a reply may list B2 before B1: it then fills
  // cores[1] first and cores[0] next.
  work.cores.assign(count, CoreContract{});
  for (const auto& decision : decisions) {
    auto number = branch_number(decision.id, count);
    if (!number) continue;
    CoreContract& core = work.cores[*number - 1];
    core.answer_from_recording = decision.answer_from == AnswerSource::recording;
    core.coverage_all = decision.coverage == Coverage::all;
    core.answer_kind = parse_answer_kind(decision.answer_kind);
    // Validation also accepts an anchor whose words are merely scattered over the question. Such
    // an anchor is not a literal span, so it can come out as none here and the branch goes on
    // without a subject.
    core.subject_anchor = literal_subject_anchor(
        work.question, decision.subject_anchor,
        core.answer_kind ? std::optional<std::string_view>(word_of(*core.answer_kind)) : std::nullopt);
    core.claim_act = parse_claim_act(decision.claim_act);
    if (auto collapsed = normalize_claim_template(decision.claim_template)) core.claim_template = *collapsed;
    // The period is resolved against the run's own time and offset, so all branches share one
    // "now".
    core.timeframe_text = folded(decision.timeframe);
    core.timeframe = resolve_timeframe(core.timeframe_text, work.run.now, work.run.utc_offset_seconds);
  }
}

// A time-limited question: the queries lose the words of the quoted period (the subject stays).
void clean_time_limited_queries(ContractWork& work) {
  // Queries are left alone unless the timeframe pass ran and found a period that really limits the
  // question.
  if (!work.question_timeframe.pass_ran || !work.question_timeframe.timeframe.limits()) return;
  for (std::size_t k = 0; k < work.branches.size(); ++k) {
    // Read from the cores, so they must be built before this step; without an anchor no word is
    // protected.
    const std::string anchor = work.cores[k].subject_anchor.value_or("");
    std::vector<std::string> kept;
    for (const auto& query : work.branches[k].queries) {
      std::string stripped = strip_covered_words(query, work.question_timeframe.span, anchor);
      if (base::trim(stripped).empty()) continue;
      // Queries that differed only in their period words become equal: with the period "last
      // week", "budget last week" and "budget" both end as "budget". Only neighbours are compared,
      // so equal queries further apart both stay.
      if (!kept.empty() && kept.back() == stripped) continue;
      kept.push_back(std::move(stripped));
    }
    // If every query was made of period words alone, the old ones stay, so this step never leaves
    // a branch without queries.
    if (!kept.empty()) work.branches[k].queries = std::move(kept);
  }
}

}  // namespace

Result<std::vector<ContractDecision>> parse_contract_reply(std::string_view text) {
  return read_reply_value<std::vector<ContractDecision>>(text, read_contract_decisions);
}

Result<std::vector<CoreDecision>> parse_contract_core_reply(std::string_view text) {
  return read_reply_value<std::vector<CoreDecision>>(text, read_core_decisions);
}

bool contract_decisions_valid(const std::vector<ContractDecision>& decisions, std::uint64_t branch_count,
                              std::string_view question) {
  if (!one_per_branch(decisions, branch_count)) return false;
  for (const auto& decision : decisions) {
    // A reply word has no value when the model's text is not in its vocabulary; one such word
    // rejects the whole set.
    if (!decision.answer_from.value() || !decision.coverage.value()) return false;
    auto kind = parse_answer_kind(decision.answer_kind);
    if (!kind || !parse_claim_act(decision.claim_act)) return false;
    if (!normalize_claim_template(decision.claim_template)) return false;
    const auto anchor = base::trim(decision.subject_anchor);
    // A branch may have no subject, so an empty anchor passes. Otherwise the anchor must be found
    // in the question, literally or word by word, which keeps subjects the user did not mention
    // out of the contract.
    if (!anchor.empty() && !literal_subject_anchor(question, anchor, word_of(*kind)) &&
        !anchor_words_match_question(question, anchor))
      return false;
  }
  return true;
}

// evidence_blind_decisions dereferences the parsed act and kind without a test, so a core list
// must pass this check before it goes there.
bool core_decisions_valid(const std::vector<CoreDecision>& decisions, std::uint64_t branch_count) {
  if (!one_per_branch(decisions, branch_count)) return false;
  return std::all_of(decisions.begin(), decisions.end(), [](const CoreDecision& decision) {
    return parse_claim_act(decision.claim_act) && parse_answer_kind(decision.answer_kind);
  });
}

std::vector<ContractDecision> evidence_blind_decisions(const std::vector<ResearchBranch>& branches,
                                                       const std::optional<std::vector<CoreDecision>>& core) {
  std::vector<ContractDecision> decisions;
  for (std::size_t k = 0; k < branches.size(); ++k) {
    ContractDecision decision;
    decision.id = branch_id(k);
    // Source and coverage are taken over from the plan; the recovery reply does not ask for them.
    decision.answer_from = std::string(
        kAnswerSourceWords.word(branches[k].answer_from_recording ? AnswerSource::recording : AnswerSource::passage));
    decision.coverage = std::string(kCoverageWords.word(branches[k].coverage_all ? Coverage::all : Coverage::one));
    decision.claim_act = "other";
    decision.answer_kind = "other";
    if (core) {
      for (const auto& item : *core) {
        // The number counts from one and k from zero. An id that cannot be read yields no number
        // and so equals no branch.
        if (branch_number(item.id, branches.size()) == k + 1) {
          decision.claim_act = std::string(word_of(*parse_claim_act(item.claim_act)));
          decision.answer_kind = *answer_kind_word(item.answer_kind);
        }
      }
    }
    // The label stands in for a template the model did not give. Anchor and timeframe stay empty.
    decision.claim_template = answer_slot_description(branches[k].label);
    decisions.push_back(std::move(decision));
  }
  return decisions;
}

std::optional<std::string> literal_subject_anchor(std::string_view question, std::string_view anchor,
                                                  std::optional<std::string_view> answer_kind) {
  auto found = subject_anchor_from_question(question, anchor, answer_kind.value_or(""));
  if (!found) return std::nullopt;
  const auto words = cased_words(*found);
  // Only a span of exactly two words is shortened, with "project" in either place: "Project
  // Aurora" and "Aurora Project" both give "Aurora". Each break below leaves the full span as the
  // answer.
  if (words.size() == 2) {
    for (int project = 0; project < 2; ++project) {
      if (base::lower_case(base::encode_utf8(words[project])) != "project") continue;
      const std::u32string& other = words[1 - project];
      const std::string other_text = base::encode_utf8(other);
      // A capital letter or a digit marks the other word as a name; "project plan" has neither and
      // stays whole. In "The project" the capital is there, but the stop-word test keeps the span
      // whole.
      const bool marked = std::any_of(other.begin(), other.end(), [](char32_t c) {
        return u_isupper(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
      });
      if (!marked || is_stop_word(base::lower_case(other_text))) break;
      // A word that merely repeats the answer kind says nothing about the subject, so it may not
      // stand alone.
      if (answer_kind && folded(other_text) == folded(*answer_kind)) break;
      // The short form must itself be found in the question; otherwise the two-word span is
      // returned.
      if (auto alone = find_phrase_in_text(question, other_text)) return alone;
      break;
    }
  }
  return found;
}

std::string strip_covered_words(std::string_view text, std::string_view words,
                                std::string_view protected_words) {
  const auto covering = word_tokens(words);
  const auto guarded = word_tokens(protected_words);
  std::string out;
  std::size_t start = 0;
  const std::string collapsed = base::collapse_white_space(text);
  while (start <= collapsed.size()) {
    auto end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    const std::string word = collapsed.substr(start, end - start);
    // Moves past the space. After the last word this exceeds the text's size and ends the loop; an
    // empty text makes one pass with an empty word, which is skipped.
    start = end + 1;
    if (word.empty()) continue;
    const auto pieces = word_tokens(word);
    // A word of punctuation only has no pieces to compare and is kept.
    bool keep = pieces.empty();
    if (!keep) {
      // Protection is tested first and wins. With the period "last spring" and the anchor "Spring
      // Launch", "last" goes but every "spring" stays, even one that meant the period, since words
      // are matched without regard to place.
      keep = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
        return std::any_of(guarded.begin(), guarded.end(),
                           [&](const std::string& g) { return words_match_loosely(g, piece); });
      });
    }
    if (!keep) {
      // A word goes only if all its pieces are covered; one uncovered piece keeps it whole.
      keep = !std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
        return std::any_of(covering.begin(), covering.end(),
                           [&](const std::string& c) { return words_match_loosely(c, piece); });
      });
    }
    if (keep) out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

std::vector<std::uint64_t> source_audit_branches(const ContractWork& work) {
  std::vector<std::uint64_t> listed;
  for (std::uint64_t k = 0; k < work.cores.size(); ++k) {
    const auto& core = work.cores[k];
    const auto act = core.claim_act;
    // One "recording" from either the contract or the planner is enough, so a disagreement between
    // them is reviewed too. Person qualifications are listed whatever their source, and the broad
    // acts only when complete coverage is wanted. The positions count from zero, and
    // planner_recording must hold an entry for each core.
    if (core.answer_from_recording || work.planner_recording[k] || act == ClaimAct::person_qualification ||
        (core.coverage_all && (act == ClaimAct::overview_or_summary || act == ClaimAct::entity_description ||
                               act == ClaimAct::other))) {
      listed.push_back(k);
    }
  }
  return listed;
}

void plan_evidence_contracts(RunContext& run, std::string_view question,
                             std::vector<ResearchBranch>& branches) {
  if (branches.empty()) return;
  // Holds the run and the branches by reference, so what the stages change reaches the caller
  // directly; the question is a copy.
  ContractWork work{run, std::string(question), branches, {}, {}, {}, {}, {}, {}};
  for (const auto& branch : branches) {
    // The planner's own choices are saved before any stage runs, because the branches' source and
    // coverage are overwritten when the contract is frozen.
    work.planner_recording.push_back(branch.answer_from_recording);
    work.planner_coverage_all.push_back(branch.coverage_all);
  }
  const auto decisions = contract_stages(work);                 // the core classification
  work.question_timeframe = run_timeframe_pass(run, question);  // the question's period
  // Needs the decisions; the query clean-up after it needs both the anchors set here and the
  // period found just before. The audits then correct these cores, so assembly has to wait for
  // them.
  build_core_contracts(work, decisions);                        // one working contract per branch
  clean_time_limited_queries(work);                             // queries lose the period's words
  normalise_passage_acts(work);                                 // passage acts answer from passages
  run_source_audit(work);                                       // recording metadata or passages
  run_coverage_audit(work);                                     // one fact or a complete set
  run_status_breadth_audit(work);                               // overall or atomic status
  run_kind_audits(work);                                        // unresolved answer kinds
  run_subject_audit(work);                                      // the subject each answer belongs to
  run_speaker_audit(work);                                      // the speaker an answer must come from
  assemble_contracts(work);                                     // the frozen contract
  run_statement_stages(work);                                   // statement state and time
}

}  // namespace corvalune::discover
