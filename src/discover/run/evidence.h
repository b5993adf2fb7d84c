#pragma once
// The run's evidence index: every passage a Discover run keeps gets a short key (E1, E2 …) that prompts
// show and replies cite. A passage found again by another route keeps its key and may be replaced or
// merged; every change is written to research_evidence, so a run can be resumed and looked at later.
//
// Passages are the transcript passages of discover/passages.h; how a passage was found (its match kind)
// is shown and stored by the words "lexical", "variant", "bridged", "similar" and "recording".

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "discover/run/passages.h"

namespace corvalune::discover {

struct RunContext;
struct SavedEvidenceRow;

using EvidencePassage = TranscriptPassage;
using EvidenceRow = PassageRow;
using FoundBy = MatchKind;

// "lexical", "variant", "bridged", "similar" or "recording".
std::string_view found_by_word(FoundBy kind);
std::optional<FoundBy> found_by_from_word(std::string_view word);
// Which finding of a passage wins when it is found again: lexical 5, variant 4, bridged 3, recording 2,
// similar 1.
int found_by_precedence(FoundBy kind);

struct EvidenceEntry {
  std::string key;
  EvidencePassage passage;
  bool operator==(const EvidenceEntry&) const = default;
};

// A recording that contributed evidence; title and start come from its first admitted passage.
struct RecordingEvidence {
  std::int64_t session_id = 0;
  std::string title;
  std::int64_t started_at = 0;
  std::set<std::string> keys;      // ascending byte order (E10 before E2)
  std::set<std::string> found_by;  // the found-by words of the passages that reached it
  bool operator==(const RecordingEvidence&) const = default;
};

// Reads the dialogue around one utterance as one passage: the two utterances before it, it and the two
// after, under the excerpt's own chunk id; none when the utterance is not stored.
using DialogueExcerptLoader = std::function<Result<std::optional<EvidencePassage>>(
    store::StoreHandle&, std::int64_t recording, std::string_view stable_id)>;
// The loader as the module that owns the excerpt query (meeting continuity) shares it with Discover.
struct DialogueExcerpts {
  DialogueExcerptLoader load;
};

inline constexpr std::size_t kEvidenceCapacity = 40;

class EvidenceIndex {
 public:
  // Admits `passage` (see evidence.cpp for the cases): its key, none when the index is full and the
  // passage is new, or the store's error. A failed write leaves the index and the saved rows as they were.
  static Result<std::optional<std::string>> admit(RunContext& ctx, EvidencePassage passage);

  const std::vector<EvidenceEntry>& entries() const { return entries_; }
  // The chunk-to-key map, read by tests to see what admissions and a resume left.
  const std::unordered_map<std::string, std::string>& chunk_keys() const { return chunk_keys_; }
  // The next key's number, read by the same tests.
  std::uint64_t next_number() const { return next_number_; }

  // For run resumption: enters a saved entry as it was.
  void restore(EvidenceEntry entry);
  // For stages that drop a screened passage: removes the key's entry and its interned chunk.
  void forget(std::string_view key);

 private:
  std::vector<EvidenceEntry> entries_;
  std::unordered_map<std::string, std::string> chunk_keys_;  // chunk id → key
  std::uint64_t next_number_ = 1;
};

// Rewrites the saved rows of one key in one transaction: all of them or, on error, none.
Result<void> persist_evidence(RunContext& ctx, std::string_view key, const EvidencePassage& passage);

// Rebuilds the run's evidence index and recordings map from the saved evidence rows a resume read
// (read_resumable_evidence): passages grouped as group_saved_passages groups them, in the rows' order;
// the next key number follows the highest saved one.
void restore_saved_evidence(RunContext& ctx, const std::vector<SavedEvidenceRow>& rows);

}  // namespace corvalune::discover
