#pragma once
// Follow-up source selection: the model picks the transcript parts that hold explicitly agreed or
// requested future actions, either by source key from a closed list (detection) or as exact quotations
// of at most 320 characters (an owner's request in meeting chat). A transcript that does not fit one
// request is split into batches of whole rows or pieces of long rows; the selections are joined. And the
// one routine through which every follow-up stage asks the model.

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meeting_followups/records.h"

namespace corvalune::meeting_followups {

inline constexpr std::string_view kContextTooSmall = "The selected model's context is too small for follow-ups.";
inline constexpr std::string_view kTooMuchTranscript = "There is too much transcript for one follow-up request.";
inline constexpr std::string_view kContextExceeds = "The follow-up context exceeds this model's window.";
inline constexpr std::string_view kKeysUnreadable = "The model could not select follow-up sources. Try again.";
inline constexpr std::string_view kTooManyKeys =
    "The model selected too many follow-up sources. Nothing was changed.";
inline constexpr std::string_view kUnknownKey =
    "The model selected an unknown follow-up source. Nothing was changed.";
inline constexpr std::string_view kExcerptsUnreadable =
    "The model could not select usable source excerpts. Try a more specific request.";
inline constexpr std::string_view kTooManyExcerpts = "The draft returned too many source excerpts. Try again.";
inline constexpr std::string_view kUnknownExcerptSource = "The draft referred to an unknown source. Try again.";
inline constexpr std::string_view kQuoteNotMatched =
    "The draft could not match its quotation to the source. Try again.";
inline constexpr std::string_view kCancelledRun = "The Discover run was cancelled.";

enum class SelectionMode { keys, excerpts };

// The next number of the process-wide counter that every meeting chat model request label carries
// ("discover-meeting-{stage}-{n}"), shared by the intent, action and draft stages.
std::uint64_t next_meeting_request_number();

// The payload budget of a model window: 3 × window − 5000 bytes, or 0.
std::size_t window_budget(std::uint32_t window_tokens);

// The selected sources in batch order (key mode: each at most once). `pinned` is offered as a batch of
// its own ahead of the transcript.
Result<std::vector<PromptSource>> select_sources(const ModelHandle& model, std::string_view request,
                                                 const FollowUpContext& context, SelectionMode mode,
                                                 const std::vector<PromptSource>& pinned);

// One request: consumer "discover-meeting-draft-<n>" from one process-wide counter, 1400 tokens,
// temperature 0, no streaming. A cancellation becomes "The Discover run was cancelled.".
Result<std::string> request_model_reply(const ModelHandle& model, std::string_view instruction,
                                        std::string_view user_message, const nlohmann::json& schema);

Result<std::vector<std::string>> parse_selected_keys(std::string_view reply);
Result<std::vector<PromptSource>> parse_source_selection(std::string_view reply,
                                                         const std::vector<PromptSource>& batch);

}  // namespace corvalune::meeting_followups
