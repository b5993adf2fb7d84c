#pragma once
// The answer writer: turns a run's qualified branches and accepted evidence into the cited answer lines a
// user reads. Host-written answers come first (verified relations, the recording facts a question asks
// for, the fixed answer of a run without evidence); otherwise one synthesis stage writes the answer from a
// prompt of host state and evidence, and host checks, at most five rewrites and host completion repair it
// before atomization, the host's support check and the language pass. Stores nothing: the caller audits
// the focus and stores the answer.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discover/answer/answer_facts.h"
#include "discover/answer/answer_lines.h"
#include "discover/run/answer_state.h"
#include "discover/model/model_client.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::string_view kNoEvidenceAnswer =
    "This search could not establish the answer from the passages checked.";
inline constexpr std::string_view kWritingDetail = "Writing the answer";

Result<AnswerDraft> write_answer(RunContext& run);

// "The Discover run was cancelled." for a cancelled call, else the failure's own text.
std::string stage_failure_text(const StageOutcome& outcome);
std::vector<AnswerLine> fact_group_lines(std::span<const FactGroup> groups);
// False exactly when every branch is a supported whole-recording branch asking for recording facts.
bool has_non_recording_fact_branch(const RunContext& run);
bool has_briefing_branch_with_evidence(const RunContext& run);

// The evidence the writer shows for `keys`: whole passages for whole-recording or coverage-all keys, the
// verified spans found literally in the passage for the others.
std::string writer_evidence_block(const RunContext& run, std::span<const std::string> keys);
std::string thread_row(std::span<const std::string> rows, std::size_t index, const BriefingThread& thread);

// The prompt of the stage "synthesis" and what its rewrites reuse.
struct SynthesisPrompt {
  std::string system, user;
  std::string required_rows;  // the required recording coverage and finding blocks
  std::vector<std::string> allowed_keys;
  std::vector<MemberRow> finding_rows;
  bool briefing = false;
};
// The writer's prompt after its background block (the summaries of the scoped recordings, read first):
// branch blocks, thread reduction, required rows, orientation, evidence and the system prompt. A store
// error while reading a recording profile or the orientation note is the error.
Result<SynthesisPrompt> build_synthesis_prompt(RunContext& run, std::string background);

// Host-written lines from a single branch's supporting relations; none when the model should write.
std::optional<std::vector<AnswerLine>> relation_answer_lines(const RunContext& run);

std::set<std::string> supported_cited_keys(std::span<const AnswerLine> lines);
std::vector<MemberRow> canonical_person_names(RunContext& run);
std::vector<std::string> missing_name_rows(std::span<const MemberRow> pairs);
std::vector<std::string> required_coverage_keys(const RunContext& run);
// Drops the last line's unfinished sentence of a reply cut off by its token limit (a last line that ends
// neither in a sentence end nor in a citation group).
std::string drop_cut_off_tail(std::string_view reply);

// The checks, rewrites and host completion after the first synthesis reply.
void complete_answer(RunContext& run, const SynthesisPrompt& prompt, std::string_view first_reply,
                     AnswerDraft& draft);

}  // namespace corvalune::discover
