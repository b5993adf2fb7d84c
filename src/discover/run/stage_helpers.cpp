/*
 * Ties a stage's model call and its context note to one run. The call takes its reply schema from
 * the label and the run's switches together, then hands all of it to call_model. The note goes
 * from evidence keys to distinct recordings, reads one stored profile for each and builds its text
 * line by line.
 */
#include "discover/run/stage_helpers.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/run/model_call.h"
#include "discover/run/render_passages.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"

namespace corvalune::discover {
namespace {

constexpr std::string_view kMetadataHeader =
    "The recordings these passages come from. Nobody said any of this \u2014 it is when the meeting happened "
    "and who was there \u2014 so it carries no evidence ID and nothing may be cited to it. Use it to answer "
    "who and when.";
constexpr std::string_view kUntitledRecording = "Untitled recording";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // The comma depends on the text so far, not on the position: {"Ann", "Bo"} gives "Ann, Bo",
    // while {"", "Ann"} gives "Ann".
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

StageOutcome run_json_stage(RunContext& run, std::string_view label, std::string_view system, std::string user,
                            std::uint32_t max_tokens, float temperature) {
  auto schema = reply_schema(label, run.switches);
  return call_model(run, label, system, std::move(user), max_tokens, temperature, std::move(schema));
}

Result<std::string> recording_metadata_note(RunContext& run, std::span<const std::string> keys) {
  std::vector<std::int64_t> recordings;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    // A linear search keeps the order of first appearance: recordings 7, 3, 7 become 7, 3.
    if (std::find(recordings.begin(), recordings.end(), entry->passage.recording_id) == recordings.end())
      recordings.push_back(entry->passage.recording_id);
  }
  if (recordings.empty() || !run.store) return std::string();
  std::string lines;
  for (const std::int64_t recording : recordings) {
    const auto profile = TRY(read_recording_profile(*run.store, recording));
    // A recording without a stored profile loses only its own line; the others still appear.
    if (!profile) continue;
    const std::string title(base::trim(profile->title.value_or("")));
    lines += title.empty() ? std::string(kUntitledRecording) : title;
    lines += ", recorded " + local_date(profile->started_at, run.utc_offset_seconds);
    std::vector<std::string> voices;
    for (const auto& speaker : profile->speakers) {
      if (!base::is_blank(speaker)) voices.push_back(speaker);
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first: Bo, Ann, Bo
    // becomes Ann, Bo.
    std::sort(voices.begin(), voices.end());
    voices.erase(std::unique(voices.begin(), voices.end()), voices.end());
    if (!voices.empty()) lines += ". Voices heard: " + joined(voices);
    if (!profile->calendar_participants.empty())
      lines += ". Invited: " + joined(profile->calendar_participants);
    lines += '\n';
  }
  // Reached with recordings but no profiles; the header never stands alone.
  if (lines.empty()) return std::string();
  return std::string(kMetadataHeader) + "\n" + lines + "\n";
}

}  // namespace corvalune::discover
