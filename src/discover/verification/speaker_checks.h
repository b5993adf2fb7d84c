#pragma once
// Speaker binding and speaker action: when a question names the person whose words count, an accepted
// answer must be that person's own words. The binding check asks whether the dialogue attributes a
// candidate to the requested speaker; the action check looks for the speaker's own utterances that
// perform the requested dialogue action and fill the answer slot. Both ask one letter, A or B, and keep
// per-run caches so one question is never asked twice in a run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvalune::discover {

struct RunContext;

enum class SpeakerAnswer : std::uint8_t { yes, no, unavailable };

// Outcome codes of a closed speaker-bound candidate.
inline constexpr int kOutcomeSpeakerRejected = 11;
inline constexpr int kOutcomeSpeakerUnavailable = 12;

// The one named speaker the key's recording gives for the utterance that holds `text`, else none.
std::optional<std::string> speaker_of_quote(RunContext& run, const std::string& key, std::string_view text);

SpeakerAnswer verify_speaker_binding(RunContext& run, std::uint64_t branch, const std::string& key,
                                     std::string_view text);
// True when the candidate may stand; false after the candidate was rejected (code 11 when some key's
// passage is someone else's words, 12 when the binding could not be established).
bool enforce_speaker_binding(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                             std::string_view text);

struct SpeakerActionCandidate {
  std::string key, stable_id, text, rendered;
};
struct SpeakerActionOutcome {
  std::string key, text, reason;
  bool operator==(const SpeakerActionOutcome&) const = default;
};
// The one utterance of the requested speaker that performs the branch's action and fills its slot.
std::optional<SpeakerActionOutcome> verify_speaker_action(RunContext& run, std::uint64_t branch,
                                                          std::span<const std::string> keys);
SpeakerActionOutcome speaker_action_outcome(RunContext& run, std::uint64_t branch,
                                            const SpeakerActionCandidate& accepted);

}  // namespace corvalune::discover
