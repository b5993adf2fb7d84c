/*
 * Plans a run in one pass through plan_branches: it builds the model's user text, reads the reply,
 * cleans the branches, and stores the result through RunContext and the research_runs row. The
 * helpers share that RunContext, and the list of branches is passed along and changed in place
 * until it is moved into run.branches. The order of steps matters because later ones look branches
 * up by position: the audit comes before the contracts, and the overview rule, which reads
 * run.branch_claim_acts by index, comes after them. The scope row is written near the end, once
 * the overview flag is settled.
 */
#include "discover/planning/question_planner.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "discover/planning/contract_planner.h"
#include "discover/run/model_call.h"
#include "discover/planning/plan_reply.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/planning/scope_phrase.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;

// Scopes of kind "sessions" do not count here, even with recordings listed. This decides both
// whether titles go into the prompt and whether the overview rule applies.
bool names_recordings(const RunContext& run) {
  return (run.scope.kind == RecordingScope::Kind::about ||
          run.scope.kind == RecordingScope::Kind::selected) &&
         !run.scope.recording_ids.empty();
}

// The result is stored in the scope_kind column, so changing a word here changes stored data. The
// return after the switch covers a value outside the four enumerators.
std::string_view scope_kind_text(RecordingScope::Kind kind) {
  switch (kind) {
    case RecordingScope::Kind::all:
      return "all";
    case RecordingScope::Kind::sessions:
      return "sessions";
    case RecordingScope::Kind::about:
      return "about";
    case RecordingScope::Kind::selected:
      return "selected";
  }
  return "all";
}

// The statement is executed only if binding worked, and a failure of either ends in the same
// formatted error. A failed connection is passed on as it is.
Result<void> set_planning_state(RunContext& run) {
  auto db = TRY(run.store->connection());
  auto statement =
      db->prepare("UPDATE research_runs SET state = ?2, detail = ?3, model_passes = ?4 WHERE id = ?1");
  if (!statement) return fail(uncoded, fmt::format(kSetRunStateFormat, statement.error().text()));
  auto done = statement->bind_all(run.run_id, std::string_view("planning"), kPlanningDetail,
                                  static_cast<std::int64_t>(run.model_passes));
  if (done) {
    if (auto executed = statement->execute(); !executed) done = fail(executed.error());
  }
  if (!done) return fail(uncoded, fmt::format(kSetRunStateFormat, done.error().text()));
  return ok();
}

// A failed connection, statement, binding or step gives none, just as a missing row does, so a
// title that cannot be read never stops planning.
std::optional<std::string> recording_title(RunContext& run, std::int64_t recording_id) {
  auto db = run.store->connection();
  if (!db) return std::nullopt;
  auto statement = (*db)->prepare("SELECT title FROM sessions WHERE id = ?1");
  if (!statement || !statement->bind_all(recording_id)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->column_optional_text(0);
}

// Puts the text together in a fixed order: named recordings, language hint, earlier turns,
// question. The parts before the question are left out when they do not apply.
std::string plan_user_text(RunContext& run) {
  std::string paragraphs;
  if (names_recordings(run)) {
    std::string titles;
    for (auto id : run.scope.recording_ids) {
      auto title = recording_title(run, id);
      // An untitled recording is skipped rather than leaving a gap: "A", no title, "B" gives "A,
      // B". If no title is left, the paragraph uses kOneSavedRecording.
      if (!title || title->empty()) continue;
      titles += (titles.empty() ? "" : ", ") + *title;
    }
    paragraphs +=
        fmt::format(kAboutParagraphFormat, titles.empty() ? std::string(kOneSavedRecording) : titles);
  }
  // This is separate from the titles above, so a "sessions" scope can get a language hint without
  // an about paragraph.
  if (auto phrase = scope_phrase(run)) paragraphs += *phrase + "\n\n";
  if (run.earlier_turns.empty()) return fmt::format("{}Question: {}", paragraphs, run.question);
  std::string turns = "Earlier in this conversation:\n\n";
  for (const auto& [question, answer] : run.earlier_turns)
    turns += fmt::format("Q: {}\nA: {}\n\n", question, answer);
  return fmt::format("{}{}Question: {}", paragraphs, turns, run.question);
}

// One branch with a label and a query that are not blank is enough. The test only decides whether
// to retry; validated_branches does the actual cleaning.
bool usable(const PlanReply& reply) {
  return std::any_of(reply.branches.begin(), reply.branches.end(), [](const PlannedBranch& branch) {
    return !base::is_blank(branch.label) && std::any_of(branch.queries.begin(), branch.queries.end(),
                                                        [](const auto& q) { return !base::is_blank(q); });
  });
}

// Gives none when there is nothing worth keeping: no reply, a blank text, more than 500 scalars,
// or the user's own question again. Length is checked after white space is collapsed, so padding
// does not count.
std::optional<std::string> restated_question(const RunContext& run, const std::optional<PlanReply>& reply) {
  if (!reply) return std::nullopt;
  std::string restated = base::collapse_white_space(reply->question);
  if (restated.empty() || base::scalar_count(restated) > 500) return std::nullopt;
  if (base::ascii_lower(restated) == base::ascii_lower(base::trim(run.question))) return std::nullopt;
  return restated;
}

// Keeps the reply's order, and the first of two equal branches wins. Both caps count accepted
// items, so blanks and duplicates use up no place: with eight branches of which two have blank
// labels, the other six can all be kept.
std::vector<ResearchBranch> validated_branches(const PlanReply& reply) {
  std::vector<ResearchBranch> planned;
  for (const auto& item : reply.branches) {
    if (planned.size() == 6) break;
    const std::string label(base::trim(item.label));
    std::vector<std::string> queries;
    for (const auto& query : item.queries) {
      if (queries.size() == 3) break;
      const std::string trimmed(base::trim(query));
      if (trimmed.empty()) continue;
      // A query is cut down to its content terms; when none remain, the trimmed wording stands in,
      // so a query that is not blank is not lost. Duplicates are compared in this final form, so
      // two wordings with the same terms count as one.
      std::string content = question_content_terms(trimmed);
      if (content.empty()) content = trimmed;
      if (std::find(queries.begin(), queries.end(), content) == queries.end())
        queries.push_back(std::move(content));
    }
    if (label.empty() || queries.empty()) continue;
    // Compares whole lists, order included: {a, b} and {b, a} are different branches. The label
    // plays no part.
    if (std::any_of(planned.begin(), planned.end(),
                    [&](const auto& branch) { return branch.queries == queries; }))
      continue;
    ResearchBranch branch;
    const std::string requirement(base::trim(item.requirement));
    // An empty requirement falls back to the full label, before the label is cut to 80, so it can
    // keep up to 200 of it.
    branch.requirement = base::shorten_with_ellipsis(requirement.empty() ? label : requirement, 200);
    branch.label = base::shorten_with_ellipsis(label, 80);
    branch.queries = std::move(queries);
    branch.answer_from_recording = item.answer_from == AnswerSource::recording;
    branch.coverage_all = item.coverage == Coverage::all;
    planned.push_back(std::move(branch));
  }
  return planned;
}

// Queries and requirement stay empty; the branch carries just the question as its label and full
// coverage.
ResearchBranch overview_branch(const RunContext& run) {
  ResearchBranch branch;
  branch.label = base::shorten_with_ellipsis(base::trim(run.question), 80);
  branch.coverage_all = true;
  return branch;
}

// The overview rule for a question about recordings the user named.
void apply_overview_rule(RunContext& run, std::vector<ResearchBranch>& planned) {
  if (!names_recordings(run)) return;
  const bool overview = asks_for_overview(run.resolved_question.value_or(run.question));
  // A plan without branches becomes the overview here, so a run about named recordings does not
  // reach the default branch in plan_branches.
  if (planned.empty()) {
    run.scope_overview = true;
    planned = {overview_branch(run)};
    return;
  }
  // The list cannot be empty at this point, so all_of cannot be true for want of branches. A
  // branch without a recorded claim act counts as not broad.
  const bool all_broad = std::all_of(planned.begin(), planned.end(), [&](const ResearchBranch& branch) {
    // The index is worked out from the element's address, so the lambda must take the branch by
    // reference; a copy would lie outside the array.
    const auto index = static_cast<std::uint64_t>(&branch - planned.data());
    auto act = run.branch_claim_acts.find(index);
    return !branch.answer_from_recording && branch.coverage_all && act != run.branch_claim_acts.end() &&
           is_briefing(act->second);
  });
  // A plan that is broad throughout sets the flag but keeps its branches. A question that itself
  // asks for an overview also replaces them with the single overview branch.
  if (all_broad) run.scope_overview = true;
  if (overview) {
    run.scope_overview = true;
    planned = {overview_branch(run)};
  }
}

// The run's own copy changes only after the row is written, so a failed update leaves
// run.resolved_question as it was.
Result<void> record_restated(RunContext& run, const std::string& restated) {
  auto db = TRY(run.store->connection());
  auto statement = db->prepare("UPDATE research_runs SET resolved_question = ?2 WHERE id = ?1");
  if (!statement) return fail(uncoded, fmt::format(kRecordRestatedFormat, statement.error().text()));
  auto done = statement->bind_all(run.run_id, restated);
  if (done) {
    if (auto executed = statement->execute(); !executed) done = fail(executed.error());
  }
  if (!done) return fail(uncoded, fmt::format(kRecordRestatedFormat, done.error().text()));
  run.resolved_question = restated;
  return ok();
}

}  // namespace

// The limits of 3 queries and 6 branches match the caps in validated_branches, so change them
// together. With a narrower scope an empty list is a valid answer, which leads to the overview or
// the default branch.
Json plan_schema(bool every_recording) {
  Json branch = {{"type", "object"},
                 {"additionalProperties", false},
                 {"required", {"label", "queries", "requirement", "answer_from", "coverage"}},
                 {"properties",
                  {{"label", {{"type", "string"}, {"minLength", 1}}},
                   {"queries",
                    {{"type", "array"},
                     {"minItems", 1},
                     {"maxItems", 3},
                     {"items", {{"type", "string"}, {"minLength", 1}}}}},
                   {"requirement", {{"type", "string"}}},
                   {"answer_from", {{"type", "string"}, {"enum", {"passage", "recording"}}}},
                   {"coverage", {{"type", "string"}, {"enum", {"one", "all"}}}}}}};
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"question", "branches"}},
      {"properties",
       {{"question", {{"type", "string"}}},
        {"branches",
         {{"type", "array"}, {"minItems", every_recording ? 1 : 0}, {"maxItems", 6}, {"items", branch}}}}}};
}

// Must run after apply_overview_rule, which may still set scope_overview.
Result<void> record_scope_state(RunContext& run) {
  std::string sessions = "[]";
  // A run over all recordings stores "[]"; another scope stores its ids as a JSON array, such as
  // [3,7].
  if (run.scope.kind != RecordingScope::Kind::all)
    sessions = base::json::to_compact_string(Json(run.scope.recording_ids));
  auto db = TRY(run.store->connection());
  auto statement = db->prepare(
      "UPDATE research_runs\n                     SET recording_scope_searchable = ?2,\n                     "
      "    "
      "recording_scope_overview = ?3,\n                         scope_kind = ?4,\n                         "
      "scope_sessions = ?5\n                     WHERE id = ?1");
  if (!statement) return fail(uncoded, fmt::format(kRecordScopeStateFormat, statement.error().text()));
  auto done = statement->bind_all(run.run_id, static_cast<std::int64_t>(run.scope_searchable ? 1 : 0),
                                  static_cast<std::int64_t>(run.scope_overview ? 1 : 0),
                                  scope_kind_text(run.scope.kind), sessions);
  if (done) {
    if (auto executed = statement->execute(); !executed) done = fail(executed.error());
  }
  if (!done) return fail(uncoded, fmt::format(kRecordScopeStateFormat, done.error().text()));
  return ok();
}

Result<void> plan_branches(RunContext& run) {
  // Start: the run is planning.
  TRY(set_planning_state(run));
  // The callback is optional, and it is called only once the planning state is in the store.
  if (run.progress) run.progress(RunState::planning, kPlanningDetail);

  // The plan and, when it gives no usable branch, one retry.
  const std::string user = plan_user_text(run);
  const Json schema = plan_schema(run.scope.kind == RecordingScope::Kind::all);
  std::optional<PlanReply> chosen;
  auto outcome = call_model(run, "plan", kPlanInstruction, user, 384, 0.1f, schema);
  // Cancellation is tested first because the next test would treat it as an ordinary model failure
  // and carry on with the default plan.
  if (outcome.kind == StageOutcome::Kind::cancelled) return fail(uncoded, std::string(kRunCancelledText));
  if (outcome.kind != StageOutcome::Kind::reply) {
    // A model that cannot plan leaves the default plan; the run goes on and reads the transcripts.
    std::fprintf(stderr, "%s\n", fmt::format(kPlanFallbackFormat, outcome.text, run.run_id).c_str());
  } else {
    // A reply that parses but has no usable branch stays in chosen. If the retry brings nothing
    // readable, its restated question can still be used.
    if (auto reply = parse_plan_reply(outcome.text)) chosen = std::move(*reply);
    if (!chosen || !usable(*chosen)) {
      // The retry repeats the same user text and schema; only the note added to the instruction
      // differs. Its reply, if it parses, replaces the first one whole.
      auto retry = call_model(run, "plan-retry", fmt::format("{}\n\n{}", kPlanInstruction, kPlanRetryNote),
                              user, 384, 0.1f, schema);
      if (retry.kind == StageOutcome::Kind::reply) {
        if (auto reply = parse_plan_reply(retry.text)) chosen = std::move(*reply);
      }
    }
  }

  // The restated question, and the validated branches.
  auto restated = restated_question(run, chosen);
  std::vector<ResearchBranch> planned;
  if (chosen) planned = validated_branches(*chosen);
  // A follow-up may make sense only with the earlier turns, so the later stages get the restated
  // form if there is one. A first question keeps the user's own words.
  const std::string planning_text =
      run.earlier_turns.empty() ? run.question : restated.value_or(run.question);

  // The audit of a plan of several branches, then the contracts.
  if (planned.size() >= 2) run_plan_audit(run, planning_text, planned);
  // Contracts are keyed by branch position, so they come after the audit: dropping branch 1 of 0,
  // 1, 2 turns branch 2 into branch 1.
  if (!planned.empty()) plan_evidence_contracts(run, planning_text, planned);

  // A question about a named recording may be its overview.
  apply_overview_rule(run, planned);

  // The restated question is kept only for a follow-up question.
  if (restated && !run.earlier_turns.empty()) TRY(record_restated(run, *restated));

  // The branches of the run, or the default branch.
  if (!planned.empty()) {
    run.branches = std::move(planned);
  } else {
    // Reached when no branch survived and the overview rule did not step in. The branch searches
    // for the question's content terms but keeps the full question as its requirement.
    ResearchBranch fallback;
    fallback.label = std::string(kDirectSearchLabel);
    fallback.queries = {question_content_terms(run.question)};
    fallback.requirement = run.question;
    std::vector<ResearchBranch> list{std::move(fallback)};
    run.branches.clear();
    plan_evidence_contracts(run, run.resolved_question.value_or(run.question), list);
    run.branches = std::move(list);
  }

  // The scope state and the rows.
  TRY(record_scope_state(run));
  return insert_branches(run);
}

}  // namespace corvalune::discover
