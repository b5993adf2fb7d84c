/*
 * Keeps transcript rows that the database does not have yet, and accounts for those that get lost.
 * While rows are held, write_journal saves them as JSON, drawing on a reserve file set aside in
 * advance when a plain write fails; the first bytes of that same file hold a small text ledger of
 * how many lines are held or lost for each recording. Later read_journal and read_ledger bring
 * both back, write_held_group puts journaled rows into the database, and losses_at_start and
 * store_losses note the lines the ledger counted but the journal no longer has.
 */
#include "store/held_rows.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "store/sql.h"

namespace corvalune::store {
namespace {

using nlohmann::json;

json row_json(const TranscriptRow& row) {
  return json{{"stable_id", row.stable_id}, {"source", row.source},   {"text", row.text},
              {"speaker", row.speaker ? json(*row.speaker) : json()}, {"index", row.index},
              {"start_ms", row.start_ms},   {"end_ms", row.end_ms}};
}

// Reads back what row_json wrote. A missing or mistyped field fails the row, and through
// read_journal the whole journal; only the speaker may be absent, since row_json writes null for a
// row without one.
Result<TranscriptRow> row_of(const json& value) {
  const auto text_of = [&](const char* name) -> Result<std::string> {
    auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return fail(uncoded, std::string("a row without ") + name);
    return found->get<std::string>();
  };
  const auto number_of = [&](const char* name) -> Result<std::int64_t> {
    auto found = value.find(name);
    if (found == value.end() || !found->is_number_integer()) return fail(uncoded, std::string("a row without ") + name);
    return found->get<std::int64_t>();
  };
  if (!value.is_object()) return fail(uncoded, "a row that is not an object");
  TranscriptRow row;
  row.stable_id = TRY(text_of("stable_id"));
  row.source = TRY(text_of("source"));
  row.text = TRY(text_of("text"));
  if (auto speaker = value.find("speaker"); speaker != value.end() && speaker->is_string())
    row.speaker = speaker->get<std::string>();
  row.index = TRY(number_of("index"));
  row.start_ms = TRY(number_of("start_ms"));
  row.end_ms = TRY(number_of("end_ms"));
  return row;
}

}  // namespace

// The final transcript's rows come first and win over live rows of the same stable id: final a, b
// with live b, c gives a, the final b, then c.
std::vector<TranscriptRow> captured_rows(const HeldRows& held) {
  std::vector<TranscriptRow> rows = held.final_transcript.value_or(std::vector<TranscriptRow>{});
  std::set<std::string> named;
  for (const auto& row : rows) named.insert(row.stable_id);
  for (const auto& row : held.live) {
    if (!named.contains(row.stable_id)) rows.push_back(row);
  }
  return rows;
}

// A row that comes again replaces its earlier version and moves to the end. `row` must not refer
// into held.live, because erasing shifts or destroys the elements before the copy is made.
void hold_live_row(HeldRows& held, const TranscriptRow& row) {
  std::erase_if(held.live, [&](const TranscriptRow& kept) { return kept.stable_id == row.stable_id; });
  held.live.push_back(row);
}

std::string journal_text(const HeldRows& held) {
  json groups = json::array();
  auto add = [&](const std::optional<std::int64_t>& recording, std::int64_t started_at,
                 const std::vector<TranscriptRow>& rows) {
    json listed = json::array();
    for (const auto& row : rows) listed.push_back(row_json(row));
    groups.push_back(
        json{{"recording", recording ? json(*recording) : json()}, {"started_at", started_at}, {"rows", listed}});
  };
  for (const auto& group : held.restored) add(group.recording, group.started_at, group.rows);
  if (!held.live.empty() || held.final_transcript) add(held.recording, held.held_at, captured_rows(held));
  return json{{"groups", groups}}.dump();
}

Result<void> reserve_journal_room(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kJournalReserve;
  // st_blocks counts units of 512 bytes. A file of full length with holes in it has fewer blocks
  // and does not pass, as its holes would still need room when written.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= kJournalReserveBytes &&
      info.st_blocks * 512 >= kJournalReserveBytes)
    return ok();
  // There is no O_TRUNC, because the start of an existing reserve may hold the ledger. O_NOFOLLOW
  // makes the open fail on a symbolic link in place of the file.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(uncoded, fmt::format("cannot create {}: {}", path.string(), base::errno_text(errno)));
  struct stat before {};
  // The length is taken before posix_fallocate, which may lengthen the file even when it fails;
  // the undo below needs to know how far the file reached.
  const std::int64_t had = ::fstat(fd.get(), &before) == 0 ? before.st_size : 0;
  // posix_fallocate writes the blocks itself on a file system that cannot allocate them.
  if (const int error = ::posix_fallocate(fd.get(), 0, kJournalReserveBytes); error != 0) {
    // A part of the room is no room: the journal takes what is left. The ledger's bytes stay (they
    // may name rows held by the last run), set aside now when they were not yet.
    if (::ftruncate(fd.get(), std::max(had, kLedgerBytes)) != 0 ||
        (had < kLedgerBytes && ::posix_fallocate(fd.get(), 0, kLedgerBytes) != 0))
      ::unlink(path.c_str());
    // posix_fallocate returns its error number and does not set errno, which the undo above may
    // have changed, so the message is made from `error`.
    return fail(uncoded, fmt::format("cannot set aside room in {}: {}", path.string(), base::errno_text(error)));
  }
  return ok();
}

namespace {

// Grows the reserve at `path` by what the file system has free, up to its full size.
void top_up(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  struct statvfs disk {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || ::fstatvfs(fd.get(), &disk) != 0) return;
  const auto free_bytes = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
  const std::int64_t target = std::min<std::int64_t>(kJournalReserveBytes, info.st_size + free_bytes);
  // What the file system counts free is not all a file can take (its own blocks): ask for less until it
  // gives.
  for (std::int64_t more = target - info.st_size; more >= 4096; more /= 2) {
    // The first request granted ends the search: if 1 MiB is refused, 512 KiB is tried, then 256
    // KiB, down to 4096 bytes. Mode 0 lengthens the file as well, so st_size shows the regained
    // room to the next write_journal.
    if (::fallocate(fd.get(), 0, info.st_size, more) == 0) return;
  }
}

}  // namespace

Result<void> write_journal(const std::filesystem::path& folder, const HeldRows& held) {
  const std::filesystem::path path = folder / kHeldRowsJournal;
  if (held.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return ok();
  }
  const std::string text = journal_text(held);
  auto written = base::write_file_atomically(path, text, 0600);
  if (written) return written;
  // No room: the reserved room gives the journal what it takes, and keeps the rest for the next write.
  // Given all at once, the database would take what the journal does not and leave no room for its
  // next write.
  const std::filesystem::path reserve = folder / kJournalReserve;
  struct stat info {};
  if (::lstat(reserve.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return written;
  constexpr std::int64_t kMargin = 64 * 1024;  // the file system's own blocks for the new file
  if (info.st_size <= kLedgerBytes) return written;  // nothing left to give but the ledger's bytes
  // Truncating cuts the tail, so the ledger at the front survives. A reserve of 1024 KiB and a
  // journal of 200 KiB leave 760 KiB, if the ledger needs no more; a journal larger than the
  // reserve leaves just the ledger's bytes.
  const std::int64_t left =
      std::max<std::int64_t>(kLedgerBytes, info.st_size - static_cast<std::int64_t>(text.size()) - kMargin);
  if (::truncate(reserve.c_str(), left) != 0) return written;
  written = base::write_file_atomically(path, text, 0600);
  // The margin and the old journal's blocks are free again: the reserve takes them back before the
  // database can, so the next write of the journal finds room too.
  top_up(reserve);
  return written;
}

std::size_t held_row_count(const HeldRows& held) {
  std::size_t rows = captured_rows(held).size();
  for (const auto& group : held.restored) rows += group.rows.size();
  return rows;
}

// All or nothing: one bad row or group fails the whole journal, so a caller does not get a partial
// list that looks complete. No file is an empty list, not a failure.
Result<std::vector<HeldGroup>> read_journal(const std::filesystem::path& path) {
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return std::vector<HeldGroup>{};
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) return fail(uncoded, "the unsaved transcript rows cannot be read");
  const json document = TRY(base::json::parse(text.str()));
  auto listed = document.find("groups");
  if (!document.is_object() || listed == document.end() || !listed->is_array())
    return fail(uncoded, "the unsaved transcript rows are not a list of recordings");
  std::vector<HeldGroup> groups;
  for (const auto& entry : *listed) {
    if (!entry.is_object()) return fail(uncoded, "an unsaved recording that is not an object");
    HeldGroup group;
    if (auto recording = entry.find("recording"); recording != entry.end() && recording->is_number_integer())
      group.recording = recording->get<std::int64_t>();
    if (auto started = entry.find("started_at"); started != entry.end() && started->is_number_integer())
      group.started_at = started->get<std::int64_t>();
    auto rows = entry.find("rows");
    if (rows == entry.end() || !rows->is_array()) return fail(uncoded, "an unsaved recording without rows");
    for (const auto& row : *rows) group.rows.push_back(TRY(row_of(row)));
    groups.push_back(std::move(group));
  }
  return groups;
}

namespace {

// ledger_text starts with this line and read_ledger accepts nothing without it, so a reserve still
// full of zeros reads as having no ledger.
constexpr std::string_view kLedgerHeader = "corvalune unsaved rows 1\n";

std::string recording_text(const std::optional<std::int64_t>& recording) {
  return recording ? std::to_string(*recording) : std::string("-");
}

// At most 18 digits are taken, so the largest value, 999,999,999,999,999,999, fits in 64 bits and
// the sum cannot overflow. Signs and blanks are refused.
std::optional<std::int64_t> number_in(const std::string& word) {
  if (word.empty() || word.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char digit : word) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + (digit - '0');
  }
  return value;
}

// The key a recording's rows are matched by: its id, or for one that had no row yet its start.
std::pair<std::optional<std::int64_t>, std::int64_t> key_of(const std::optional<std::int64_t>& recording,
                                                            std::int64_t started_at) {
  // With an id the start is set to 0, so {12, 500} and {12, 700} both match as {12, 0}; without
  // one, 500 and 700 stay apart.
  return {recording, recording ? 0 : started_at};
}

// The lines `rows` would add to the page of `recording`: one for each stable id it does not show yet.
std::size_t lines_missing(const std::map<std::int64_t, std::set<std::string>>& on_page,
                          const std::optional<std::int64_t>& recording,
                          const std::vector<TranscriptRow>& rows) {
  // Rows a, b, b, c on a page that shows a count as 2. A recording without an id or a page has
  // every distinct id missing. The views point into `rows`, which outlives the set.
  const auto shown = recording ? on_page.find(*recording) : on_page.end();
  std::set<std::string_view> missing;
  for (const auto& row : rows)
    if (shown == on_page.end() || !shown->second.contains(row.stable_id)) missing.insert(row.stable_id);
  return missing.size();
}

}  // namespace

// Only lines the page lacks are counted, and a recording that lacks none gets no held entry. Held
// entries go before lost ones, so when ledger_text runs out of room, the losses at the end are the
// first to be dropped.
std::vector<LedgerEntry> ledger_of(const HeldRows& held, bool in_journal,
                                   const std::vector<LedgerEntry>& lost) {
  std::vector<LedgerEntry> entries;
  const auto add = [&](const std::optional<std::int64_t>& recording, std::int64_t started_at,
                       const std::vector<TranscriptRow>& held_rows) {
    const std::size_t rows = lines_missing(held.on_page, recording, held_rows);
    if (rows == 0) return;
    entries.push_back(LedgerEntry{.kind = LedgerEntry::Kind::held,
                                  .recording = recording,
                                  .started_at = started_at,
                                  .lines = static_cast<std::int64_t>(rows),
                                  .in_journal = in_journal});
  };
  for (const auto& group : held.restored) add(group.recording, group.started_at, group.rows);
  if (!held.live.empty() || held.final_transcript) add(held.recording, held.held_at, captured_rows(held));
  entries.insert(entries.end(), lost.begin(), lost.end());
  return entries;
}

// Three journaled lines of recording 12, begun at 500, become "held 12 500 3 1"; a loss of unknown
// size with no recording becomes "lost - 500 ?".
std::string ledger_text(const std::vector<LedgerEntry>& entries) {
  std::string text(kLedgerHeader);
  for (const auto& entry : entries) {
    const std::string line =
        entry.kind == LedgerEntry::Kind::held
            ? fmt::format("held {} {} {} {}\n", recording_text(entry.recording), entry.started_at,
                          entry.lines.value_or(0), entry.in_journal ? 1 : 0)
            : fmt::format("lost {} {} {}\n", recording_text(entry.recording), entry.started_at,
                          entry.lines ? std::to_string(*entry.lines) : std::string("?"));
    // Only whole lines go in, as a line cut off inside a number would read back as a smaller
    // number.
    if (text.size() + line.size() > static_cast<std::size_t>(kLedgerBytes)) break;
    text += line;
  }
  return text;
}

Result<void> write_ledger(const std::filesystem::path& folder, const std::vector<LedgerEntry>& entries) {
  const std::filesystem::path path = folder / kJournalReserve;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
    return fail(uncoded, fmt::format("cannot open {}: {}", path.string(), base::errno_text(errno)));
  // Only over bytes the file has: growing it would ask the disk for room.
  if (!S_ISREG(info.st_mode) || info.st_size < kLedgerBytes)
    return fail(uncoded, path.string() + " has no room for the ledger");
  std::string block = ledger_text(entries);
  // The zeros overwrite the rest of a longer, older ledger, and the first of them tells
  // read_ledger where the text ends.
  block.resize(static_cast<std::size_t>(kLedgerBytes), '\0');
  for (std::size_t done = 0; done < block.size();) {
    const ssize_t wrote =
        ::pwrite(fd.get(), block.data() + done, block.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(uncoded, fmt::format("cannot write {}: {}", path.string(), base::errno_text(errno)));
    done += static_cast<std::size_t>(wrote);
  }
  return ok();
}

// A reserve that is missing, unreadable or without the header gives an empty ledger, and a line
// that does not parse is passed over while the others count.
std::vector<LedgerEntry> read_ledger(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kJournalReserve;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return {};
  std::string block(static_cast<std::size_t>(kLedgerBytes), '\0');
  std::size_t got = 0;
  while (got < block.size()) {
    const ssize_t n = ::pread(fd.get(), block.data() + got, block.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A ledger that fills the block has no zero byte; find() then answers npos and the number of
  // bytes read sets the length.
  block.resize(std::min(got, block.find('\0')));
  if (!block.starts_with(kLedgerHeader)) return {};
  std::vector<LedgerEntry> entries;
  std::istringstream lines(block.substr(kLedgerHeader.size()));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, recording, started, count, journal;
    words >> kind >> recording >> started >> count >> journal;
    LedgerEntry entry;
    entry.recording = number_in(recording);
    const auto started_at = number_in(started);
    // number_in gives none both for "-" and for a damaged id; only the first may stand for a
    // recording without an id.
    if ((!entry.recording && recording != "-") || !started_at) continue;
    entry.started_at = *started_at;
    entry.lines = number_in(count);
    if (kind == "held" && entry.lines && (journal == "0" || journal == "1")) {
      entry.in_journal = journal == "1";
    } else if (kind == "lost" && (entry.lines || count == "?")) {
      entry.kind = LedgerEntry::Kind::lost;
    } else {
      continue;
    }
    entries.push_back(entry);
  }
  return entries;
}

// A held line in the ledger is lost when the journal does not bring it back. With no readable
// journal `kept` stays empty and held entries count in full; earlier losses are carried over as
// they are.
std::vector<LedgerEntry> losses_at_start(const std::vector<LedgerEntry>& ledger,
                                         const std::optional<std::vector<HeldGroup>>& journal,
                                         std::string_view damaged_text,
                                         const std::map<std::int64_t, std::set<std::string>>& on_page) {
  std::map<std::pair<std::optional<std::int64_t>, std::int64_t>, std::int64_t> kept;
  if (journal) {
    for (const auto& group : *journal)
      kept[key_of(group.recording, group.started_at)] +=
          static_cast<std::int64_t>(lines_missing(on_page, group.recording, group.rows));
  }
  std::vector<LedgerEntry> losses;
  for (const auto& entry : ledger) {
    if (entry.kind == LedgerEntry::Kind::lost) {
      losses.push_back(entry);
      continue;
    }
    // 5 lines in the ledger against 3 in the journal is a loss of 2; equal counts, or more in the
    // journal, are no loss. A key the journal lacks gives 0.
    const std::int64_t missing = entry.lines.value_or(0) - kept[key_of(entry.recording, entry.started_at)];
    if (missing > 0)
      losses.push_back(LedgerEntry{.kind = LedgerEntry::Kind::lost,
                                   .recording = entry.recording,
                                   .started_at = entry.started_at,
                                   .lines = missing});
  }
  if (ledger.empty() && !journal) {
    // Without a ledger all that tells whose rows they were is the damaged text itself.
    constexpr std::string_view kNamed = "\"recording\"";
    std::set<std::int64_t> recordings;
    for (std::size_t at = damaged_text.find(kNamed); at != std::string_view::npos;
         at = damaged_text.find(kNamed, at + 1)) {
      std::size_t next = at + kNamed.size();
      while (next < damaged_text.size() && (damaged_text[next] == ' ' || damaged_text[next] == ':')) ++next;
      // Up to 19 digits are gathered though number_in takes 18, so a longer number is refused
      // whole, not cut to a wrong id. After null there are no digits and nothing is added.
      std::string digits;
      while (next < damaged_text.size() && digits.size() < 19 && damaged_text[next] >= '0' &&
             damaged_text[next] <= '9')
        digits += damaged_text[next++];
      if (auto recording = number_in(digits)) recordings.insert(*recording);
    }
    for (const std::int64_t recording : recordings)
      losses.push_back(
          LedgerEntry{.kind = LedgerEntry::Kind::lost, .recording = recording, .lines = std::nullopt});
  }
  return losses;
}

// Counts add up in the database, so passing the same losses twice counts them twice.
// write_held_group has to run first for groups without an id: the search by start then finds the
// recording it made, whereas run later it would insert a second one.
Result<void> store_losses(Connection& db, const std::vector<LedgerEntry>& losses) {
  if (losses.empty()) return ok();
  return in_immediate_transaction(db, [&]() -> Result<void> {
    // An unknown count wins: 3 stored and 2 more make 5, but 2 and NULL make NULL in either order.
    auto note = TRY(db.prepare(
        "INSERT INTO recording_lost_lines(session_id, lines) VALUES(?1, ?2) "
        "ON CONFLICT(session_id) DO UPDATE SET lines = CASE WHEN lines IS NULL OR excluded.lines IS NULL "
        "THEN NULL ELSE lines + excluded.lines END"));
    for (const auto& loss : losses) {
      std::int64_t target = 0;
      if (loss.recording) {
        if (!TRY(recording_exists(db, *loss.recording))) continue;
        target = *loss.recording;
      } else {
        // The recording its journaled rows were given at this start, or a new one with nothing but the note.
        auto found =
            TRY(db.prepare("SELECT id FROM sessions WHERE started_at = ?1 ORDER BY id DESC LIMIT 1"));
        TRY(found.bind_all(loss.started_at > 0 ? loss.started_at : base::clock().unix_seconds()));
        if (TRY(found.step())) {
          target = found.column_int64(0);
        } else {
          const std::int64_t started_at =
              loss.started_at > 0 ? loss.started_at : base::clock().unix_seconds();
          auto insert = TRY(db.prepare("INSERT INTO sessions(started_at, ended_at) VALUES(?1, ?1)"));
          TRY(insert.bind_all(started_at));
          TRY(insert.execute());
          target = db.last_insert_rowid();
        }
      }
      note.reset();
      TRY(note.bind_all(target, loss.lines));
      TRY(note.execute());
    }
    return ok();
  });
}

Result<std::set<std::string>> lines_on_page(Connection& db, std::int64_t recording) {
  auto read = TRY(db.prepare("SELECT stable_id FROM utterances WHERE session_id = ?1"));
  TRY(read.bind_all(recording));
  std::set<std::string> shown;
  while (TRY(read.step())) shown.insert(read.column_text(0));
  return shown;
}

// Two kinds of nothing are kept apart: no row means no loss was noted, while a row holding NULL
// gives LostLines without a count, an unknown loss.
Result<std::optional<LostLines>> lost_lines(Connection& db, std::int64_t recording) {
  auto read = TRY(db.prepare("SELECT lines FROM recording_lost_lines WHERE session_id = ?1"));
  TRY(read.bind_all(recording));
  if (!TRY(read.step())) return std::optional<LostLines>{};
  return std::optional<LostLines>(LostLines{.lines = read.column_optional_int64(0)});
}

// For a known recording, writing the group again updates the same rows; without an id each call
// inserts a new session. A recording deleted since is left deleted, and its rows are dropped with
// success.
Result<void> write_held_group(Connection& db, const HeldGroup& group) {
  if (group.rows.empty()) return ok();
  return in_immediate_transaction(db, [&]() -> Result<void> {
    std::int64_t target = 0;
    std::int64_t began = 0;
    if (group.recording) {
      if (!TRY(recording_exists(db, *group.recording))) return ok();
      target = *group.recording;
      auto start = TRY(db.prepare("SELECT started_at FROM sessions WHERE id = ?1"));
      TRY(start.bind_all(target));
      if (TRY(start.step())) began = start.column_int64(0);
    } else {
      std::int64_t last_end_ms = 0;
      // The largest end is sought, so the rows need not be in order of time; it is then rounded up
      // to whole seconds, 2,500 ms becoming 3.
      for (const auto& row : group.rows) last_end_ms = std::max(last_end_ms, row.end_ms);
      const std::int64_t started_at = group.started_at > 0 ? group.started_at : base::clock().unix_seconds();
      auto insert = TRY(db.prepare("INSERT INTO sessions(started_at, ended_at) VALUES(?1, ?2)"));
      TRY(insert.bind_all(started_at, started_at + (last_end_ms + 999) / 1000));
      TRY(insert.execute());
      target = db.last_insert_rowid();
      began = started_at;
    }
    // A held row is stamped with when it was heard (its recording's start and its own end), not with
    // this later write: a recording left open ends at its last row, not at the start that saved it.
    const std::int64_t now = base::clock().unix_seconds();
    // A recording begun at 1000 with a row ending at 2,500 ms gives 1003, or `now` if that is
    // earlier. With no known start the row is stamped `now`.
    const auto heard_at = [&](const TranscriptRow& row) {
      return began > 0 ? std::min(now, began + (row.end_ms + 999) / 1000) : now;
    };
    // On a conflict source and ts are left out of the update, so a row already saved keeps the
    // time it was first stamped with.
    auto upsert = TRY(db.prepare(
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(session_id, stable_id) DO UPDATE SET idx = excluded.idx, start_ms = excluded.start_ms, "
        "end_ms = excluded.end_ms, speaker = excluded.speaker, text = excluded.text"));
    for (const auto& row : group.rows) {
      upsert.reset();
      TRY(upsert.bind_all(target, row.index, row.stable_id, row.source, row.start_ms, row.end_ms, heard_at(row),
                          row.speaker, row.text));
      TRY(upsert.execute());
    }
    return ok();
  });
}

}  // namespace corvalune::store
