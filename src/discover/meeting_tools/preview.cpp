/*
 * Copies a FeedbackPreview member by member into an ordered JSON object, so the keys come out in
 * the order of the assignments and not sorted by name. Moving an assignment therefore changes the
 * written text.
 */
#include "discover/meeting_tools/preview.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace corvalune::discover::meeting_tools {

std::string write_feedback_preview(const FeedbackPreview& preview) {
  using Ordered = nlohmann::ordered_json;
  Ordered value;
  value["question"] = preview.question;
  if (preview.resolved_question) value["resolvedQuestion"] = *preview.resolved_question;
  // Set before the loop so that an empty answer is written as []; a value that is only pushed to
  // would stay null without lines. The same holds for the passages.
  value["answer"] = Ordered::array();
  for (const auto& line : preview.answer) {
    Ordered entry;
    entry["text"] = line.text;
    entry["evidence"] = line.evidence;
    entry["supported"] = line.supported;
    entry["bullet"] = line.bullet;
    value["answer"].push_back(std::move(entry));
  }
  value["passages"] = Ordered::array();
  for (const auto& passage : preview.passages) {
    Ordered entry;
    entry["key"] = passage.key;
    if (passage.recording_title) entry["recordingTitle"] = *passage.recording_title;
    if (passage.speaker) entry["speaker"] = *passage.speaker;
    entry["startMs"] = passage.start_ms;
    entry["text"] = passage.text;
    value["passages"].push_back(std::move(entry));
  }
  value["truncated"] = preview.truncated;
  return base::json::to_compact_string(value);
}

}  // namespace corvalune::discover::meeting_tools
