#pragma once
// What a feedback report about an answer would contain, shown before it is sent: the question, the
// answer line by line with its evidence keys, the passages relied on, and whether anything was left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvalune::discover::meeting_tools {

struct FeedbackAnswerLine {
  std::string text;
  std::vector<std::string> evidence;
  bool supported = false;
  bool bullet = false;
};

struct FeedbackPassage {
  std::string key;
  std::optional<std::string> recording_title;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::string text;
};

struct FeedbackPreview {
  std::string question;
  std::optional<std::string> resolved_question;
  std::vector<FeedbackAnswerLine> answer;
  std::vector<FeedbackPassage> passages;
  bool truncated = false;
};

// The compact JSON of the record, members in their fixed order; absent optionals are left out.
std::string write_feedback_preview(const FeedbackPreview& preview);

}  // namespace corvalune::discover::meeting_tools
