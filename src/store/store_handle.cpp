#include "store/store_handle.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/sentence.h"
#include "base/ignore_failure.h"
#include "base/text.h"
#include "base/with_context.h"
#include "store/database_path.h"
#include "store/full_text.h"
#include "store/recording_types.h"
#include "store/schema.h"
#include "store/sql.h"

namespace corvalune::store {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 15'000;
constexpr std::int64_t kAuditRetentionSeconds = 2'592'000;  // 30 days

Result<void> set_busy_timeout(Connection& db) {
  if (auto result = db.set_busy_timeout(kBusyTimeoutMs); !result) {
    return fail(uncoded, "set transcript busy timeout: " + result.error().text());
  }
  return ok();
}

Result<void, OpenError> prepare_data_dir(const fs::path& data_dir) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) {
    return fail(open_failure(OpenFailureKind::other, base::context_text("create " + data_dir.string(), error.message())));
  }
  fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) {
    return fail(open_failure(OpenFailureKind::open_failed, base::context_text("protect " + data_dir.string(), error.message())));
  }
  return {};
}

Result<void> enable_wal(Connection& db) {
  auto statement = TRY(db.prepare("PRAGMA journal_mode=WAL"));
  TRY(statement.step());
  return ok();
}

// A run cut off while it read attached files comes back as one that continues from the sections it
// already read. Ledgers that are not valid JSON are left alone rather than blocking start-up.
constexpr const char* kInterruptedReadingRepair = R"sql(
UPDATE research_runs
   SET state = 'exhausted', detail = 'File reading was interrupted. Continue from saved sections.'
 WHERE id IN (SELECT run_id FROM discover_selected_context
               WHERE CASE WHEN json_valid(ledger) THEN json_extract(ledger, '$.state') END = 'reading');
UPDATE discover_selected_context SET ledger = json_set(ledger, '$.state', 'partial')
 WHERE CASE WHEN json_valid(ledger) THEN json_extract(ledger, '$.state') END = 'reading';
)sql";

// A recording cut off by a crash, a kill or a power loss is still open at the next start, and nothing else
// would ever finish it. It ends no earlier than its last saved line ends (rows are written as lines
// arrive, so the time a row was written can lie well before the end of what it holds), nor than its last
// row was written, nor than it began; never past the latest time a recording can have. The update
// queues it for the search index like any finish.
constexpr const char* kInterruptedRecordingRepair = R"sql(
UPDATE sessions
   SET ended_at = MAX(started_at, MIN({latest}, MAX(
         COALESCE((SELECT MAX(ts) FROM utterances WHERE session_id = sessions.id), started_at),
         started_at + COALESCE((SELECT (MAX(end_ms) + 999) / 1000 FROM utterances
                                 WHERE session_id = sessions.id), 0))))
 WHERE ended_at IS NULL;
)sql";

Result<void> run_startup_repairs(Connection& db, const std::vector<StartupRepair>& repairs) {
  const std::string finish_interrupted =
      fmt::format(fmt::runtime(kInterruptedRecordingRepair), fmt::arg("latest", kLatestRecordingTime));
  if (auto finished = db.execute_batch(finish_interrupted); !finished) {
    return fail(uncoded, "finish interrupted recordings: " + finished.error().text());
  }
  TRY(db.execute_batch(kInterruptedReadingRepair));
  for (const auto& repair : repairs) TRY(repair(db));
  auto cutoff = base::clock().unix_seconds() - kAuditRetentionSeconds;
  if (auto deleted = execute_with_id(db, "DELETE FROM mcp_audit_log WHERE timestamp < ?1", cutoff);
      !deleted) {
    return fail(uncoded, "enforce MCP audit retention: " + deleted.error().text());
  }
  return ok();
}

// Parses the decimal version between the fixed prefix and suffix of a backup name.
std::optional<std::int64_t> parse_version(std::string_view middle) {
  if (middle.empty()) return std::nullopt;
  std::string_view digits = middle;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return middle.front() == '-' ? -value : value;
}

void remove_reporting(const fs::path& path) {
  std::error_code error;
  if (fs::remove(path, error)) {
    fmt::print(stderr, "[corvalune] removed the superseded {}\n", path.string());
  } else if (error && error != std::errc::no_such_file_or_directory) {
    fmt::print(stderr, "[corvalune] could not remove {}: {}\n", path.string(), error.message());
  }
}

}  // namespace

Result<std::unique_ptr<StoreHandle>, OpenError> StoreHandle::open(const fs::path& data_dir,
                                                                  StoreOpenOptions options) {
  TRY(check_database_path(data_dir));
  TRY(prepare_data_dir(data_dir));

  std::unique_ptr<StoreHandle> handle(new StoreHandle());
  handle->database_path_ = data_dir / "corvalune.db";
  handle->search_index_dir_ = data_dir / "search-index";
  handle->full_text_rows_per_batch_ = options.full_text_rows_per_batch;
  const auto& db_path = handle->database_path_;

  const auto failed_as = [](OpenFailureKind kind, std::string text) {
    return fail(open_failure(kind, std::move(text)));
  };
  auto opened = Connection::open(db_path.string());
  if (!opened) {
    return failed_as(OpenFailureKind::open_failed,
                     base::context_text("open " + db_path.string(), opened.error().text()));
  }
  Connection db = std::move(*opened);

  auto run = [&]() -> Result<void, OpenError> {
    const std::int64_t version = TRY(read_schema_version(db));
    if (auto busy = set_busy_timeout(db); !busy)
      return failed_as(OpenFailureKind::open_failed, busy.error().text());
    if (version != 0 && version != schema::kCurrentVersion) {
      auto backup = data_dir / fmt::format("corvalune.db.v{}.backup", version);
      if (auto written = write_backup(db, backup); !written) {
        return fail(
            open_failure(OpenFailureKind::migration_failed, fmt::format("migrate transcript database from schema {}: backup failed: {}",
                                          version, written.error().text()), version));
      }
    }
    std::error_code error;
    fs::permissions(db_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    error);
    if (error) {
      return failed_as(OpenFailureKind::open_failed,
                       base::context_text("protect " + db_path.string(), error.message()));
    }
    if (auto wal = enable_wal(db); !wal) {
      return failed_as(OpenFailureKind::open_failed, base::context_text("enable WAL", wal.error().text()));
    }
    if (auto pragmas = db.execute_batch("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"); !pragmas) {
      return failed_as(OpenFailureKind::open_failed,
                       base::context_text("set pragmas", pragmas.error().text()));
    }
    if (auto busy = set_busy_timeout(db); !busy)
      return failed_as(OpenFailureKind::open_failed, busy.error().text());
    if (version == 0) {
      if (auto created = create_fresh_schema(db); !created) {
        return failed_as(OpenFailureKind::open_failed, created.error().text());
      }
    } else if (version < schema::kCurrentVersion) {
      if (auto upgraded = upgrade_schema(db, version); !upgraded) {
        // A failed step is rolled back, so the database is left at the version it had when that step ran.
        db.rollback_quietly();
        const auto left_at = read_user_version(db);
        return fail(open_failure(OpenFailureKind::migration_failed, upgraded.error().text(), left_at ? std::optional<std::int64_t>(*left_at) : std::nullopt));
      }
    }
    // A database already at the current version may lack the indexes that came after it, or still carry
    // an outdated run delivery view.
    if (auto indexed = ensure_lookup_indexes(db); !indexed) {
      return failed_as(OpenFailureKind::other, indexed.error().text());
    }
    if (auto ordered = ensure_label_order(db); !ordered) {
      return failed_as(OpenFailureKind::other, ordered.error().text());
    }
    if (auto refreshed = refresh_workflow_delivery_view(db); !refreshed) {
      return failed_as(OpenFailureKind::other, refreshed.error().text());
    }
    // An import's full-text rows that were never built (the process ended first, or the build failed).
    if (auto rebuilt = rebuild_full_text_if_marked(db); !rebuilt) {
      return failed_as(OpenFailureKind::other, rebuilt.error().text());
    }
    // Rows the last run could not write (a full disk) go in before its recordings are repaired.
    handle->restore_journal(db);
    if (auto repaired = run_startup_repairs(db, options.startup_repairs); !repaired) {
      return failed_as(OpenFailureKind::other, repaired.error().text());
    }
    return {};
  };
  if (auto result = run(); !result) {
    db.rollback_quietly();
    return fail(std::move(result).error());
  }

  prune_backups(data_dir);
  // Deleted recordings whose words the last run did not finish erasing (it ended first).
  const bool words_owed = words_to_erase(db).value_or(true);
  handle->connection_ = std::make_unique<base::Guarded<Connection>>(std::move(db));
  handle->watch_index_outbox();
  StoreHandle* raw = handle.get();
  handle->word_eraser_ = std::make_unique<WordEraser>(db_path, [raw] { return raw->background_turn(); });
  if (words_owed) handle->erase_deleted_words();

  if (options.start_search_worker) {
    auto worker = options.start_search_worker(db_path, handle->search_index_dir_);
    if (worker) {
      if (auto replaced = handle->replace_search_worker(std::move(*worker)); !replaced) {
        fmt::print(stderr, "[corvalune] transcript search index unavailable: {}\n", replaced.error().text());
      }
    } else {
      base::ignore_failure(handle->set_search_error(worker.error().text()),
                           "a poisoned lock; the failure is logged below");
      fmt::print(stderr, "[corvalune] transcript search index unavailable: {}\n", worker.error().text());
      StoreHandle* owner = handle.get();
      try {
        handle->search_start_retry_ = std::make_unique<base::NamedThread>(
            "search-start",
            [owner, start = options.start_search_worker, backoff = options.search_start_backoff,
             said = worker.error()](std::stop_token stop) {
              owner->retry_search_start(start, backoff, said.text(), stop);
            });
      } catch (const std::system_error& error) {
        fmt::print(stderr, "[corvalune] transcript search is not tried again until the next start: {}\n",
                   error.what());
      }
    }
  }
  return handle;
}

std::unique_ptr<StoreHandle> StoreHandle::failed(OpenError failure) {
  std::unique_ptr<StoreHandle> handle(new StoreHandle());
  handle->failure_ = failure.message();
  handle->open_error_ = std::move(failure);
  return handle;
}

std::unique_ptr<StoreHandle> StoreHandle::failed(std::string failure) {
  return failed(
      open_failure(OpenFailureKind::other, std::move(failure)));
}

void StoreHandle::retry_search_start(SearchWorkerFactory start, SearchStartBackoff backoff, std::string said,
                                     std::stop_token stop) {
  std::chrono::milliseconds wait = backoff.first;
  while (base::sleep_unless_stopped(stop, wait)) {
    auto hold = search_lock();
    if (!hold) return;  // a poisoned lock: nothing can start a worker any more
    if (search_worker() != nullptr) return;  // another start (a model download's) succeeded meanwhile
    auto worker = start(database_path_, search_index_dir_);
    if (worker) {
      if (auto replaced = replace_search_worker(std::move(*worker)); !replaced) {
        fmt::print(stderr, "[corvalune] transcript search index unavailable: {}\n", replaced.error().text());
        return;
      }
      fmt::print(stderr, "[corvalune] transcript search index available again\n");
      return;
    }
    if (worker.error().text() != said) {
      base::ignore_failure(set_search_error(worker.error().text()),
                           "a poisoned lock; the failure is logged below");
      fmt::print(stderr, "[corvalune] transcript search index still unavailable: {}\n",
                 worker.error().text());
      said = worker.error().text();
    }
    wait = std::min(wait * 2, backoff.longest);
  }
}

StoreHandle::~StoreHandle() {
  // A start tried again would install a worker while the ones below are being stopped.
  search_start_retry_.reset();
  // An erasure owed is finished while the gate and the database are still there.
  word_eraser_.reset();
  // A full-text build holds the write gate; it stops at its next batch and the rest is rebuilt at the
  // next open.
  base::ignore_failure(full_text_builders_.try_with_locked([](std::vector<std::unique_ptr<base::NamedThread>>& builders) {
    builders.clear();
  }),
                       "a poisoned lock reports itself at its next use");
  // The worker uses the database: stop it before the connection closes, newest handle first.
  search_worker_.store(nullptr, std::memory_order_release);
  base::ignore_failure(search_workers_.try_with_locked([](SearchWorkers& workers) {
    while (!workers.handles.empty()) workers.handles.pop_back();
  }),
                       "a poisoned lock reports itself at its next use");
  // The readers close before the store's connection, which is the last and so checkpoints the log.
  base::ignore_failure(readers_.try_with_locked([](std::vector<std::unique_ptr<Connection>>& idle) { idle.clear(); }),
                       "a poisoned lock reports itself at its next use");
  connection_.reset();
}

Failure unavailable_text(std::string_view reason) {
  return Failure(uncoded, base::sentence("Transcript storage is unavailable: {0}", reason));
}

Result<std::shared_ptr<StoreHandle>> require_open(const base::Slot<StoreHandle>& slot,
                                                  std::string_view missing) {
  auto store = slot.get();
  if (!store) return fail(unavailable_text(missing));
  if (!store->is_open()) return fail(unavailable_text(store->failure().value_or("")));
  return store;
}

Result<StoreHandle::ConnectionLock> StoreHandle::connection() {
  if (failure_) return fail(unavailable_text(*failure_));
  return connection_->lock();
}

ReadLease::ReadLease(StoreHandle* owner, std::unique_ptr<Connection> own,
                     std::optional<base::Guarded<Connection>::Locked> shared)
    : owner_(owner), own_(std::move(own)) {
  if (own_) {
    connection_ = own_.get();
  } else if (shared) {
    connection_ = &*shared_.emplace(std::move(*shared));
  }
}

ReadLease::ReadLease(ReadLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      own_(std::move(other.own_)),
      connection_(std::exchange(other.connection_, nullptr)) {
  if (other.shared_) shared_.emplace(std::move(*other.shared_));
  other.shared_.reset();
}

ReadLease::~ReadLease() {
  if (owner_ && own_) owner_->return_reader(std::move(own_));
}

Result<ReadLease> StoreHandle::reader() {
  if (failure_) return fail(unavailable_text(*failure_));
  if (!wal_) return ReadLease(this, nullptr, TRY(connection_->lock()));
  auto pooled = TRY(readers_.try_with_locked([](std::vector<std::unique_ptr<Connection>>& idle) {
    std::unique_ptr<Connection> reader;
    if (!idle.empty()) {
      reader = std::move(idle.back());
      idle.pop_back();
    }
    return reader;
  }));
  if (!pooled) {
    auto opened = Connection::open(database_path_.string(), {.read_only = true, .create = false});
    if (!opened) return fail(unavailable_text(opened.error().text()));
    if (auto busy = set_busy_timeout(*opened); !busy) return fail(unavailable_text(busy.error().text()));
    pooled = std::make_unique<Connection>(std::move(*opened));
  }
  // Nothing a reader did is kept: a read it left open would pin the log's old pages.
  if (pooled->in_transaction()) pooled->rollback_quietly();
  return ReadLease(this, std::move(pooled), std::nullopt);
}

void StoreHandle::return_reader(std::unique_ptr<Connection> reader) {
  if (reader->in_transaction()) reader->rollback_quietly();
  base::ignore_failure(readers_.try_with_locked([&](std::vector<std::unique_ptr<Connection>>& idle) {
    idle.push_back(std::move(reader));
  }),
                       "a poisoned lock: the connection closes, and the next reader opens one");
}

Result<StoreHandle::WriteGateHold> StoreHandle::write_gate() {
  if (failure_) return fail(unavailable_text(*failure_));
  gate_waiters_.fetch_add(1, std::memory_order_acq_rel);
  auto hold = write_gate_.hold();
  gate_waiters_.fetch_sub(1, std::memory_order_acq_rel);
  gate_waiters_.notify_all();
  return hold;
}

Result<void> StoreHandle::finish_full_text(const WriteGateHold&) {
  if (full_text_pending_.load(std::memory_order_acquire)) TRY(build_marked_full_text({}));
  return ok();
}

Result<void> StoreHandle::build_marked_full_text(std::stop_token stop) {
  auto built = [&]() -> Result<void> {
    auto db = TRY(Connection::open(database_path_.string()));
    TRY(set_busy_timeout(db));
    TRY(build_pending_full_text(db, stop, full_text_rows_per_batch_));
    if (!TRY(full_text_pending(db))) full_text_pending_.store(false, std::memory_order_release);
    return ok();
  }();
  if (!built) return fail(uncoded, "build the imported transcripts' full-text rows: " + built.error().text());
  return ok();
}

namespace {

// The full-text build's log is copied into the database once it holds this many pages (or a writer
// waits, or the build ends) rather than after every batch: a batch's commit would otherwise copy the
// pages it wrote, and the pages the next batch writes again (the index's top levels, the mark) once
// more each time.
constexpr int kFullTextCheckpointPages = 16384;

// The log's size after the builder's last commit, in pages (its WAL hook).
int note_log_pages(void* pages, sqlite3*, const char*, int count) {
  *static_cast<int*>(pages) = count;
  return SQLITE_OK;
}

}  // namespace

void StoreHandle::build_full_text_in_turns(std::stop_token stop) {
  auto built = [&]() -> Result<void> {
    auto db = TRY(Connection::open(database_path_.string()));
    TRY(set_busy_timeout(db));
    int log_pages = 0;
    sqlite3_wal_hook(db.raw(), &note_log_pages, &log_pages);  // in place of SQLite's checkpoint per commit
    // A passive copy of the log: it waits for no reader or writer, and whatever it leaves the next one takes.
    auto checkpoint = [&] {
      sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      log_pages = 0;
    };
    while (!stop.stop_requested()) {
      auto gate = background_turn();
      if (!gate) return ok();  // poisoned: the mark stays, and the next open rebuilds the index
      // Built meanwhile by a writer that changes saved rows (finish_full_text).
      if (!full_text_pending_.load(std::memory_order_acquire)) break;
      if (!TRY(build_pending_full_text_batch(db, full_text_rows_per_batch_))) {
        full_text_pending_.store(false, std::memory_order_release);
        break;
      }
      // Copied before a waiting writer goes in, so its own commit does not copy the build's pages.
      if (log_pages >= kFullTextCheckpointPages || writer_waiting()) checkpoint();
    }
    if (log_pages > 0) checkpoint();
    return ok();
  }();
  // Whoever changes saved rows next tries again; the next open rebuilds the whole index.
  if (!built) {
    fmt::print(stderr, "[corvalune] build the imported transcripts' full-text rows: {}\n",
               built.error().text());
  }
  notify_search_listener();
}

void StoreHandle::build_full_text_in_background(const WriteGateHold&) {
  full_text_pending_.store(true, std::memory_order_release);
  full_text_builders_.with_locked([&](std::vector<std::unique_ptr<base::NamedThread>>& builders) {
    // One still running ends at its next turn: the import had the earlier rows built first.
    std::erase_if(builders, [](const auto& builder) { return builder->finished(); });
    builders.push_back(std::make_unique<base::NamedThread>(
        "full-text", [this](std::stop_token stop) { build_full_text_in_turns(stop); }));
  });
}

Result<StoreHandle::WriteGateHold> StoreHandle::background_turn() {
  // The writers already waiting go first: the gate itself lets whoever is scheduled first through.
  for (int waiting = gate_waiters_.load(std::memory_order_acquire); waiting > 0;
       waiting = gate_waiters_.load(std::memory_order_acquire)) {
    gate_waiters_.wait(waiting, std::memory_order_acquire);
  }
  return write_gate_.hold();
}

void StoreHandle::erase_deleted_words() {
  if (word_eraser_) word_eraser_->request();
}

void StoreHandle::wait_for_erased_words() {
  if (word_eraser_) word_eraser_->wait();
}

void StoreHandle::wait_for_full_text() {
  full_text_builders_.with_locked([](std::vector<std::unique_ptr<base::NamedThread>>& builders) {
    for (auto& builder : builders) builder->join();
  });
}

void StoreHandle::notify_outbox_changed() {
  if (auto* worker = search_worker()) worker->notify_outbox_changed();
}

namespace {

// SQLite checkpoints a WAL of this many pages after a commit; a WAL hook of our own replaces that, so
// it checkpoints itself.
constexpr int kAutoCheckpointPages = 1000;

template <class Changes>
void on_row_change(void* context, int, const char*, const char* table, sqlite3_int64) {
  auto* changed = static_cast<Changes*>(context);
  if (std::strcmp(table, "index_outbox") == 0) {
    changed->outbox.store(true, std::memory_order_relaxed);
  } else if (std::strcmp(table, "workflow_arrivals") == 0 || std::strcmp(table, "workflow_automation") == 0 ||
             std::strcmp(table, "workflow_runs") == 0) {
    changed->workflows.store(true, std::memory_order_relaxed);
  }
}

template <class Changes>
void on_rollback(void* context) {
  auto* changed = static_cast<Changes*>(context);
  changed->outbox.store(false, std::memory_order_relaxed);
  changed->workflows.store(false, std::memory_order_relaxed);
}

}  // namespace

void StoreHandle::notify_committed_changes() {
  if (changed_.outbox.exchange(false, std::memory_order_relaxed)) {
    notify_outbox_changed();
    notify_search_listener();
  }
  if (changed_.workflows.exchange(false, std::memory_order_relaxed)) {
    base::ignore_failure(workflow_listener_.try_with_locked([](const std::function<void()>& listener) {
      if (listener) listener();
    }),
                         "the workflow scheduler looks again within its longest rest");
  }
}

void StoreHandle::notify_search_listener() {
  base::ignore_failure(search_listener_.try_with_locked([](const std::function<void()>& listener) {
    if (listener) listener();
  }),
                       "whoever listens looks again within its longest rest");
}

void StoreHandle::set_search_listener(std::function<void()> listener) {
  base::ignore_failure(
      search_listener_.try_with_locked([&](std::function<void()>& slot) { slot = std::move(listener); }),
      "a poisoned lock reports itself at its next use");
}

void StoreHandle::set_workflow_listener(std::function<void()> listener) {
  base::ignore_failure(
      workflow_listener_.try_with_locked([&](std::function<void()>& slot) { slot = std::move(listener); }),
      "a poisoned lock reports itself at its next use");
}

void StoreHandle::watch_index_outbox() {
  auto db = connection_->lock();
  if (!db) return;
  sqlite3* raw = (*db)->raw();
  sqlite3_update_hook(raw, &on_row_change<PendingChanges>, &changed_);
  sqlite3_rollback_hook(raw, &on_rollback<PendingChanges>, &changed_);
  // A file system that refuses WAL keeps the rollback journal, which has no hook after a commit: there
  // the worker is woken as the commit begins and finds a commit it missed at its next look.
  auto mode = (*db)->prepare("PRAGMA journal_mode");
  wal_ = mode && mode->step().value_or(false) && mode->column_text(0) == "wal";
  if (mode && !wal_) {
    sqlite3_commit_hook(
        raw,
        [](void* context) -> int {
          static_cast<StoreHandle*>(context)->notify_committed_changes();
          return 0;
        },
        this);
    return;
  }
  // Called after each commit, once its write lock is released: the worker reading on its own
  // connection then sees what the commit queued.
  sqlite3_wal_hook(
      raw,
      [](void* context, sqlite3* connection, const char* schema, int pages) -> int {
        static_cast<StoreHandle*>(context)->notify_committed_changes();
        if (pages >= kAutoCheckpointPages) {
          sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
      },
      this);
}

Result<StoreHandle::WriteGateHold> StoreHandle::search_lock() {
  return search_lock_.hold();
}

void StoreHandle::release_idle_memory() {
  if (failure_ || !connection_) return;
  // Pages in use by a statement stay; only what the cache keeps for later goes.
  if (auto db = connection_->lock()) sqlite3_db_release_memory((*db)->raw());
  base::ignore_failure(readers_.try_with_locked([](std::vector<std::unique_ptr<Connection>>& idle) {
    for (auto& reader : idle) sqlite3_db_release_memory(reader->raw());
  }),
                       "a poisoned lock reports itself at its next use");
}

Result<void> StoreHandle::replace_search_worker(std::unique_ptr<SearchWorker> worker) {
  // The worker is stopped and joined before this handle's connection goes (see the destructor).
  if (worker) {
    worker->set_after_indexing([this] {
      release_idle_memory();
      notify_search_listener();  // caught up
    });
  }
  auto workers = search_workers_.lock();
  if (!workers) {
    worker.reset();  // its destruction stops and joins it
    return fail(workers.error());
  }
  SearchWorker* previous = search_worker();
  search_worker_.store(worker.get(), std::memory_order_release);
  (*workers)->handles.push_back(std::move(worker));
  if (previous) previous->request_shutdown();
  (*workers)->last_error.reset();
  search_status_.reason.with_locked([](std::optional<std::string>& reason) { reason.reset(); });
  search_status_.unavailable.store(false, std::memory_order_release);
  notify_search_listener();
  return ok();
}

Result<void> StoreHandle::set_search_error(std::string error) {
  // Without any running worker the failure is why native search cannot be used at all, and searches
  // report it rather than a worker that is merely not running.
  if (search_worker() == nullptr) {
    search_status_.reason.with_locked([&](std::optional<std::string>& reason) { reason = error; });
    search_status_.unavailable.store(true, std::memory_order_release);
  }
  search_workers_.with_locked([&](SearchWorkers& workers) { workers.last_error = std::move(error); });
  return ok();
}

std::optional<std::string> StoreHandle::search_error() {
  auto error = search_workers_.with_locked([](SearchWorkers& workers) { return workers.last_error; });
  return error;
}

Result<std::int64_t, OpenError> read_schema_version(Connection& db) {
  auto query = [&]() -> Result<std::optional<std::int64_t>> {
    const std::int64_t version = TRY(read_user_version(db));
    if (version != 0) return version;
    auto empty =
        TRY(db.prepare("SELECT NOT EXISTS(SELECT 1 FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%')"));
    const bool is_new = TRY(empty.step()) && empty.column_int64(0) != 0;
    return is_new ? std::optional<std::int64_t>(0) : std::nullopt;
  };
  auto version = query();
  if (!version) {
    return fail(open_failure(OpenFailureKind::migration_failed, base::context_text("open transcript schema", version.error().text())));
  }
  if (*version && (**version == 0 ||
                   (**version >= schema::kOldestUpgradableVersion && **version <= schema::kCurrentVersion))) {
    return **version;
  }
  // Reaching here with no value means a version of 0 on a file that already holds objects.
  return fail(unsupported_schema(version->value_or(0)));
}

Result<void> write_backup(Connection& db, const fs::path& final_path) {
  const fs::path partial = fs::path(final_path.string() + ".partial");
  std::error_code error;
  fs::remove(partial, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(uncoded, fmt::format("clear {}: {}", partial.string(), error.message()));
  }
  if (!base::is_valid_utf8(partial.string())) return fail(uncoded, fmt::format("{} is not a UTF-8 path", partial.string()));
  // SQLite writes the copy into the empty file by its name; the replacement syncs it and installs it.
  auto replacement = base::FileReplacement::begin(partial, final_path, 0600);
  if (!replacement) return fail(uncoded, fmt::format("create {}: {}", partial.string(), replacement.error().message()));
  if (auto copied = execute_with_text(db, "VACUUM INTO ?1", partial.string()); !copied) {
    return fail(uncoded, "copy the database: " + copied.error().text());
  }
  if (auto installed = replacement->commit(); !installed) {
    if (installed.error().is(base::ReplaceStep::rename))
      return fail(uncoded, fmt::format("install {}: {}", final_path.string(), installed.error().message()));
    return fail(uncoded, fmt::format("save {}: {}", partial.string(), installed.error().message()));
  }
  return ok();
}

namespace {

// The backups of the data folder by version, and their leftover partial files.
struct BackupFiles {
  std::vector<std::int64_t> versions;  // newest first
  std::vector<fs::path> partials;
};

BackupFiles backup_files(const fs::path& data_dir) {
  BackupFiles found;
  std::error_code error;
  fs::directory_iterator entries(data_dir, error);
  if (error) return found;

  constexpr std::string_view kPrefix = "corvalune.db.v";
  constexpr std::string_view kBackup = ".backup";
  constexpr std::string_view kPartial = ".backup.partial";
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!base::is_valid_utf8(name) || !name.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    if (rest.ends_with(kPartial)) {
      if (parse_version(rest.substr(0, rest.size() - kPartial.size())))
        found.partials.push_back(entry.path());
    } else if (rest.ends_with(kBackup)) {
      if (auto version = parse_version(rest.substr(0, rest.size() - kBackup.size())))
        found.versions.push_back(*version);
    }
  }
  std::sort(found.versions.begin(), found.versions.end(), std::greater<>());
  return found;
}

// The files of the backup of `version`, its log and its shared memory first.
std::vector<fs::path> backup_paths(const fs::path& data_dir, std::int64_t version) {
  std::vector<fs::path> paths;
  for (const char* ending : {"-wal", "-shm", ""})
    paths.push_back(data_dir / fmt::format("corvalune.db.v{}.backup{}", version, ending));
  return paths;
}

}  // namespace

void prune_backups(const fs::path& data_dir) {
  const BackupFiles found = backup_files(data_dir);
  for (const auto& partial : found.partials) remove_reporting(partial);
  for (std::size_t i = 2; i < found.versions.size(); ++i) {
    for (const auto& path : backup_paths(data_dir, found.versions[i])) remove_reporting(path);
  }
}

Result<void> remove_backups(const fs::path& data_dir) {
  const BackupFiles found = backup_files(data_dir);
  std::vector<fs::path> paths = found.partials;
  for (std::int64_t version : found.versions) {
    for (auto& path : backup_paths(data_dir, version)) paths.push_back(std::move(path));
  }
  for (const auto& path : paths) {
    std::error_code error;
    if (fs::remove(path, error)) {
      fmt::print(stderr, "[corvalune] removed {}: it kept a meeting that was deleted\n", path.string());
    } else if (error && error != std::errc::no_such_file_or_directory) {
      return fail(uncoded, fmt::format("remove {}: {}", path.string(), error.message()));
    }
  }
  return ok();
}

}  // namespace corvalune::store
