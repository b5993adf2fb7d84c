#pragma once
// Meeting drafts: revised summaries that meeting chat wrote from cited sources and that wait for the
// user to apply or dismiss them. A draft remembers the summary revision and the fingerprint of the
// recording's source pool it was written against; one whose sources or summary moved on is refused.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "agenda/agenda.h"
#include "base/result.h"
#include "summary/store.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::meeting_workspace {

using summary::PromptSource;

inline constexpr std::string_view kDraftGone = "This draft is no longer available.";
inline constexpr std::string_view kSourcesChanged =
    "The draft's sources have changed. Create a new draft before applying it.";
inline constexpr std::string_view kSummaryMovedOn =
    "Your summary has changed since this draft. Create a new draft using your latest edits.";
inline constexpr std::string_view kTooLongForDraft =
    "This meeting is too long for one draft. Use transcript chat to focus on a topic first.";
inline constexpr std::string_view kAgendaSourceName = "Agenda (planned, not spoken)";
// Drafts reachable per recording (the newest ones).
inline constexpr std::size_t kRecentDrafts = 10;
// Utterances a draft's pool may hold.
inline constexpr std::uint32_t kMaxPoolUtterances = 10000;

struct MeetingDraft {
  std::int64_t id = 0;
  std::string instruction;
  std::string text;
  std::vector<PromptSource> sources;
  std::string summary_revision;
  std::string fingerprint;
  bool operator==(const MeetingDraft&) const = default;

  // {"id", "instruction", "text", "sources", "summary_revision", "fingerprint"}, and that as compact JSON.
  nlohmann::ordered_json to_json() const;
  std::string serialize() const;
};

// The compact JSON text of a draft (as its turn's reply and the commands carry it).
std::string draft_value(const MeetingDraft& draft);

// Up to ten newest drafts of the recording, oldest first.
Result<std::vector<MeetingDraft>> recent_drafts(store::StoreHandle& store, std::int64_t recording);
// The draft when it is still reachable and its sources and summary revision are unchanged.
Result<MeetingDraft> current_draft(store::StoreHandle& store, const agenda::Folder& folder, std::int64_t recording,
                                   std::int64_t draft_id);
// Transcript turns (T1 …), the agenda (A1) and the documents (D<id>) from which drafts may cite.
Result<std::vector<PromptSource>> draft_source_pool(store::StoreHandle& store, const agenda::Folder& folder,
                                                    std::int64_t recording);
// The lowercase SHA-256 of the pool's compact JSON array.
std::string source_fingerprint(const std::vector<PromptSource>& pool);
// Inserts the draft (its id is ignored) and returns the new row id.
Result<std::int64_t> store_draft(store::StoreHandle& store, std::int64_t recording, const MeetingDraft& draft);
// Marks the draft's turns "draft" → "kept" and deletes the draft.
Result<void> dismiss_draft(store::StoreHandle& store, std::int64_t recording, std::int64_t draft_id);

}  // namespace corvalune::meeting_workspace
