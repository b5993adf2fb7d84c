#pragma once
// The small pieces every list-answer stage shares: the question a stage message opens with, the JSON
// texts of candidate and ID rosters, a passage's plain transcript text and its rendering, the literal
// test of a quote against its passage, and the reply text of a stage call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/run/evidence.h"
#include "discover/run/exhaustive_state.h"
#include "discover/model/model_client.h"

namespace corvalune::discover {

struct RunContext;

// The run's resolved question, else the question as asked.
std::string stage_question(const RunContext& run);
// The branch's requirement, else "the passage answers this branch".
std::string branch_requirement(const RunContext& run, std::uint64_t branch);
// "Requested action hint: {act}\n" when the branch has a claim act, else empty.
std::string hint_line(const RunContext& run, std::uint64_t branch);

// [{"evidence": key, "id": "C{n}", "quote": quote}, …] with two-space indentation; "[]" for none.
std::string candidate_quotes_json(std::span<const ExhaustiveCandidate> candidates);
// A compact JSON array of texts.
std::string compact_text_array(std::span<const std::string> texts);
// "C1" … "C{n}".
std::vector<std::string> candidate_ids(std::size_t count);

// The passage of an evidence key (exact), none when the run has no such key.
const EvidencePassage* passage_of(const RunContext& run, std::string_view key);
// The utterance texts of a passage joined by line breaks.
std::string passage_plain_text(const EvidencePassage& passage);
// The passages of the keys rendered for a prompt; `withheld` texts are left out of every utterance.
std::string render_keys(const RunContext& run, std::span<const std::string> keys,
                        std::span<const std::string> withheld = {});
// The normalised quote is not empty and occurs in the normalised plain text of the key's passage.
bool literal_in_passage(const RunContext& run, std::string_view key, std::string_view quote);

// The text trimmed and cut to `limit` characters with an ellipsis.
std::string cut_reason(std::string_view text, std::size_t limit);

// The reply text of a stage call; none for a failed, refused or cancelled call.
std::optional<std::string> reply_text(StageOutcome outcome);

}  // namespace corvalune::discover
