#pragma once
// The selected-context ledger of a run that a chat with sources started: the frozen document list with
// digests, the sections reading walks, the plan, the reading position, the findings and a few counters,
// stored as one compact JSON text per run in discover_selected_context. Also the first ledger a run
// start writes, and the check every later save of the ledger passes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discover/run/run_view.h"
#include "discover/words/vocabulary.h"

namespace corvalune::store {
class Connection;
class StoreHandle;
}  // namespace corvalune::store

namespace corvalune::discover {

struct LedgerSection {
  std::int64_t document_id = 0;
  std::string name, heading;
  std::uint64_t start = 0, end = 0;
  std::string text;
  bool operator==(const LedgerSection&) const = default;
};

// How the plan reads the attached documents: every section, or the ranked ones until they suffice.
enum class ReadingMode : std::uint8_t { full, targeted };
inline constexpr Vocabulary<ReadingMode, 2> kReadingModeWords{{{
    {ReadingMode::full, "full"},
    {ReadingMode::targeted, "targeted"},
}}};

// Where the ledger's reading stands, as it is stored.
enum class LedgerState : std::uint8_t { pending, reading, partial, answered, complete, invalidated };
inline constexpr Vocabulary<LedgerState, 6> kLedgerStateWords{{{
    {LedgerState::pending, "pending"},
    {LedgerState::reading, "reading"},
    {LedgerState::partial, "partial"},
    {LedgerState::answered, "answered"},
    {LedgerState::complete, "complete"},
    {LedgerState::invalidated, "invalidated"},
}}};

struct LedgerPlan {
  VocabularyWord<kReadingModeWords> mode;
  bool transcripts = false;
  bool operator==(const LedgerPlan&) const = default;
};

struct Ledger {
  std::vector<LedgerDocument> documents;
  std::optional<LedgerPlan> plan;
  std::vector<LedgerSection> sections;
  std::uint64_t cursor = 0;
  std::uint64_t offset = 0;
  std::vector<LedgerFinding> findings;
  VocabularyWord<kLedgerStateWords> state = LedgerState::pending;
  std::uint64_t passes = 0;
  std::optional<std::string> transcript_state;
  std::optional<std::string> transcript_detail;
  std::uint64_t unresolved = 0;
  bool operator==(const Ledger&) const = default;

  // Compact JSON, members in the order above (absent optionals as null).
  std::string to_json() const;
  // Members in any order; unknown members skipped; plan and the transcript members may be missing or
  // null; any other missing member, a repeated member or a number outside its type fails.
  static Result<Ledger> from_json(std::string_view json);
};

// A meeting's documents and agenda as the ledger freezes them.
struct MeetingSource {
  std::int64_t id = 0;
  std::string name;
  std::string markdown;
};
struct MeetingSources {
  std::optional<std::string> agenda;
  std::vector<MeetingSource> documents;  // ascending id
};
// Reads a recording's meeting sources (the meeting workspace's context). Empty: the documents of
// meeting_documents alone, no agenda.
using MeetingSourcesLoader =
    std::function<Result<MeetingSources>(store::StoreHandle& store, std::int64_t recording)>;

// 8 to 80 ASCII letters, digits and "-".
bool is_valid_chat_key(std::string_view key);
Result<void> check_chat_key(std::string_view key);

// The chat key and ledger of a run, nothing when it has none.
Result<std::optional<std::pair<std::string, Ledger>>> read_document_ledger(store::StoreHandle& store,
                                                                           std::int64_t run_id);
// Checks that the ledger's frozen sources are still the stored ones, then stores `ledger` as the run's.
Result<void> check_document_sources(store::StoreHandle& store, std::int64_t run_id, const Ledger& ledger,
                                    const MeetingSourcesLoader& meeting_sources = {});
// The chat key of the run's selected context, none when it has none.
Result<std::optional<std::string>> selected_context_chat_key(store::StoreHandle& store, std::int64_t run_id);
// Writes a new run's first ledger from its chat, its parent's chat or its meeting; nothing when the run
// has none of them.
Result<void> write_selected_context(store::StoreHandle& store, std::int64_t run_id,
                                    std::optional<std::string> chat_key,
                                    std::optional<std::int64_t> parent_run_id,
                                    std::optional<std::int64_t> meeting_recording,
                                    const MeetingSourcesLoader& meeting_sources = {});

// One document's Markdown cut into sections of at most 3200 bytes, each under its governing heading.
std::vector<LedgerSection> split_document_sections(std::int64_t document_id, std::string_view name,
                                                   std::string_view markdown);

}  // namespace corvalune::discover
