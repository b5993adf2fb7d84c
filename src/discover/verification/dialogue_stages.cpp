/*
 * Lets the dialogue graph work on a research run: ask sends its stages through the run's model
 * call, the getters read the run's current fields, and the free functions turn evidence passages
 * and branch records into the graph's own types. The adapter holds only a reference, so the run
 * must outlive it, and the call count it reports moves with the run.
 */
#include "discover/verification/dialogue_stages.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "discover/run/model_call.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"

namespace corvalune::discover {

// Makes one call and no retry. False covers a failed call as well as a reply in which accept took
// no candidate, so the caller can't tell the two apart.
bool RunDialogue::ask(const dialogue_graph::StageRequest& request,
                      const dialogue_graph::ReplyCandidate& accept) {
  const StageOutcome outcome =
      call_model(run_, request.label, request.system, request.user, request.max_tokens,
                 dialogue_graph::kDialogueTemperature, request.schema ? std::optional<nlohmann::json>(*request.schema)
                                 : reply_schema(request.label, run_.switches));
  if (outcome.kind != StageOutcome::Kind::reply) return false;
  // find_reply_json needs a value for success, but accept has already seen the candidate, so an
  // empty monostate is enough. The error text goes no further, because only has_value is read.
  auto read = find_reply_json(outcome.text, [&](std::string_view candidate) -> Result<std::monostate> {
    if (accept(candidate)) return std::monostate{};
    return fail(uncoded, "the stage's record does not read");
  });
  return read.has_value();
}

store::StoreHandle* RunDialogue::store() {
  return run_.store;
}

std::optional<std::int64_t> RunDialogue::memory_source_revision() const {
  return run_.memory_source_revision;
}

std::string RunDialogue::model_descriptor() const {
  return run_.model_descriptor.first + ":" + run_.model_descriptor.second;
}

std::int64_t RunDialogue::run_id() const {
  return run_.run_id;
}

std::int64_t RunDialogue::question_time() const {
  return run_.now;
}

std::int32_t RunDialogue::utc_offset() const {
  return run_.utc_offset_seconds;
}

std::uint32_t RunDialogue::model_calls() const {
  return run_.model_passes;
}

dialogue_graph::SourcePassage dialogue_passage(const EvidenceEntry& entry) {
  dialogue_graph::SourcePassage out;
  out.key = entry.key;
  out.session_id = entry.passage.recording_id;
  out.recorded_at = entry.passage.started_at;
  out.title = entry.passage.title;
  for (const auto& row : entry.passage.rows) {
    // SourceRow is filled by position, so this order must follow its declaration.
    out.rows.push_back(dialogue_graph::SourceRow{row.stable_id, row.source, row.speaker, row.start_ms,
                                                 row.end_ms, row.word_start, row.word_end, row.text});
  }
  return out;
}

std::vector<dialogue_graph::SourcePassage> dialogue_passages(const RunContext& run,
                                                             std::span<const std::string> keys) {
  std::vector<dialogue_graph::SourcePassage> out;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) out.push_back(dialogue_passage(*entry));
  return out;
}

dialogue_graph::CorrespondenceContext correspondence_context(const RunContext& run,
                                                             std::optional<std::uint64_t> branch) {
  dialogue_graph::CorrespondenceContext context;
  context.question = run.question;
  if (!branch) return context;
  // Request and contract are looked up separately; a branch may have one without the other, and a
  // missing one leaves the default.
  if (auto request = run.verification.branch_requests.find(*branch);
      request != run.verification.branch_requests.end())
    context.branch_request = request->second;
  if (auto contract = run.contracts.state_contracts.find(*branch); contract != run.contracts.state_contracts.end())
    context.contract = contract->second;
  return context;
}

}  // namespace corvalune::discover
