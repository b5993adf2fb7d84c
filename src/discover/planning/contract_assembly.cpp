/*
 * Turns the audited cores into the final branch settings and run contracts that later stages read.
 * For each branch it settles the time window, then the source and coverage, then the queries,
 * subject anchor and claim template, and publishes them last. That order matters: time words leave
 * the queries before an anchor is derived from them, and the anchor must be known before it can
 * shape the template or be added to the queries. The anchor derivation is shared with the subject
 * audit, whose binding modes are read and completed here.
 */
#include "discover/planning/contract_assembly.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/run/switches.h"
#include "discover/planning/timeframe.h"
#include "discover/words/words.h"

namespace corvalune::discover {
namespace {

// Compared with whole lower-cased query words, so the entries must be lower case and inflected
// forms need entries of their own.
constexpr std::array<std::string_view, 15> kTimeWords = {
    "week",  "year",   "lately", "yesterday", "today",    "month",   "quarter", "recently",
    "вчера", "неделе", "месяце", "году",      "квартале", "сегодня", "недавно"};
// Calendar order matters: month number n is read at index n - 1, so 3 gives "march".
constexpr std::array<std::string_view, 12> kEnglishMonths = {"january",   "february", "march",    "april",
                                                             "may",       "june",     "july",     "august",
                                                             "september", "october",  "november", "december"};

std::string requirement_for(std::optional<ClaimAct> claim_act) {
  if (claim_act == ClaimAct::recording_people)
    return "the recording concerns the named subject; its named people supply the answer";
  if (claim_act == ClaimAct::recording_identity)
    return "the recording concerns the named subject; its recording identity supplies the answer";
  if (claim_act == ClaimAct::recording_time)
    return "the recording concerns the named subject; its recorded date supplies the answer";
  return "the recording concerns the named subject and supplies the requested metadata";
}

// Returns nullopt for other acts, which tells the caller to keep the planner's template. Each
// sentence asks for one point, because a complete set is gathered as many single answers.
std::optional<std::string> broad_template(std::optional<ClaimAct> claim_act, std::string_view anchor) {
  if (claim_act == ClaimAct::overview_or_summary)
    return fmt::format("[ANSWER] is one substantive discussion point about {}", anchor);
  if (claim_act == ClaimAct::entity_description)
    return fmt::format("[ANSWER] is one transcript-supported description of {}", anchor);
  if (claim_act == ClaimAct::status_or_report)
    return fmt::format("[ANSWER] is one current status point about {}", anchor);
  return std::nullopt;
}

// Accepts an ending of up to four characters on a stem of at least six. "budget" matches
// "budgeting" (6 characters, 3 more), but "plan" does not match "plans" because 4 is under 6.
// Lengths are taken after UTF-8 decoding, so Cyrillic letters are not counted as two bytes.
bool loose_word_match(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto x = base::decode_utf8(a);
  const auto y = base::decode_utf8(b);
  const auto& shorter = x.size() <= y.size() ? x : y;
  const auto& longer = x.size() <= y.size() ? y : x;
  return shorter.size() >= 6 && longer.starts_with(shorter) && longer.size() - shorter.size() <= 4;
}

// Removes only adjacent repeats: A, A, B becomes A, B, while A, B, A stays as it is. The order of
// the queries is kept.
void cut_neighbour_repeats(std::vector<std::string>& queries) {
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
}

// A timeframe pass over the question overrules each branch's own window, even when that pass found
// no limit.
BranchTimeframe branch_timeframe(const ContractWork& work, const CoreContract& core) {
  if (work.question_timeframe.pass_ran) return work.question_timeframe.timeframe;
  BranchTimeframe own = core.timeframe;
  if (auto month = question_names_month(work.question)) {
    // The branch's own window stays, unless it is this or last month: the month the question names replaces it.
    const auto period = kRelativePeriodWords.parse(core.timeframe_text);
    const bool keep_own = own.kind == BranchTimeframe::Kind::window && period != RelativePeriod::this_month &&
                          period != RelativePeriod::last_month;
    if (!keep_own)
      own = resolve_timeframe(kEnglishMonths[*month - 1], work.run.now, work.run.utc_offset_seconds);
  }
  return own;
}

}  // namespace

// Tries literal anchors first and returns the longest. Only when no query has one, and fixation is
// on, does it look for a whole short query that loosely matches consecutive question words; that
// result is flagged as fixated.
std::optional<DerivedAnchor> derive_subject_anchor(std::string_view question,
                                                   std::span<const std::string> queries,
                                                   std::optional<std::string_view> answer_kind,
                                                   bool subject_fixation) {
  std::optional<std::string> best;
  for (const auto& query : queries) {
    auto anchor = literal_subject_anchor(question, query, answer_kind);
    // Using >= lets a later query win a tie in word count.
    if (anchor && (!best || word_tokens(*anchor).size() >= word_tokens(*best).size())) best = anchor;
  }
  if (best) return DerivedAnchor{*best, false};
  if (!subject_fixation) return std::nullopt;
  const auto question_words = word_tokens(question);
  for (const auto& query : queries) {
    const std::string collapsed = base::collapse_white_space(query);
    const auto words = word_tokens(collapsed);
    // A query of more than six words is not taken as a subject, and an empty one would match at
    // every position.
    if (words.empty() || words.size() > 6) continue;
    // A single word that merely repeats the answer kind says what is asked for, not what it is
    // about.
    if (words.size() == 1 && answer_kind && folded(collapsed) == folded(*answer_kind)) continue;
    bool found = false;
    // Slides a window of the query's length over the question. The bound is written as a sum, so a
    // query longer than the question gives no pass and no unsigned underflow.
    for (std::size_t start = 0; !found && start + words.size() <= question_words.size(); ++start) {
      found = true;
      for (std::size_t i = 0; found && i < words.size(); ++i)
        found = loose_word_match(question_words[start + i], words[i]);
    }
    if (found && (!best || words.size() >= word_tokens(*best).size())) best = collapsed;
  }
  if (best) return DerivedAnchor{*best, true};
  return std::nullopt;
}

// Drops time words so the search is not tied to words the time window already covers. "Budget
// lately" becomes "Budget"; a query made only of time words disappears, so the result can be
// shorter than the input or empty.
std::vector<std::string> strip_time_words_from_queries(std::string_view question,
                                                       std::span<const std::string> queries) {
  const auto month = question_names_month(question);
  std::vector<std::string> out;
  for (const auto& query : queries) {
    std::string kept;
    for (const auto& word : [&] {
           std::vector<std::string> words;
           std::string collapsed = base::collapse_white_space(query);
           std::size_t start = 0;
           while (start < collapsed.size()) {
             auto end = collapsed.find(' ', start);
             if (end == std::string::npos) end = collapsed.size();
             words.push_back(collapsed.substr(start, end - start));
             start = end + 1;
           }
           return words;
         }()) {
      const std::string lower = base::lower_case(word);
      if (std::find(kTimeWords.begin(), kTimeWords.end(), lower) != kTimeWords.end()) continue;
      // The check on month is essential: without it, a question naming no month would equal every
      // ordinary word that names none, and all words would be dropped. A month other than the
      // question's stays in the query.
      if (month && question_names_month("in " + lower) == month) continue;
      kept += (kept.empty() ? "" : " ") + word;
    }
    if (!base::trim(kept).empty()) out.push_back(std::move(kept));
  }
  return out;
}

void assemble_contracts(ContractWork& work) {
  auto& run = work.run;
  auto& contracts = run.contracts;
  for (std::uint64_t k = 0; k < work.cores.size(); ++k) {
    CoreContract& core = work.cores[k];
    ResearchBranch& branch = work.branches[k];
    const auto act = core.claim_act;

    // An overview is about its subject, not one value of it.
    if (run.switches.subject_fixation_enabled() && act == ClaimAct::overview_or_summary && core.answer_kind &&
        *core.answer_kind != AnswerKind::other)
      core.answer_kind = AnswerKind::other;

    const BranchTimeframe timeframe = branch_timeframe(work, core);
    // Applies only when the window came from the branch or a named month. Stripping can make two
    // queries equal, hence the removal of repeats right after it.
    if (!work.question_timeframe.pass_ran && timeframe.limits()) {
      branch.queries = strip_time_words_from_queries(work.question, branch.queries);
      cut_neighbour_repeats(branch.queries);
    }

    bool recording = core.answer_from_recording;
    bool coverage_all = core.coverage_all;
    if (core.claim_act) {
      // An act that needs a passage overrules the audited recording source; without an act the
      // core's choice stands.
      recording = core.answer_from_recording && !needs_passage(*act);
      if (act == ClaimAct::entity_description || act == ClaimAct::overview_or_summary) {
        coverage_all = true;
      } else if (act == ClaimAct::status_or_report) {
        // A status act covers a complete set only if the answer kind is status too; with another
        // kind it asks for a single fact.
        coverage_all = core.answer_kind == AnswerKind::status ? core.coverage_all : false;
      } else if (act == ClaimAct::cause_or_explanation) {
        // For causes both the planner and the current core must ask for all, so a later audit
        // cannot widen the branch by itself.
        coverage_all = core.coverage_all && work.planner_coverage_all[k];
      }
    }
    branch.answer_from_recording = recording;
    branch.coverage_all = coverage_all;

    if (recording) {
      if (auto anchor = work.recording_search_anchors.find(k);
          anchor != work.recording_search_anchors.end()) {
        std::string query = anchor->second;
        if (work.question_timeframe.pass_ran && work.question_timeframe.timeframe.limits()) {
          std::string stripped = strip_covered_words(anchor->second, work.question_timeframe.span, "");
          // If the period was the whole anchor, the unstripped text is kept, so the recording
          // search does not get a blank query.
          if (!base::trim(stripped).empty()) query = std::move(stripped);
        }
        branch.queries = {std::move(query)};
      }
      branch.requirement = requirement_for(act);
    } else {
      if (act == ClaimAct::overview_or_summary && !core.subject_anchor) {
        if (auto derived = derive_subject_anchor(
                work.question, branch.queries,
                core.answer_kind ? std::optional<std::string_view>(word_of(*core.answer_kind)) : std::nullopt,
                run.switches.subject_fixation_enabled())) {
          // An anchor made up only of the question's period words names a time and not a subject,
          // so it is refused and the branch stays without one.
          const bool only_period =
              work.question_timeframe.pass_ran && !work.question_timeframe.span.empty() &&
              base::trim(strip_covered_words(derived->anchor, work.question_timeframe.span, "")).empty();
          if (!only_period) {
            core.subject_anchor = derived->anchor;
            if (derived->fixated) {
              // Only a fixated anchor is set to referent here; a literal one gets identity further
              // down if its mode is still none.
              contracts.subject_binding_modes[k] = SubjectBindingMode::referent;
              contracts.fixated_subject_branches.insert(k);
            }
            contracts.derived_subject_branches.insert(k);
          }
        }
      }
      if (coverage_all && core.subject_anchor) {
        const std::string anchor = base::collapse_white_space(*core.subject_anchor);
        if (!anchor.empty()) {
          // Replaces the planner's template for broad acts. An entity description anchored on
          // "pilot rollout" becomes "[ANSWER] is one transcript-supported description of pilot
          // rollout".
          if (auto fixed = broad_template(act, anchor)) core.claim_template = *fixed;
        }
      }
    }

    contracts.branch_timeframes[k] = timeframe;
    if (core.claim_act) run.branch_claim_acts[k] = *core.claim_act;
    if (core.claim_template) contracts.claim_templates[k] = *core.claim_template;
    if (core.answer_kind) contracts.answer_kinds[k] = std::string(word_of(*core.answer_kind));
    // Erased first so that a branch which lost its anchor does not keep an old one in the
    // contracts.
    contracts.subject_anchors.erase(k);
    if (core.subject_anchor) {
      auto mode = contracts.subject_binding_modes.find(k);
      const bool referent =
          mode != contracts.subject_binding_modes.end() && mode->second == SubjectBindingMode::referent;
      const std::string content = question_content_terms(*core.subject_anchor);
      if (!referent && !content.empty()) {
        std::vector<std::string> carried;
        for (const auto& query : branch.queries) {
          // Makes each query carry the subject. With content "rollout", the queries "budget" and
          // "rollout budget" become "budget rollout" and "rollout budget"; repeats that arise are
          // dropped and the first one keeps its place.
          std::string rewritten = contains_token_sequence(query, content) ? query : query + " " + content;
          if (std::find(carried.begin(), carried.end(), rewritten) == carried.end())
            carried.push_back(std::move(rewritten));
        }
        branch.queries = std::move(carried);
      }
      contracts.subject_anchors[k] = *core.subject_anchor;
      // An anchor together with mode none would contradict itself, so a missing or none mode
      // becomes identity; a referent mode is left as it is.
      if (mode == contracts.subject_binding_modes.end() || mode->second == SubjectBindingMode::none)
        contracts.subject_binding_modes[k] = SubjectBindingMode::identity;
    } else {
      contracts.derived_subject_branches.erase(k);
      contracts.subject_binding_modes[k] = SubjectBindingMode::none;
    }
  }
}

}  // namespace corvalune::discover
