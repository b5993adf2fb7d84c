#pragma once
// The closed vocabulary of a branch's frozen evidence contract: its answer kind, its claim act and its
// claim template. Every reader of a contract (planning, the controller, verification, the run's status
// and the resume of a saved run) parses the stored texts here; none interprets them itself.

#include <optional>
#include <string>
#include <string_view>

namespace corvalune::discover {

// The kind of value a branch's answer must be; the value is the canonical lower-case word.
struct AnswerKind {
  std::string_view word;
  // Trimmed (Unicode white space), ASCII-lower-cased, then compared exactly with the thirteen words.
  static std::optional<AnswerKind> parse(std::string_view text);
  bool operator==(const AnswerKind&) const = default;
};

// What kind of statement a branch looks for; the value is the canonical label.
struct ClaimAct {
  std::string_view label;
  static std::optional<ClaimAct> parse(std::string_view text);
  bool operator==(const ClaimAct&) const = default;

  bool is_briefing() const;  // status_or_report, entity_description, overview_or_summary
  bool is_overview() const;  // overview_or_summary
  bool is_recording()
      const;  // about the recording itself: recording_time, recording_identity, recording_people
};

// Whether `text` is a claim act that needs a passage to answer from: every act but other and those about
// the recording itself.
bool claim_act_needs_passage(std::string_view text);

inline constexpr std::string_view kAnswerSlot = "[ANSWER]";
inline constexpr std::size_t kMostTemplateCharacters = 280;

// White-space runs collapsed to one blank and trimmed; none when empty, longer than 280 characters
// (Unicode scalar values) or without exactly one "[ANSWER]".
std::optional<std::string> normalize_claim_template(std::string_view text);

}  // namespace corvalune::discover
