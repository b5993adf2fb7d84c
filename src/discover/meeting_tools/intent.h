#pragma once
// Routing one meeting chat request: an intent stage decides whether it asks for an edit at all (else it
// is a question for research), then a tool stage chooses exactly one edit tool with its arguments. The
// names of a rename must be the owner's own words: each is found in the request and takes its spelling
// from there, so a model can never rename something the owner did not write.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/model/model_client.h"
#include "discover/words/dialogue_words.h"

namespace corvalune::discover::meeting_tools {

inline constexpr std::string_view kRequestLength = "Enter a request of up to 2,000 characters.";
inline constexpr std::size_t kRequestChars = 2000;
inline constexpr std::string_view kIntentUnreadable =
    "The model could not identify your meeting request. Nothing was changed. Try again.";
inline constexpr std::string_view kActionUnreadable =
    "The model could not choose a valid meeting action. Nothing was changed. Try again.";
inline constexpr std::string_view kResearchChosen = "An explicit edit request must select a meeting edit tool.";
inline constexpr std::string_view kUnknownAction = "The model returned an unknown meeting action. Nothing was changed.";
inline constexpr std::string_view kNeedsBothNames = "The rename action needs both names.";
inline constexpr std::string_view kNamesMismatch =
    "The model's rename action did not match the names you entered. Nothing was changed.";
inline constexpr std::string_view kRunCancelled = "The Discover run was cancelled.";

struct ActionPlan {
  std::optional<MeetingAction> action;  // none for a word outside the table
  std::optional<std::string> old_name;
  std::optional<std::string> new_name;
  bool needs_transcript_evidence = true;
  bool operator==(const ActionPlan&) const = default;
};

// Blank, or more than 2000 characters (counted untrimmed).
bool request_length_ok(std::string_view instruction);

// "discover-meeting-{stage}-{n}" with the next number of the shared counter.
std::string meeting_request_label(std::string_view stage);

// The reply text of one request (temperature 0, no streaming, interactive) labelled for `stage`, or the
// gate's failure ("The Discover run was cancelled." after a cancellation).
Result<std::string> ask_model(discover::StageClient& gate, std::string_view stage, StagePrompt request);

Result<ActionPlan> choose_meeting_action(discover::StageClient& gate, std::string_view instruction,
                                         const std::vector<std::string>& canonical_speaker_labels,
                                         bool transcript_context);

}  // namespace corvalune::discover::meeting_tools
