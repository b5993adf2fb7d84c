#pragma once
// The words of deleted recordings, erased from the full-text indexes (the transcript's, and that of the
// facts remembered from it) off the deleting command's path.
//
// The full-text index (FTS5) does not take a deleted row's words out of the segments that hold them: the
// deletion adds markers in a segment of its own, and the words go only when a merge reads the marked
// segments together with every older one and writes what survives as the oldest segment. SQLite 3.40
// offers nothing narrower (its FTS5 has no secure-delete option and no deleting contentless tables), so
// erasing a recording's words costs one merge of each whole index, whichever recording it was. A deletion
// therefore commits its rows and a mark (a counter in the settings table), and answers. The eraser, a
// thread of the store's with a connection of its own, then merges each index a few hundred pages at a
// time, each step under the write gate (writers waiting at the gate go first), empties the log into the
// database file (where the connection's secure_delete has zeroed what the merge freed), removes the
// backups taken before an upgrade (each holds the deleted meeting whole) and removes the mark unless a
// deletion raised it meanwhile. Every deletion committed before a pass begins is erased by
// it, so a run of deletions shares one pass. A mark left by a process that ended first is taken up when
// the store opens again, and closing the store finishes a pass that is owed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread.h"

namespace corvalune::store {

class Connection;

// The settings row holding the mark: how many deletions raised it since it was last removed.
inline constexpr std::string_view kWordsToEraseKey = "store.words_to_erase";

// Raises the mark, inside the deleting transaction.
Result<void> mark_words_to_erase(Connection& db);
// Whether the mark is there.
Result<bool> words_to_erase(Connection& db);

// Pages of merged index written per step of a pass: a few milliseconds of work, so a writer waits at most
// that long behind the eraser.
inline constexpr int kErasePagesPerStep = 256;

class WordEraser {
 public:
  // A turn at the store's write gate, taken after the writers already waiting; an error ends the pass.
  using TakeTurn = std::function<Result<base::GateHold>()>;

  // Starts the eraser's thread for the database; it sleeps until asked.
  WordEraser(std::filesystem::path database, TakeTurn take_turn, int pages_per_step = kErasePagesPerStep);
  // Finishes the pass that is owed (a failure leaves the mark for the next open), then joins the thread.
  ~WordEraser();
  WordEraser(const WordEraser&) = delete;
  WordEraser& operator=(const WordEraser&) = delete;

  // A deletion committed its mark: a pass runs, after the one under way if any.
  void request();
  // Waits until every pass asked for before this call has ended, erased or failed (tests and benches).
  void wait();

 private:
  struct Turns {
    std::uint64_t asked = 0;
    std::uint64_t ended = 0;
    bool stopping = false;
  };

  void run();
  // One pass: the merge, the log emptied, the mark removed.
  Result<void> erase();

  std::filesystem::path database_;
  TakeTurn take_turn_;
  int pages_per_step_;
  base::Guarded<Turns> turns_;
  std::unique_ptr<base::NamedThread> thread_;
};

}  // namespace corvalune::store
