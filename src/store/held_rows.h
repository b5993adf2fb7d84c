#pragma once
// Transcript rows the database refused (a full disk, for one). They are kept in memory, and in a journal
// file beside the database whenever there is room for it, until a later write takes them; a process that
// ends first leaves the journal, and the next one writes its rows at start (or keeps retrying).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/recording_types.h"
#include "store/sqlite.h"

namespace corvalune::store {

// The journal's name in the data folder.
inline constexpr std::string_view kHeldRowsJournal = "unsaved-transcript.json";
// Room set aside beside the journal while recording: a full disk refuses the journal as it refuses the
// database, so this file is given up to make room for the journal when writing it fails.
inline constexpr std::string_view kJournalReserve = "unsaved-transcript.reserve";
inline constexpr std::int64_t kJournalReserveBytes = 8 * 1024 * 1024;
// The reserve's first bytes are never given up: they keep the ledger, what is held and whether the
// journal has it, written over blocks already allocated so a full disk cannot refuse it. A start that
// finds the journal short of what the ledger counts (the journal could not be written, or is damaged)
// knows how many lines of which recording were lost.
inline constexpr std::int64_t kLedgerBytes = 4096;
// A journal that cannot be read is moved here, kept for a person to look at.
inline constexpr std::string_view kDamagedJournal = "unsaved-transcript.damaged.json";

// Rows of one recording, as the journal keeps them.
struct HeldGroup {
  std::optional<std::int64_t> recording;  // none: the recording had no row yet
  std::int64_t started_at = 0;            // Unix seconds, for a recording that gets its row from these
  std::vector<TranscriptRow> rows;
};

struct HeldRows {
  std::vector<HeldGroup> restored;  // left by an earlier process
  // Refused while capturing: live rows in arrival order (the newest of each stable id), and the final
  // transcript of the Stop.
  std::vector<TranscriptRow> live;
  std::optional<std::vector<TranscriptRow>> final_transcript;
  std::optional<std::int64_t> recording;  // the recording in progress when they were refused
  std::int64_t held_at = 0;               // Unix seconds of the first refusal
  std::string reason;                     // the store's last refusal
  // The lines each recording with held rows already shows (their stable ids): a held row that only
  // revises one of them is no line the page would miss, so a loss counts none for it.
  std::map<std::int64_t, std::set<std::string>> on_page;

  bool empty() const { return restored.empty() && live.empty() && !final_transcript; }
};

// The rows captured in this listening session: the final transcript's, and the live rows it does not name.
std::vector<TranscriptRow> captured_rows(const HeldRows& held);

// Keeps `row` among the live rows, replacing an earlier one of its stable id.
void hold_live_row(HeldRows& held, const TranscriptRow& row);

// What is held, as the journal's text (every part as a group of its recording).
std::string journal_text(const HeldRows& held);
// The groups of a journal; none when the file is missing. A journal that cannot be read is an error.
Result<std::vector<HeldGroup>> read_journal(const std::filesystem::path& path);

// Sets aside kJournalReserveBytes in `folder` (allocated on the disk, not a sparse file); nothing to do
// when they are set aside already.
Result<void> reserve_journal_room(const std::filesystem::path& folder);
// Writes `held` as the journal in `folder`, giving up the reserved room when there is no other; removes
// the journal when nothing is held.
Result<void> write_journal(const std::filesystem::path& folder, const HeldRows& held);
// The number of rows `held` keeps, as the journal counts them.
std::size_t held_row_count(const HeldRows& held);

// One line of the ledger: the rows of one recording (or of one that had no row yet, by its start).
struct LedgerEntry {
  enum class Kind { held, lost };
  Kind kind = Kind::held;
  std::optional<std::int64_t> recording;
  std::int64_t started_at = 0;
  // held: the rows held; lost: the lines known lost, none when how many is not known.
  std::optional<std::int64_t> lines;
  bool in_journal = false;  // held: the journal's last write has them
};

// The ledger of what `held` keeps (and whether the journal has it), then the losses not yet stored. A
// held entry counts the lines its rows would add to the page, not rows: a revision of a line that is
// there, or a second revision of one held, is none.
std::vector<LedgerEntry> ledger_of(const HeldRows& held, bool in_journal,
                                   const std::vector<LedgerEntry>& lost);
// The ledger's text, cut at the last entry that fits in kLedgerBytes.
std::string ledger_text(const std::vector<LedgerEntry>& entries);
// Writes the ledger over the reserve's first bytes; an error when there is no reserve to write it in.
Result<void> write_ledger(const std::filesystem::path& folder, const std::vector<LedgerEntry>& entries);
// The ledger in `folder`'s reserve; empty when there is none (or it cannot be read).
std::vector<LedgerEntry> read_ledger(const std::filesystem::path& folder);

// What was lost, from the ledger left by the last run and the journal it left: held lines the journal
// lacks (its rows counted as the ledger counts them, by the lines `on_page` says each recording shows),
// all of them when the journal is damaged (`journal` none), and the losses the ledger kept. With no
// ledger, each recording a damaged journal's text names lost lines of an unknown count.
std::vector<LedgerEntry> losses_at_start(const std::vector<LedgerEntry>& ledger,
                                         const std::optional<std::vector<HeldGroup>>& journal,
                                         std::string_view damaged_text,
                                         const std::map<std::int64_t, std::set<std::string>>& on_page = {});

// The stable ids of the lines a recording shows.
Result<std::set<std::string>> lines_on_page(Connection& db, std::int64_t recording);

// Stores each loss with its recording in one transaction: added to what it has (a count unknown stays
// unknown); a recording that had no row yet gets a finished one; a recording deleted meanwhile is skipped.
Result<void> store_losses(Connection& db, const std::vector<LedgerEntry>& losses);

// Lines of a recording lost before they could be saved; `lines` none when how many is not known.
struct LostLines {
  std::optional<std::int64_t> lines;
};
// What a recording lost; none when it lost nothing.
Result<std::optional<LostLines>> lost_lines(Connection& db, std::int64_t recording);

// Writes a group's rows into its recording in one transaction, revising rows of the same stable id. A
// group without a recording gets a finished one now; the rows of a recording deleted meanwhile are
// dropped, since a deleted recording stays deleted.
Result<void> write_held_group(Connection& db, const HeldGroup& group);

}  // namespace corvalune::store
