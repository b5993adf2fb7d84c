#pragma once
// Meeting chat turns: one row of meeting_chat_turns per accepted request about a saved recording, with
// the state of its handling, its outcome as a JSON object and a failure text. The listing of a
// recording's newest turns and what a feedback report about one turn would contain.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "discover/meeting_tools/preview.h"
#include "discover/words/dialogue_words.h"
#include "discover/words/vocabulary.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover::meeting_tools {

inline constexpr std::size_t kTurnListLimit = 200;
inline constexpr std::string_view kRequestGone = "This meeting request is no longer available.";

struct ChatTurn {
  std::int64_t id = 0;
  std::optional<std::string> client_request_id;
  std::optional<std::int64_t> parent_run_id;
  std::string instruction;
  VocabularyWord<kChatTurnStateWords> state;  // as stored; pending reads as interrupted
  std::optional<nlohmann::json> reply;
  std::optional<std::string> error;
};

// The newest 200 turns of the recording, oldest first; a missing recording fails with the saved
// summary's message, a stored reply that is not JSON with the reader's message.
Result<std::vector<ChatTurn>> recent_turns(store::StoreHandle& store, std::int64_t recording);
// The turns as the frontend gets them: an array of objects with snake_case members.
std::string turns_json(const std::vector<ChatTurn>& turns);

// The preview of a feedback report about the turn `turn_id` of the recording.
Result<FeedbackPreview> turn_report_preview(store::StoreHandle& store, std::int64_t recording, std::int64_t turn_id);

}  // namespace corvalune::discover::meeting_tools
