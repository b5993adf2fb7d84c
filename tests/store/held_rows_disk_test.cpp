// Rows the database refuses on a disk that is really full: the data folder is a small tmpfs of its own
// (in a mount namespace of a child process, so nothing of it reaches the machine), filled to the last
// block by a file beside the database. The journal must still keep the refused rows, so a process that
// ends without saving them (killed, or quit while the disk is full) loses none.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "store/held_rows.h"
#include "store/recording_types.h"
#include "store/store_handle.h"
#include "support/small_disk.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::store {
namespace {

namespace fs = std::filesystem;

using testing::fill;
using testing::Findings;
using testing::on_a_small_disk;

TranscriptRow row(int index) {
  std::string words = "row " + std::to_string(index);
  while (words.size() < 6000) words += " and more words";
  return {"u" + std::to_string(index), "microphone", words, std::nullopt, index, index * 5000,
          index * 5000 + 1000};
}

// A recording in a child process that ends without a finish, as a kill -9 ends it: `rows` rows made by
// `make_row`, the disk filled before row `full_at`; `done` then gives the child's exit code from its store
// and how many rows were refused (0: what the test wants of the child holds). Whether the child ended
// with 0, said through `findings` when not.
bool recorded_in_a_child(Findings& findings, const fs::path& data, int rows, int full_at,
                         const std::function<TranscriptRow(int)>& make_row,
                         const std::function<int(StoreHandle&, std::size_t refused)>& done) {
  const pid_t recorder = ::fork();
  if (recorder == 0) {
    auto store = StoreHandle::open(data);
    if (!store) _exit(2);
    std::size_t refused = 0;
    for (int i = 0; i < rows; ++i) {
      if (i == full_at) fill(data);
      auto gate = (*store)->write_gate();
      if (!gate) _exit(3);
      if (!(*store)->append_live_utterance(*gate, make_row(i))) ++refused;
    }
    _exit(done(**store, refused));
  }
  int status = 0;
  ::waitpid(recorder, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  findings.fail("the recording process ended with " + std::to_string(WEXITSTATUS(status)));
  return false;
}

// Sixty rows of a recording, the disk full after the seventh; then the process ends without a finish,
// as a kill -9 ends it. The next start finds every row.
TEST(HeldRowsOnAFullDisk, AKilledProcessLeavesEveryRefusedRowInTheJournal) {
  testing::TempDir temp;
  const fs::path data = temp / "data";
  fs::create_directories(data);
  on_a_small_disk(data, 24, [&](Findings& findings) {
    // The full disk refused rows, the journal beside the database keeps them all.
    if (!recorded_in_a_child(findings, data, 60, 7, row,
                             [](StoreHandle&, std::size_t refused) { return refused == 0 ? 4 : 0; }))
      return;
    if (!fs::exists(data / kHeldRowsJournal)) findings.fail("no journal was written on the full disk");
    fs::remove(data / "filler");
    auto reopened = StoreHandle::open(data);
    if (!reopened) {
      findings.fail("the store did not open again: " + reopened.error().message());
      return;
    }
    const auto saved = testing::query_int(**reopened, "SELECT COUNT(*) FROM utterances");
    if (saved != 60) findings.fail("the next start has " + std::to_string(saved) + " of 60 rows");
    if ((*reopened)->unsaved_rows_reason()) findings.fail("rows are still held after the restart");
    // Every row came back: the recording says nothing was lost.
    if (testing::query_int(**reopened, "SELECT COUNT(*) FROM recording_lost_lines") != 0)
      findings.fail("a recording whose rows were all replayed is said to have lost lines");
  });
}

// Rows too large for the reserve: the journal keeps what it can, then its writes fail too, and the
// process ends. The first start after it finds the disk still full and can note nothing; the next one,
// with room, replays the journal and notes the rest as lost lines of the recording, once.
TEST(HeldRowsOnAFullDisk, RowsTheJournalCouldNotKeepAreNotedAsLostWithTheirRecording) {
  testing::TempDir temp;
  const fs::path data = temp / "data";
  fs::create_directories(data);
  on_a_small_disk(data, 32, [&](Findings& findings) {
    const auto big_row = [](int index) {
      TranscriptRow big = row(index);
      big.text.resize(400 * 1024, 'w');
      return big;
    };
    // 27 rows of 400 KB cannot all be in a journal of 8 MB.
    if (!recorded_in_a_child(findings, data, 30, 3, big_row, [](StoreHandle& store, std::size_t) {
          const auto unsaved = store.keep_unsaved_rows();
          return unsaved && !unsaved->journal ? 0 : 4;
        }))
      return;
    // A start while the disk is still full (it may not even open the store) loses nothing of it either.
    (void)StoreHandle::open(data);
    fs::remove(data / "filler");
    std::int64_t saved = 0;
    for (int start = 0; start < 2; ++start) {
      auto reopened = StoreHandle::open(data);
      if (!reopened) {
        findings.fail("the store did not open again: " + reopened.error().message());
        return;
      }
      saved = testing::query_int(**reopened, "SELECT COUNT(*) FROM utterances");
      const auto noted = testing::query_text(
          **reopened, "SELECT session_id || ':' || COALESCE(lines, '?') FROM recording_lost_lines");
      const std::string expected = "1:" + std::to_string(30 - saved);
      if (saved >= 30 || saved <= 3 || noted != expected)
        findings.fail("start " + std::to_string(start) + ": " + std::to_string(saved) + " rows saved, noted " +
                      noted.value_or("nothing") + ", expected " + expected);
    }
  });
}

// The journal is damaged after the process ended: none of its rows can be replayed. With the ledger
// in the reserve the count is known; without it, the recording the damaged text names lost some lines.
TEST(HeldRowsOnAFullDisk, ADamagedJournalIsNotedAsLostLinesAndSetAside) {
  struct Case {
    const char* name;
    bool keep_reserve;
    const char* noted;
  };
  for (const Case& c : {Case{"with the ledger", true, "1:7"}, Case{"without the ledger", false, "1:?"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path data = temp / "data";
    fs::create_directories(data);
    on_a_small_disk(data, 24, [&](Findings& findings) {
      if (!recorded_in_a_child(findings, data, 10, 3, row, [](StoreHandle&, std::size_t) { return 0; }))
        return;
      const fs::path journal = data / kHeldRowsJournal;
      if (!fs::exists(journal)) {
        findings.fail("the recording process left no journal");
        return;
      }
      fs::remove(data / "filler");
      fs::resize_file(journal, fs::file_size(journal) / 2);
      if (!c.keep_reserve) fs::remove(data / kJournalReserve);
      for (int start = 0; start < 2; ++start) {
        auto reopened = StoreHandle::open(data);
        if (!reopened) {
          findings.fail("the store did not open again: " + reopened.error().message());
          return;
        }
        const auto noted = testing::query_text(
            **reopened, "SELECT session_id || ':' || COALESCE(lines, '?') FROM recording_lost_lines");
        if (noted != c.noted)
          findings.fail("start " + std::to_string(start) + " noted " + noted.value_or("nothing"));
        if (testing::query_int(**reopened, "SELECT COUNT(*) FROM utterances") != 3)
          findings.fail("the saved rows changed");
      }
      std::size_t set_aside = 0;
      for (const auto& entry : fs::directory_iterator(data))
        set_aside += entry.path().filename().string().starts_with(kDamagedJournal) ? 1 : 0;
      if (fs::exists(journal) || set_aside != 1) findings.fail("the damaged journal was not set aside once");
    });
  }
}

// Six lines, the first saved before the disk filled, then the final transcript of all six with the third
// revised; the journal is damaged after the process ended. The page shows the first line, so five are
// missing from it: the revision and the saved line the final transcript names again are no lost lines.
TEST(HeldRowsOnAFullDisk, TheLostLinesAreTheLinesMissingFromThePage) {
  testing::TempDir temp;
  const fs::path data = temp / "data";
  fs::create_directories(data);
  on_a_small_disk(data, 24, [&](Findings& findings) {
    const bool recorded = recorded_in_a_child(findings, data, 6, 1, row, [](StoreHandle& store, std::size_t) {
      std::vector<TranscriptRow> final_rows;
      for (int i = 0; i < 6; ++i) final_rows.push_back(row(i));
      final_rows[3].text += " as revised";
      auto gate = store.write_gate();
      return gate && !store.replace_session_utterances(*gate, final_rows) ? 0 : 4;
    });
    if (!recorded) return;
    const fs::path journal = data / kHeldRowsJournal;
    fs::remove(data / "filler");
    if (!fs::exists(journal)) {
      findings.fail("the recording process left no journal");
      return;
    }
    fs::resize_file(journal, fs::file_size(journal) / 2);
    auto reopened = StoreHandle::open(data);
    if (!reopened) {
      findings.fail("the store did not open again: " + reopened.error().message());
      return;
    }
    if (testing::query_int(**reopened, "SELECT COUNT(*) FROM utterances") != 1)
      findings.fail("the saved line changed");
    const auto noted = testing::query_text(
        **reopened, "SELECT session_id || ':' || COALESCE(lines, '?') FROM recording_lost_lines");
    if (noted != "1:5") findings.fail("noted " + noted.value_or("nothing") + ", not the five missing lines");
  });
}

// Quit while the disk is still full: the exit tells what it leaves, and the journal it names has it.
TEST(HeldRowsOnAFullDisk, TheExitSaysWhereTheRefusedRowsAreKept) {
  testing::TempDir temp;
  const fs::path data = temp / "data";
  fs::create_directories(data);
  on_a_small_disk(data, 24, [&](Findings& findings) {
    auto store = StoreHandle::open(data);
    if (!store) {
      findings.fail("the store did not open");
      return;
    }
    for (int i = 0; i < 20; ++i) {
      if (i == 2) fill(data);
      auto gate = (*store)->write_gate();
      if (gate) (void)(*store)->append_live_utterance(*gate, row(i));
    }
    {
      auto gate = (*store)->write_gate();
      if (gate && (*store)->finish_recording(*gate, RecordingEnd::at_now()))
        findings.fail("the recording finished on a full disk");
    }
    const auto unsaved = (*store)->keep_unsaved_rows();
    if (!unsaved) {
      findings.fail("no rows are said to be unsaved");
      return;
    }
    if (unsaved->reason != "database or disk is full") findings.fail("the reason is " + unsaved->reason);
    if (unsaved->journal != data / kHeldRowsJournal) findings.fail("the rows are said to be lost");
    auto kept = read_journal(data / kHeldRowsJournal);
    std::size_t rows = 0;
    if (kept) {
      for (const auto& group : *kept) rows += group.rows.size();
    }
    if (rows != unsaved->rows || rows == 0)
      findings.fail("the journal keeps " + std::to_string(rows) + " rows, the exit says " +
                    std::to_string(unsaved->rows));
  });
}

// Stop meets the full disk and the disk stays full until after Quit; the restart, much later, saves every
// row: the recording ends at its last row (or its Stop), not at that restart.
TEST(HeldRowsOnAFullDisk, ARecordingWhoseStopMetAFullDiskEndsAtItsLastRowNotAtTheRestart) {
  testing::TempDir temp;
  const fs::path data = temp / "data";
  fs::create_directories(data);
  on_a_small_disk(data, 24, [&](Findings& findings) {
    base::ManualClock clock(1'700'000'000'000);
    const base::ScopedClockOverride installed(clock);
    {
      auto store = StoreHandle::open(data);
      if (!store) {
        findings.fail("the store did not open");
        return;
      }
      for (int i = 0; i < 20; ++i) {
        if (i == 2) fill(data);
        auto gate = (*store)->write_gate();
        if (gate) (void)(*store)->append_live_utterance(*gate, row(i));
      }
      clock.advance(std::chrono::seconds(100));  // the last row ends 96 s in; Stop comes after it
      auto gate = (*store)->write_gate();
      if (gate && (*store)->finish_recording(*gate, RecordingEnd::at_now()))
        findings.fail("the recording finished on a full disk");
      if (!(*store)->keep_unsaved_rows()) findings.fail("no rows are said to be unsaved");
    }
    fs::remove(data / "filler");
    clock.advance(std::chrono::seconds(1650));
    auto reopened = StoreHandle::open(data);
    if (!reopened) {
      findings.fail("the store did not open again: " + reopened.error().message());
      return;
    }
    if (testing::query_int(**reopened, "SELECT COUNT(*) FROM utterances") != 20) findings.fail("rows are missing");
    const auto length = testing::query_int(**reopened, "SELECT ended_at - started_at FROM sessions");
    if (length < 96 || length > 100) findings.fail("the recording lasts " + std::to_string(length) + " s");
  });
}

}  // namespace
}  // namespace corvalune::store
