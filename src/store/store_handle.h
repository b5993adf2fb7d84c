#pragma once
// The one managed object through which the application reaches `corvalune.db`.
//
// A handle is either failed (it holds the open or upgrade failure) or open. An open handle
// holds the single connection behind the connection lock, the read-only connections that searches read
// on beside it, the write gate that serialises every change of the recording in progress, the
// in-progress state of that recording (each item behind its own lock) and the transcript search worker. Locks are always taken in the order: write gate, connection,
// then the in-progress items.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"
#include "store/full_text.h"
#include "store/held_rows.h"
#include "store/index_worker.h"
#include "store/open_error.h"
#include "store/recording_types.h"
#include "store/sqlite.h"
#include "store/word_erasure.h"

namespace corvalune::store {

// The transcript search worker as the store holds it: woken when the index outbox changed, stopped and
// joined when the handle goes away.
using SearchWorker = IndexWorker;

// Starts the search worker for the database path and the index folder, or fails with a text.
using SearchWorkerFactory = std::function<Result<std::unique_ptr<SearchWorker>>(
    const std::filesystem::path& database, const std::filesystem::path& index_dir)>;

// A repair of rows that other modules own, run in the open sequence after the store's own repairs (the
// workflow runs a previous process left half-way, for one).
using StartupRepair = std::function<Result<void>(Connection& db)>;

// How a search worker that failed to start is tried again: after `first`, then twice as long each time,
// never longer than `longest` (a full disk that frees, a folder that comes back).
struct SearchStartBackoff {
  std::chrono::milliseconds first{std::chrono::seconds(2)};
  std::chrono::milliseconds longest{std::chrono::minutes(5)};
};

struct StoreOpenOptions {
  // When empty, the store runs without a search worker.
  SearchWorkerFactory start_search_worker;
  SearchStartBackoff search_start_backoff = {};
  std::vector<StartupRepair> startup_repairs;
  // Transcript rows per transaction when an import's full-text rows are built (smaller in tests).
  std::int64_t full_text_rows_per_batch = kFullTextRowsPerBatch;
};

// A recording that a meeting switch closed while the listening session went on.
struct ClosedRecording {
  std::optional<std::int64_t> start_ms;  // the switch point before the cut
  std::int64_t end_ms = 0;               // the cut
  std::optional<std::int64_t> recording_id;
  std::optional<LinkedMeeting> meeting;
  // For a recording that had no row yet when it was closed: the title it was given and its times in
  // Unix seconds, used when speech for it arrives later (now when unknown).
  std::optional<std::string> title;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> ended_at;
};

class StoreHandle;

// A read-only connection of the store's, lent to one reader: it reads what was committed last and never
// waits for the store's connection, which a writer may hold for long (an import). Goes back to the
// store's readers when the lease ends. Where the database has no write-ahead log (a file system that
// refuses it), a reader beside a writer would wait in SQLite instead: the lease is then the store's own
// connection under its lock, as before.
class ReadLease {
 public:
  ReadLease(ReadLease&& other) noexcept;
  ReadLease& operator=(ReadLease&&) = delete;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease();

  Connection& operator*() { return *connection_; }
  Connection* operator->() { return connection_; }

 private:
  friend class StoreHandle;
  ReadLease(StoreHandle* owner, std::unique_ptr<Connection> own,
            std::optional<base::Guarded<Connection>::Locked> shared);

  StoreHandle* owner_ = nullptr;
  std::unique_ptr<Connection> own_;
  std::optional<base::Guarded<Connection>::Locked> shared_;
  Connection* connection_ = nullptr;
};

class StoreHandle {
 public:
  using ConnectionLock = base::Guarded<Connection>::Locked;
  using WriteGateHold = base::Gate::GateHold;

  // Opens (or creates) `corvalune.db` in the data folder, backs it up before an upgrade, brings the
  // schema to the current version, runs the start-up repairs, prunes old backups and starts the search
  // worker.
  static Result<std::unique_ptr<StoreHandle>, OpenError> open(const std::filesystem::path& data_dir,
                                                              StoreOpenOptions options = {});
  // A handle that only carries the failure of a failed open.
  static std::unique_ptr<StoreHandle> failed(OpenError failure);
  // The same for a failure known only by its text (its kind is `other`).
  static std::unique_ptr<StoreHandle> failed(std::string failure);

  ~StoreHandle();
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;

  bool is_open() const { return !failure_; }
  const std::optional<std::string>& failure() const { return failure_; }
  // The failure with its kind and schema version; empty on an open handle.
  const std::optional<OpenError>& open_error() const { return open_error_; }

  // The connection under the connection lock, or "Transcript storage is unavailable: {}".
  Result<ConnectionLock> connection();
  // A read-only connection for a reader that only needs what was committed (a search), or the same
  // failure as connection(). Never waits for the connection lock on a database in WAL mode.
  Result<ReadLease> reader();
  // Serialises every change of the recording in progress; taken before any other store lock. While an
  // import's full-text rows are being built (build_full_text_in_background) a writer passes between two
  // of the build's batches; one that changes or deletes saved transcript rows calls finish_full_text
  // first.
  Result<WriteGateHold> write_gate();
  // For a writer that changes or deletes saved transcript rows, holding the gate: builds an import's
  // full-text rows still waiting, at once, so the change reaches an index that holds the rows it changes;
  // a failure of that build is the writer's. Rows of the recording in progress, and rows added later, come
  // after an import's: their writers need not call it.
  Result<void> finish_full_text(const WriteGateHold& gate);

  // After an import committed transcript rows marked as lacking their full-text rows (full_text.h):
  // builds them on a thread of its own, with a connection of its own, so the store's connection stays free
  // for readers meanwhile. Each batch of the build holds the write gate, and a writer waiting at the gate
  // goes before the next batch. Called by the import, holding the gate.
  void build_full_text_in_background(const WriteGateHold& gate);
  // Whether a writer waits at the write gate (tests of the build's turns).
  bool writer_waiting() const { return gate_waiters_.load(std::memory_order_acquire) > 0; }
  // Waits until the full-text rows handed to build_full_text_in_background are written (at once when
  // none are being built). For tests, which read those rows.
  void wait_for_full_text();

  // After a deletion committed its mark (mark_words_to_erase): the eraser takes the deleted recording's
  // words out of the full-text index and the log, off the caller's path (word_erasure.h).
  void erase_deleted_words();
  // Waits until the erasures asked for so far have run (tests and benches, which read the files).
  void wait_for_erased_words();

  const std::filesystem::path& database_path() const { return database_path_; }
  const std::filesystem::path& search_index_dir() const { return search_index_dir_; }
  // Whether the search worker is attached (tests of opening check it).
  bool has_search_worker() const { return search_worker() != nullptr; }
  // The worker's sending side, for requests; null when the store runs without a worker.
  SearchWorker* search_worker() const { return search_worker_.load(std::memory_order_acquire); }

  // The search lock: held while a replacement worker is probed and started, so restarts never overlap.
  Result<WriteGateHold> search_lock();
  // Under the search status lock: installs `worker` as the running worker, sends Shutdown to the one it
  // replaces and clears the last error. A replaced handle stays allocated until the store closes, so a
  // caller still holding it is told the worker is not running. When the lock is poisoned, `worker` is
  // stopped and joined at once and the poisoned text returned.
  Result<void> replace_search_worker(std::unique_ptr<SearchWorker> worker);
  // Hands the connection's cached pages back; the search worker calls it on its own thread each time it
  // has indexed and goes idle (no holder of the connection lock waits on the worker, so it may wait here).
  void release_idle_memory();
  // The worker's last error, under the search status lock (none when the lock is poisoned). While no
  // worker runs it also marks native search unavailable for that reason, until a worker is installed.
  Result<void> set_search_error(std::string error);
  std::optional<std::string> search_error();

  // Whether native transcript search can be used: unavailable once a worker failed to start and none
  // runs (set_search_error), available again when one is installed. The flag is read without the lock;
  // the reason has its own.
  struct SearchStatus {
    std::atomic<bool> unavailable{false};
    base::Guarded<std::optional<std::string>> reason;
  };
  SearchStatus& search_status() { return search_status_; }

  // In-progress state of the recording being captured.
  // Lock order: the connection lock first, then these in the order they are declared below, skipping any;
  // never the connection while holding one of them. (last_finished and finished_closed are only ever
  // taken alone.)
  struct InProgress {
    base::Guarded<std::optional<std::int64_t>> recording;
    base::Guarded<std::vector<ClosedRecording>> closed_recordings;
    base::Guarded<std::set<std::string>> excluded_stable_ids;
    base::Guarded<std::optional<std::int64_t>> switch_point_ms;
    base::Guarded<std::optional<std::string>> pending_title;
    base::Guarded<std::optional<LinkedMeeting>> pending_meeting;
    // The recording and the Unix seconds of its first finish (its Stop): a finish that could not be
    // written and is retried later (at the next start or at exit) still ends the recording there.
    base::Guarded<std::optional<std::pair<std::int64_t, std::int64_t>>> stopped_at;
    base::Guarded<std::optional<std::int64_t>> last_finished;
    // The recordings that splits had closed, finished along with the last finish: they are saved
    // recordings too, to be announced like the one in progress. Only ever taken alone.
    base::Guarded<std::vector<std::int64_t>> finished_closed;
  };
  InProgress& in_progress() { return in_progress_; }

  // --- Recording rows (recordings.cpp) ---
  // Every change of the recording in progress runs under the write gate: the caller takes it with
  // `write_gate()` and passes the hold, so compound changes (a meeting switch) stay atomic.

  // Inserts a recording row started at `started_at` with the pending title, then links the pending
  // calendar meeting; both are used once. The caller holds the write gate and the connection lock.
  Result<std::int64_t> create_session(Connection& db, std::int64_t started_at);

  // Stores one live utterance in the recording in progress, creating that recording with the first
  // one. An utterance whose stable identifier the recording already holds is a revision: that row is
  // updated in place and keeps its `ts`. Utterances whose stable identifier is excluded are not written.
  // After a split, an utterance that starts before the split point belongs to the recording the split
  // closed (a late or revised one), and goes there. The rows held from earlier refusals are written
  // first; a row the database refuses joins them (the refusal is still returned).
  Result<void> append_live_utterance(const WriteGateHold& gate, const TranscriptRow& row);

  // Replaces the stored rows with a final transcript, split over the recordings that meeting switches
  // closed during the listening session and the recording in progress. An utterance keeps the `ts` it
  // was first stored with. A recording whose share of the transcript has fewer rows than it holds keeps
  // the rows that share does not name: a shorter final transcript never takes saved speech away. Held
  // rows are written first, and a refused final transcript is held, as for a live row.
  Result<void> replace_session_utterances(const WriteGateHold& gate, const std::vector<TranscriptRow>& rows);

  // Rows the database refused (a full disk) are held in memory and in the data folder's journal
  // (held_rows.h) until a write takes them; a recording is not finished while rows of it are held.
  // Writes them now, oldest first: the journal's of an earlier process, the live rows, the final
  // transcript. Ok when none are held; a refusal keeps what is left.
  Result<void> save_held_rows(const WriteGateHold& gate);
  // Why rows are held (the database's last refusal); none when every row is saved.
  std::optional<std::string> unsaved_rows_reason();
  // Whether rows of `recording` are held.
  bool holds_rows_of(std::int64_t recording);
  // A new recording starts while this listening session's rows are still held: they are set aside as
  // the rows of the recording they came in (written into it once the database takes them), so that
  // recording can be finished and the new one gets rows of its own.
  void set_aside_held_rows();
  // A recording starts: room for the journal is set aside now, while there is room, so rows the
  // database refuses later can always be kept in it. A failure is logged; recording goes on.
  void reserve_journal_room();
  // What the process leaves unsaved at its end: the rows still held, why, and the journal that keeps
  // them for the next start (none when even the journal could not be written, and they are lost).
  struct UnsavedRows {
    std::size_t rows = 0;
    std::string reason;
    std::optional<std::filesystem::path> journal;
  };
  // Writes the journal once more and says what it keeps; none when every row is saved.
  std::optional<UnsavedRows> keep_unsaved_rows();

  // Closes the recording in progress at `at` with the utterances it holds, and opens a new recording
  // that begins at `at`, linked to `next`, which capture continues into; the listening session goes on
  // and its final transcript is shared out by the split point. The closed recording's paragraphs are
  // merged only when the session finishes: late and revised utterances still reach it by stable id.
  // On any failure nothing changes, in the database or in the in-progress state.
  Result<void> split_recording(const WriteGateHold& gate, const SplitPoint& at,
                               const std::optional<LinkedMeeting>& next);

  // Merges paragraphs (of the recordings that splits closed during this listening session too) and
  // writes the end of the recording in progress, then clears the in-progress state. If writing the end
  // (or the held rows before it) fails, everything stays as it was so a later finish can write it; an end
  // taken from the clock is then still the moment of the first finish.
  Result<void> finish_recording(const WriteGateHold& gate, const RecordingEnd& end);

  // A recording of the current listening session was deleted. The recording in progress is forgotten
  // and its utterances stay excluded, so neither a later live utterance nor the final transcript brings
  // the deleted speech back; a recording closed by a meeting switch loses its entry, so the final
  // transcript does not look for it again. True when `recording` belonged to the listening session.
  Result<bool> forget_deleted_recording(const WriteGateHold& gate, std::int64_t recording,
                                        const std::set<std::string>& stable_ids);

  std::optional<std::int64_t> recording_in_progress();
  // The recording in progress was stopped, but the store could not write its end (or its held rows)
  // then (a full disk).
  bool stop_unwritten();
  // Asleep until a recording's Stop is being written or stayed unwritten (the moment of a Stop is kept),
  // rows are held, or stop is requested on `stop`.
  void wait_for_stop_moment(std::stop_token stop);
  std::optional<std::int64_t> last_finished_recording();
  // The recordings closed by splits that the last finish completed; each is returned once.
  std::vector<std::int64_t> take_finished_closed_recordings();

  // Tells `listener` after each commit on this handle's connection that changed a workflow row: an
  // arrived meeting (the triggers that add them run in every writer's statements), an automation, a run.
  // Called on the committing thread with the connection held: it only wakes whoever waits. Replaces the
  // one before; an empty function ends it.
  void set_workflow_listener(std::function<void()> listener);
  // Tells `listener` whenever transcript search may have fallen behind or caught up: after a commit that
  // queued a recording for the index, after the worker caught up with what it indexed, after an import's
  // full-text rows were built and after a worker started. Called on those threads; it only wakes whoever
  // waits. Replaces the one before; an empty function ends it.
  void set_search_listener(std::function<void()> listener);

  Result<std::vector<UtteranceRow>> session_utterances_page(std::int64_t recording, std::uint32_t limit,
                                                            std::uint32_t offset);
  Result<std::optional<LinkedMeeting>> session_meeting(std::int64_t recording);

 private:
  friend class ReadLease;
  StoreHandle() = default;
  void return_reader(std::unique_ptr<Connection> reader);
  // Wakes the worker after every commit on the connection that queued a recording for the index. The
  // queueing is done by triggers, so no writer has to know about it; the wake comes once the commit is
  // visible to the worker's own connection.
  void watch_index_outbox();
  void notify_outbox_changed();
  // The writes behind append_live_utterance and replace_session_utterances, without the held rows.
  Result<void> write_live_row(const TranscriptRow& row);
  Result<void> write_final_rows(const std::vector<TranscriptRow>& rows);
  // Whether rows of this listening session (live rows or its final transcript) are held.
  bool capture_rows_held();
  // Holds what `add` puts in, for `reason`; takes the in-progress recording alone first.
  void hold_rows(const std::function<void(HeldRows&)>& add, const std::string& reason);
  // Writes the journal for `held` (removes it when nothing is held), then the ledger of what is held and
  // whether the journal has it; a failure leaves it for later.
  void keep_journal(HeldRows& held);
  // Stores the losses found at the start that the database refused then; called without held_'s lock.
  void store_unstored_losses();
  // The journal of an earlier process, written into `db` as the store opens; what cannot be written stays
  // held. Rows the ledger counts that the journal lacks (or all, when it is damaged) are stored as lost
  // lines of their recording.
  void restore_journal(Connection& db);

  std::optional<std::string> failure_;
  std::optional<OpenError> open_error_;
  std::filesystem::path database_path_;
  std::filesystem::path search_index_dir_;
  std::unique_ptr<base::Guarded<Connection>> connection_;
  // Whether the database keeps a write-ahead log, so readers of their own run beside a writer.
  bool wal_ = false;
  // The read-only connections not lent out: one per reader that ran at the same time, at most.
  base::Guarded<std::vector<std::unique_ptr<Connection>>> readers_;
  base::Gate write_gate_;
  InProgress in_progress_;
  SearchStatus search_status_;
  // Every worker this store started (the running one last) and the last error: the search status lock.
  struct SearchWorkers {
    std::vector<std::unique_ptr<SearchWorker>> handles;
    std::optional<std::string> last_error;
  };
  base::Gate search_lock_;
  base::Guarded<SearchWorkers> search_workers_;
  std::atomic<SearchWorker*> search_worker_{nullptr};
  // Tries a worker that failed to start again until one runs (this one or another's), then ends.
  std::unique_ptr<base::NamedThread> search_start_retry_;
  // `said`: the failure already reported, which is not said again.
  void retry_search_start(SearchWorkerFactory start, SearchStartBackoff backoff, std::string said,
                          std::stop_token stop);
  // Set by a change of a row in the open transaction (an index outbox row, a workflow row); taken by its
  // commit.
  struct PendingChanges {
    std::atomic<bool> outbox{false};
    std::atomic<bool> workflows{false};
  };
  PendingChanges changed_;
  // Told after each commit that changed a workflow row (see set_workflow_listener).
  base::Guarded<std::function<void()>> workflow_listener_;
  base::Guarded<std::function<void()>> search_listener_;
  void notify_committed_changes();
  void notify_search_listener();
  // Builds the marked full-text rows on a connection of its own; the caller holds the write gate.
  Result<void> build_marked_full_text(std::stop_token stop);
  // The background build: a batch at a time under the gate, each after the writers waiting for it.
  void build_full_text_in_turns(std::stop_token stop);
  // A turn at the write gate for background work: after the writers already waiting.
  Result<WriteGateHold> background_turn();

  // Rows the database refused, locked last (no other lock is taken while it is held); `rows_held_` tells
  // whether there are any without the lock.
  base::Guarded<HeldRows> held_;
  std::atomic<bool> rows_held_{false};
  // Whether the journal holds what held_ holds (its last write succeeded); changed under held_'s lock.
  bool journal_kept_ = true;
  // Lines found lost at the start that the database did not take yet (they stay in the ledger), and
  // the ledger's text last written; both under held_'s lock.
  std::vector<LedgerEntry> unstored_losses_;
  std::string ledger_written_;
  // A finish that the held rows kept from writing (there may be no recording row yet to mark).
  std::atomic<bool> finish_pending_{false};

  // Set while an import's full-text rows wait to be built; changed only under the write gate.
  std::atomic<bool> full_text_pending_{false};
  std::int64_t full_text_rows_per_batch_ = 0;
  // Writers waiting to pass the write gate.
  std::atomic<int> gate_waiters_{0};
  // The threads building imports' full-text rows; finished ones go when the next starts.
  base::Guarded<std::vector<std::unique_ptr<base::NamedThread>>> full_text_builders_;
  // Erases deleted recordings' words; none on a failed handle.
  std::unique_ptr<WordEraser> word_eraser_;
};

// Every failure to reach the store: "Transcript storage is unavailable: {reason}", with its sentence, so
// a command that passes it up answers the page by its template.
Failure unavailable_text(std::string_view reason);
// Why the store is unavailable while its slot is still empty (two wordings the callers have kept).
inline constexpr std::string_view kNotOpenYet = "the store is not open yet";
inline constexpr std::string_view kNotOpen = "the store is not open";

// The open store in `slot`, or "Transcript storage is unavailable: " followed by the reason: `missing`
// while the slot is empty, the open failure when the store failed to open.
Result<std::shared_ptr<StoreHandle>> require_open(const base::Slot<StoreHandle>& slot,
                                                  std::string_view missing = kNotOpenYet);

// The schema version of an open database: 0 for a new one, else 2 to the current version; anything
// else is refused with "unsupported transcript database schema {}; expected {}".
Result<std::int64_t, OpenError> read_schema_version(Connection& db);

// Writes a consistent copy of the open database to `final_path` through a ".partial" work file.
Result<void> write_backup(Connection& db, const std::filesystem::path& final_path);

// Removes superseded backups (all but the two newest versions) and leftover partial files.
void prune_backups(const std::filesystem::path& data_dir);

// Removes every backup of the data folder with its log and leftover partial files: a copy taken before a
// deletion keeps the deleted meeting whole, and a copy of an older schema is not rewritten in place.
// Each removal is said on stderr; the first that fails ends it.
Result<void> remove_backups(const std::filesystem::path& data_dir);

}  // namespace corvalune::store
