#include "search/index/index_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/app_paths.h"
#include "platform/heap.h"
#include "search/core/model_dir.h"
#include "search/embedding/embed.h"
#include "search/index/queries.h"
#include "search/index/session_sync.h"
#include "search/index/unreadable.h"
#include "search/index/worker_state.h"

namespace corvalune::search::index {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kPausedRetry{2};
// How long after going idle the worker returns memory a second time: the summary, memory and page
// refresh a recording starts run beside its indexing and mostly end within this.
constexpr std::chrono::seconds kFollowOnSettle{10};

// The worker's command channel: many senders, one receiver, unbounded. A poisoned channel takes nothing
// and reads as closed. Closing it drops whatever waits unanswered (closing its replies).
using Channel = base::Channel<SearchWorkerMessage>;

// Waits at most `limit` for the next message.
Channel::Wait receive_for(Channel& channel, std::chrono::milliseconds limit, SearchWorkerMessage& out) {
  return channel.receive_until(out, std::chrono::steady_clock::now() + limit);
}

class IndexWorker final : public SearchWorker {
 public:
  IndexWorker(std::shared_ptr<Channel> channel, SharedNotice notice, SharedAfterIndexing after_indexing,
              SharedForgetTerms forget_terms)
      : channel_(std::move(channel)),
        notice_(std::move(notice)),
        after_indexing_(std::move(after_indexing)),
        forget_terms_(std::move(forget_terms)) {}
  ~IndexWorker() override {
    stopping_.store(true, std::memory_order_release);
    (void)channel_->send(Shutdown{});  // refused only once the worker has gone
    if (thread_) thread_->join();
    channel_->close_and_take();  // what waits unanswered is dropped, closing its replies
  }

  bool send(SearchWorkerMessage message) override {
    if (stopping_.load(std::memory_order_acquire)) return false;
    return channel_->send(std::move(message));
  }
  bool stopping() const override { return stopping_.load(std::memory_order_acquire); }
  void set_after_indexing(std::function<void()> hook) override {
    after_indexing_->with_locked([&](std::function<void()>& slot) { slot = std::move(hook); });
  }
  WorkerNotice notice() const override {
    return notice_->with_locked_const([](const WorkerNotice& notice) { return notice; });
  }
  void forget_cached_terms() override { forget_terms_->store(true, std::memory_order_release); }

  std::unique_ptr<base::NamedThread> thread_;

 private:
  std::shared_ptr<Channel> channel_;
  SharedNotice notice_;
  SharedAfterIndexing after_indexing_;
  SharedForgetTerms forget_terms_;
  std::atomic<bool> stopping_{false};
};

bool is_request(const SearchWorkerMessage& message) {
  return !std::holds_alternative<OutboxChanged>(message) && !std::holds_alternative<Shutdown>(message);
}

// Sends `reply` on the request's own channel; a client that stopped waiting is ignored.
void answer(WorkerState& worker, SearchWorkerMessage& message) {
  if (worker.forget_terms->exchange(false, std::memory_order_acq_rel)) {
    worker.analysed_terms.clear();
    worker.highlighted_spans.clear();
  }
  search::core::SearchCoreApi& core = worker.core;
  std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, HybridSearch>) {
          request.reply.send(hybrid_query(core, worker.embedder, request.text, request.limit));
        } else if constexpr (std::is_same_v<T, ScopedEvidence>) {
          request.reply.send(scoped_lexical_query(core, request.text, request.recording_ids, request.limit));
        } else if constexpr (std::is_same_v<T, SemanticEvidence>) {
          request.reply.send(semantic_query(core, worker.embedder, request.text, request.limit));
        } else if constexpr (std::is_same_v<T, EmbedQuery>) {
          request.reply.send(query_vector(core, worker.embedder, request.text));
        } else if constexpr (std::is_same_v<T, Analyze>) {
          request.reply.send(analyze_texts(core, worker.analysed_terms, request.texts));
        } else if constexpr (std::is_same_v<T, TermCounts>) {
          request.reply.send(WordCountsReply(term_counts(core, request.terms, request.spoken)));
        } else if constexpr (std::is_same_v<T, Highlight>) {
          request.reply.send(highlight_texts(core, worker.highlighted_spans, request.texts, request.query));
        }
      },
      message);
}

void answer_paused(SearchWorkerMessage& message, const std::string& error) {
  const std::string text = "Transcript search index is paused: " + error;
  std::visit(
      [&](auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (!std::is_same_v<T, OutboxChanged> && !std::is_same_v<T, Shutdown>)
          request.reply.send(fail(text));
      },
      message);
}

// "Alice Smith · alice@example.com" and similar entries become their names joined by spaces.
std::optional<std::string> participants_text(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const auto value = nlohmann::json::parse(*stored, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::string joined;
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    std::string_view name = entry.get_ref<const std::string&>();
    if (const auto dot = name.find("\u00b7"); dot != std::string_view::npos) name = name.substr(0, dot);
    name = base::trim(name);
    if (name.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined.append(name);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

Result<void> run_in(store::Connection& db, std::string_view sql, std::string_view context) {
  if (auto done = db.execute_batch(std::string(sql)); !done)
    return fail(fmt::format("{}: {}", context, done.error().text()));
  return ok();
}

// The oldest queued recording with everything indexing needs, read in one transaction.
Result<std::optional<OutboxSnapshot>> read_head(store::Connection& db) {
  TRY(run_in(db, "BEGIN DEFERRED", "read transcript search outbox"));
  auto body = [&]() -> Result<std::optional<OutboxSnapshot>> {
    OutboxSnapshot snapshot;
    {
      auto found = [&]() -> Result<bool> {
        auto head = TRY(db.prepare(
            "SELECT session_id, generation FROM index_outbox ORDER BY queued_at, session_id LIMIT 1"));
        if (!TRY(head.step())) return false;
        snapshot.recording = head.column_int64(0);
        snapshot.generation = head.column_int64(1);
        return true;
      }();
      if (!found) return fail("read transcript search generation: " + found.error().text());
      if (!*found) {
        TRY(run_in(db, "COMMIT", "finish empty search outbox read"));
        return std::optional<OutboxSnapshot>();
      }
    }
    auto column_of_recording = [&](std::string_view sql,
                                   std::string_view context) -> Result<std::optional<std::string>> {
      auto value = [&]() -> Result<std::optional<std::string>> {
        auto statement = TRY(db.prepare(sql));
        TRY(statement.bind(1, snapshot.recording));
        if (!TRY(statement.step())) return std::optional<std::string>();
        return statement.column_optional_text(0);
      }();
      if (!value) return fail(fmt::format("{}: {}", context, value.error().text()));
      return value;
    };
    snapshot.title = TRY(
        column_of_recording("SELECT title FROM sessions WHERE id = ?1", "read recording title for indexing"));
    snapshot.participants =
        participants_text(TRY(column_of_recording("SELECT calendar_participants FROM sessions WHERE id = ?1",
                                                  "read recording participants for indexing")));
    {
      auto rows = db.prepare(
          "SELECT stable_id, source, speaker, text FROM utterances WHERE session_id = ?1 ORDER BY start_ms, "
          "idx, id");
      if (!rows) return fail("prepare transcript chunk snapshot: " + rows.error().text());
      if (auto bound = rows->bind(1, snapshot.recording); !bound)
        return fail("read transcript chunk snapshot: " + bound.error().text());
      while (true) {
        auto more = rows->step();
        if (!more) return fail("collect transcript chunk snapshot: " + more.error().text());
        if (!*more) break;
        snapshot.utterances.push_back({rows->column_text(0), rows->column_text(1),
                                       rows->column_optional_text(2), rows->column_text(3)});
      }
    }
    TRY(run_in(db, "COMMIT", "finish transcript chunk snapshot"));
    return std::optional<OutboxSnapshot>(std::move(snapshot));
  };
  auto result = body();
  if (!result && db.in_transaction()) db.rollback_quietly();
  return result;
}

void write_paused(WorkerState& worker) {
  worker.notice->with_locked([&](WorkerNotice& notice) { notice.paused = worker.pause_error; });
}

void note_recovered(WorkerState& worker) {
  if (!worker.pause_error) return;
  fmt::print(stderr, "[corvalune] transcript search index recovered\n");
  worker.pause_error.reset();
  write_paused(worker);
}

// Queues again the recordings indexed by their words alone, once their embeddings are worth another try.
Result<void> requeue_words_only(WorkerState& worker) {
  for (const std::int64_t recording : worker.words_only) {
    auto queued = [&]() -> Result<void> {
      auto statement = TRY(worker.db.prepare(
          "INSERT INTO index_outbox(session_id, generation, queued_at) SELECT id, 1, unixepoch() FROM sessions "
          "WHERE id = ?1 AND ended_at IS NOT NULL "
          "ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at"));
      TRY(statement.bind(1, recording));
      TRY(statement.execute());
      return ok();
    }();
    if (!queued) return fail("queue a recording again for its vectors: " + queued.error().text());
  }
  worker.words_only.clear();
  return ok();
}

bool words_only_due(const WorkerState& worker) {
  return !worker.words_only.empty() && std::chrono::steady_clock::now() >= worker.embedding_retry_at;
}

// Recordings indexed by their words alone before the last exit have rows without a vector: they are
// queued again for their vectors (unless they are queued already).
Result<void> queue_recordings_without_vectors(store::Connection& db) {
  return run_in(db,
                "INSERT INTO index_outbox(session_id, generation, queued_at) "
                "SELECT DISTINCT u.session_id, 1, unixepoch() FROM utterances u JOIN sessions s ON s.id = u.session_id "
                "WHERE s.ended_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM utterance_vectors v "
                "WHERE v.session_id = u.session_id AND v.stable_id = u.stable_id) "
                "ON CONFLICT(session_id) DO NOTHING",
                "queue recordings without vectors");
}

// What of a recording's stored text is not UTF-8, which the search library refuses: that recording's own
// fault, not the index's, so it must not hold the other recordings back.
std::optional<UnreadablePart> unreadable_part(const OutboxSnapshot& snapshot) {
  if (auto part = unreadable_title(snapshot.title)) return part;
  for (const SnapshotUtterance& utterance : snapshot.utterances) {
    if (auto part = unreadable_row(utterance.stable_id, utterance.source, utterance.speaker, utterance.text))
      return part;
  }
  return std::nullopt;
}

// Indexes the recording, or, when its text cannot be read, takes it out of the index (what an older
// generation put there no longer matches it) and says so on that recording. Its queue entry is
// acknowledged, so it is not tried again until it changes (an edit queues it anew).
Result<void> sync_readable(WorkerState& worker, const OutboxSnapshot& snapshot, const WhileIndexing& answering) {
  const auto unreadable = unreadable_part(snapshot);
  if (!unreadable) return sync_session(worker, snapshot, answering);
  const std::string why = fmt::format("its {} is not valid UTF-8", unreadable_part_words(*unreadable));
  fmt::print(stderr, "[corvalune] recording {} left out of transcript search: {}\n", snapshot.recording, why);
  OutboxSnapshot nothing;
  nothing.recording = snapshot.recording;
  nothing.generation = snapshot.generation;
  return sync_session(worker, nothing, answering);
}

// `answered`: a search request was answered, which leaves the outbox as it was.
enum class Next { pass, answered, stop };

Next pause(WorkerState& worker, Channel& channel, const std::string& error) {
  if (worker.pause_error != error) {
    fmt::print(stderr, "[corvalune] transcript search index paused: {}\n", error);
    worker.pause_error = error;
    write_paused(worker);
  }
  SearchWorkerMessage message;
  switch (receive_for(channel, kPausedRetry, message)) {
    case Channel::Wait::closed:
    case Channel::Wait::stopped:  // (no stop token: the worker stops on Shutdown or the close)
      return Next::stop;
    case Channel::Wait::timed_out:
      return Next::pass;
    case Channel::Wait::item:
      break;
  }
  if (std::holds_alternative<Shutdown>(message)) return Next::stop;
  if (is_request(message)) answer_paused(message, error);
  return Next::pass;
}

// Between recordings: takes what waits without blocking, and answers the requests from what is indexed
// so far. A long catch-up (an imported history, a rebuilt index) would otherwise hold every search until
// the last recording is in; the caller learns from the outbox (search::model::backlog_status) that the
// index is still catching up. A request never waits for more than the one recording being indexed.
Next drain_between_recordings(WorkerState& worker, Channel& channel) {
  while (auto message = channel.try_receive()) {
    if (std::holds_alternative<Shutdown>(*message)) return Next::stop;
    if (is_request(*message)) answer(worker, *message);
  }
  return Next::pass;
}

// While a recording is being indexed: requests are answered from the index as it stands (see
// sync_session), and a Shutdown is kept for the loop, which stops once the recording is done.
class AnsweringWhileIndexing {
 public:
  AnsweringWhileIndexing(WorkerState& worker, Channel& channel) : worker_(worker), channel_(channel) {}

  bool stop_seen() const { return stop_seen_; }

  WhileIndexing hooks() {
    return {.answer_waiting = [this] { answer_waiting(); },
            .answer_during = [this](const std::function<void()>& work) { answer_during(work); },
            .answer_for = [this](std::chrono::milliseconds limit) { return answer_for(limit); }};
  }

 private:
  void take(SearchWorkerMessage& message) {
    if (std::holds_alternative<Shutdown>(message)) {
      stop_seen_ = true;
    } else if (is_request(message)) {
      answer(worker_, message);
    }
  }

  void answer_waiting() {
    while (!stop_seen_) {
      auto message = channel_.try_receive();
      if (!message) return;
      take(*message);
    }
  }

  bool answer_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stop_seen_) {
      SearchWorkerMessage message;
      switch (channel_.receive_until(message, until)) {
        case Channel::Wait::item:
          take(message);
          break;
        case Channel::Wait::timed_out:
          return true;
        case Channel::Wait::closed:
        case Channel::Wait::stopped:
          stop_seen_ = true;
          break;
      }
    }
    return false;
  }

  // The work ends by waking the channel, so the wait for it is the wait for the next request.
  void answer_during(const std::function<void()>& work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::optional<base::NamedThread> thread;
    try {
      thread.emplace("search-embed", [&work, done, this](std::stop_token) {
        work();
        done->store(true, std::memory_order_release);
        (void)channel_.send(OutboxChanged{});  // refused only once the channel has closed
      });
    } catch (const std::system_error&) {
      work();  // no thread to spare: the requests wait for the work, as between recordings
      return;
    }
    while (!done->load(std::memory_order_acquire)) {
      SearchWorkerMessage message;
      if (channel_.receive(message) != Channel::Wait::item) break;
      if (!stop_seen_) take(message);
    }
    thread->join();
  }

  WorkerState& worker_;
  Channel& channel_;
  bool stop_seen_ = false;
};

void return_memory(WorkerState& worker) {
  sqlite3_db_release_memory(worker.db.raw());
  // The store's connection filled its cache with the same recording (finishing it, summarising it).
  // Called outside the slot's lock: the hook waits for the store's connection lock.
  const auto hook = worker.after_indexing->with_locked([](const std::function<void()>& slot) { return slot; });
  if (hook) (hook)();
  platform::return_free_heap();
}

bool settled_return_due(const WorkerState& worker) {
  return worker.settled_return_at && std::chrono::steady_clock::now() >= *worker.settled_return_at;
}

// What the queue holds when the worker idles after a due wake, written when it differs from what was
// written last: the same line again is noise, and an empty queue is the usual state, not worth a line
// until something was queued before.
void report_idle(WorkerState& worker) {
  const auto queued = outbox_count(worker.db);
  if (queued && *queued == 0 && worker.idle_report.empty()) return;
  std::string line =
      queued ? fmt::format("[corvalune] transcript search index idle, {} recording(s) queued as it sees them",
                           *queued)
             : fmt::format("[corvalune] transcript search index idle, cannot read its own outbox: {}",
                           queued.error().text());
  if (line == worker.idle_report) return;
  fmt::print(stderr, "{}\n", line);
  worker.idle_report = std::move(line);
}

Next idle_wait(WorkerState& worker, Channel& channel) {
  SearchWorkerMessage message;
  // Asleep until the next try of the recordings still without vectors, or the second return of memory
  // after indexing, at that moment itself; with neither due, until a message comes: every commit that
  // queues a recording sends OutboxChanged, so nothing is read before one can have changed it.
  std::optional<std::chrono::steady_clock::time_point> wake;
  const auto wake_by = [&](std::chrono::steady_clock::time_point at) { wake = wake ? std::min(*wake, at) : at; };
  if (!worker.words_only.empty()) wake_by(worker.embedding_retry_at);
  if (worker.settled_return_at) wake_by(*worker.settled_return_at);
  const auto waited = wake ? channel.receive_until(message, *wake) : channel.receive(message);
  switch (waited) {
    case Channel::Wait::closed:
    case Channel::Wait::stopped:  // (no stop token: see pause)
      fmt::print(stderr, "[corvalune] transcript search index stopped: nothing is holding the worker open\n");
      return Next::stop;
    case Channel::Wait::timed_out:
      if (settled_return_due(worker)) {
        worker.settled_return_at.reset();
        return_memory(worker);
        return Next::pass;
      }
      if (words_only_due(worker)) return Next::pass;
      report_idle(worker);
      return Next::pass;
    case Channel::Wait::item:
      break;
  }
  if (std::holds_alternative<Shutdown>(message)) return Next::stop;
  if (!is_request(message)) return Next::pass;
  answer(worker, message);
  return Next::answered;
}

// Indexing a recording fills the connection's page cache and leaves the allocator holding the peak of its
// snapshot, chunks and vectors; an idle worker needs neither, and the application runs for days. The
// work a recording starts beside its indexing frees its own peak on other threads, often after the
// worker went idle, so the memory is returned again once that has settled.
void return_memory_after_indexing(WorkerState& worker) {
  if (!worker.indexed_since_idle) return;
  worker.indexed_since_idle = false;
  return_memory(worker);
  worker.settled_return_at = std::chrono::steady_clock::now() + kFollowOnSettle;
}

void worker_loop(WorkerState& worker, Channel& channel) {
  // The outbox was found empty and nothing since can have queued a recording: answering a search does
  // not, and every commit that queues one sends OutboxChanged. A search then reads no outbox, whose pages
  // are not in the cache after indexing returned the memory.
  bool outbox_empty = false;
  while (true) {
    if (!outbox_empty) {
      auto head = read_head(worker.db);
      if (!head) {
        if (pause(worker, channel, head.error().text()) == Next::stop) return;
        continue;
      }
      if (*head) {
        AnsweringWhileIndexing answering(worker, channel);
        auto synced = sync_readable(worker, **head, answering.hooks());
        if (answering.stop_seen()) return;
        // A recording queued again while it was published is indexed again at once: no pause, no notice.
        if (!synced && synced.error().code() == kRecordingRequeued) continue;
        if (!synced) {
          if (pause(worker, channel, synced.error().text()) == Next::stop) return;
          continue;
        }
        note_recovered(worker);
        worker.indexed_since_idle = true;
        if (drain_between_recordings(worker, channel) == Next::stop) return;
        continue;
      }
      outbox_empty = true;
    }
    // Caught up: publish a rebuilt index, then serve what waited.
    if (worker.core.fresh) {
      if (worker.core.mark_ready(worker.core.index) != 0) {
        outbox_empty = false;
        if (pause(worker, channel, worker.core.error("publish rebuilt search index")) == Next::stop) return;
        continue;
      }
      worker.core.fresh = false;
    }
    note_recovered(worker);
    if (words_only_due(worker)) {
      outbox_empty = false;
      if (auto queued = requeue_words_only(worker); !queued) {
        if (pause(worker, channel, queued.error().text()) == Next::stop) return;
      }
      continue;
    }
    return_memory_after_indexing(worker);
    const Next next = idle_wait(worker, channel);
    if (next == Next::stop) return;
    if (next != Next::answered) outbox_empty = false;
  }
}

Result<std::int64_t> count_chunk_mappings(store::Connection& db) {
  auto counted = [&]() -> Result<std::int64_t> {
    auto statement = TRY(db.prepare("SELECT COUNT(DISTINCT chunk_id) FROM index_chunk_rows"));
    return TRY(statement.step()) ? statement.column_int64(0) : 0;
  }();
  if (!counted) return fail("count transcript chunk mappings: " + counted.error().text());
  const std::int64_t count = *counted;
  if (count < 0) return fail("transcript chunk mapping count is negative");
  return count;
}

Result<WorkerState> start_up(const fs::path& database, const fs::path& index_dir, const WorkerSetup& setup) {
  auto opened = store::Connection::open(database.string());
  if (!opened)
    return fail(fmt::format("open transcript database for indexing at {}: {}", database.string(),
                            opened.error().text()));
  WorkerState worker{.db = std::move(*opened),
                     .embedder = setup.embedder,
                     .core = {},
                     .pause_error = {},
                     .embedding_error = {},
                     .words_only = {},
                     .embedding_retry_at = {},
                     .embedding_wait = {},
                     .backoff = setup.backoff,
                     .notice = std::make_shared<base::Guarded<WorkerNotice>>()};
  if (auto set = worker.db.set_busy_timeout(static_cast<int>(kStoreBusyLimit.count())); !set)
    return fail("configure search-index SQLite timeout: " + set.error().text());
  // SQLite would copy the log into the database inside the commit that publishes a recording, while the
  // worker answers no search: with an import's full-text rows in the log, that copy and its sync take
  // seconds. The worker copies it itself once the recording is published, answering meanwhile
  // (sync_session); the hook only notes the log's size.
  sqlite3_wal_autocheckpoint(worker.db.raw(), 0);
  sqlite3_wal_hook(
      worker.db.raw(),
      [](void* pages, sqlite3*, const char*, int count) -> int {
        *static_cast<int*>(pages) = count;
        return SQLITE_OK;
      },
      worker.log_pages.get());
  // Synchronised as the store's own connection is: with the log in full sync every publish would wait for
  // the disk to take all of the log, the import's full-text rows in it included.
  TRY(run_in(worker.db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;", "enable search-index foreign keys"));
  // The index holds transcript text: its folder is made the owner's alone before the library writes to it.
  TRY(platform::make_private_folder(index_dir));
  worker.core = TRY(search::core::load_and_open(setup.library, setup.model, index_dir));

  const std::int64_t mapped = TRY(count_chunk_mappings(worker.db));
  bool rebuild = worker.core.fresh;
  if (!rebuild && static_cast<std::uint64_t>(mapped) != worker.core.document_count(worker.core.index)) {
    // The index and the database disagree: make the library start over and queue everything again.
    worker.core = search::core::SearchCoreApi();
    std::error_code error;
    fs::remove(index_dir / "identity", error);
    if (error) return fail("invalidate inconsistent transcript search index: " + error.message());
    worker.core = TRY(search::core::load_and_open(setup.library, setup.model, index_dir));
    if (!worker.core.fresh) return fail("inconsistent transcript search index did not reset");
    rebuild = true;
  }
  if (rebuild) TRY(rebuild_outbox(worker.db));
  else TRY(queue_recordings_without_vectors(worker.db));
  worker.core.fresh = rebuild;
  return worker;
}

void run_worker(const fs::path& database, const fs::path& index_dir, const WorkerSetup& setup,
                Channel& channel, const SharedNotice& notice, const SharedAfterIndexing& after_indexing,
                const SharedForgetTerms& forget_terms,
                std::promise<Result<void>>& started) {
  auto worker = start_up(database, index_dir, setup);
  if (worker) {
    worker->notice = notice;
    worker->after_indexing = after_indexing;
    worker->forget_terms = forget_terms;
  }
  if (!worker) {
    fmt::print(stderr, "[corvalune] transcript search worker failed to open: {}\n", worker.error().text());
    started.set_value(fail(worker.error()));
    return;
  }
  started.set_value(ok());
  fmt::print(stderr, "[corvalune] transcript search worker started\n");
  worker_loop(*worker, channel);
  fmt::print(stderr, "[corvalune] transcript search worker exited\n");
  // Stopping: requests still waiting in the channel are dropped unanswered, later sends fail, then the
  // database closes before the index and the library.
  channel.close_and_take();
  { store::Connection closing = std::move(worker->db); }
}

}  // namespace

Result<std::int64_t> outbox_count(store::Connection& db) {
  auto statement = TRY(db.prepare("SELECT COUNT(*) FROM index_outbox"));
  return TRY(statement.step()) ? statement.column_int64(0) : 0;
}

Result<void> rebuild_outbox(store::Connection& db) {
  TRY(run_in(db, "BEGIN IMMEDIATE", "start transcript index rebuild"));
  auto body = [&]() -> Result<void> {
    TRY(run_in(db, "DELETE FROM index_outbox", "reset transcript index outbox"));
    TRY(run_in(db, "DELETE FROM index_chunk_rows", "reset transcript chunk mappings"));
    TRY(run_in(
        db,
        "INSERT INTO index_outbox(session_id, generation, queued_at) SELECT id, 1, unixepoch() FROM sessions "
        "WHERE EXISTS (SELECT 1 FROM utterances WHERE session_id = sessions.id)",
        "queue transcript index rebuild"));
    TRY(run_in(db, "COMMIT", "commit transcript index rebuild queue"));
    return ok();
  };
  auto result = body();
  if (!result && db.in_transaction()) db.rollback_quietly();
  return result;
}

Result<WorkerSetup> resolve_worker_setup(search::embedding::Embedder& embedder,
                                         const std::optional<fs::path>& data_dir) {
  fs::path library = TRY(search::core::find_library());
  search::core::ModelPaths model = TRY(search::core::model_dir(library, data_dir));
  return WorkerSetup{.library = std::move(library), .model = std::move(model), .embedder = embedder};
}

Result<std::unique_ptr<SearchWorker>> start_worker(const fs::path& database, const fs::path& index_dir,
                                                   search::embedding::Embedder& embedder,
                                                   const std::optional<fs::path>& data_dir) {
  return start_worker(database, index_dir, TRY(resolve_worker_setup(embedder, data_dir)));
}

Result<std::unique_ptr<SearchWorker>> start_worker(const fs::path& database, const fs::path& index_dir,
                                                   WorkerSetup setup) {
  setup.embedder.publish_model_dir(setup.model.model_dir);
  auto channel = std::make_shared<Channel>();
  auto notice = std::make_shared<base::Guarded<WorkerNotice>>();
  auto after_indexing = std::make_shared<base::Guarded<std::function<void()>>>();
  auto forget_terms = std::make_shared<std::atomic<bool>>(false);
  auto worker = std::make_unique<IndexWorker>(channel, notice, after_indexing, forget_terms);
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto outcome = started->get_future();
  try {
    // The worker stops on its channel's Shutdown, not on the thread's stop token.
    worker->thread_ = std::make_unique<base::NamedThread>(
        "corvalune-search-index",
        [database, index_dir, setup = std::move(setup), channel, notice, after_indexing, forget_terms,
         started](std::stop_token) {
          run_worker(database, index_dir, setup, *channel, notice, after_indexing, forget_terms, *started);
        });
  } catch (const std::system_error& error) {
    return fail(fmt::format("start transcript search worker: {}", error.what()));
  }
  Result<void> result = ok();
  try {
    result = outcome.get();
  } catch (const std::future_error&) {
    result = fail("transcript search worker stopped during startup: receiving on a closed channel");
  }
  if (!result) {
    worker->thread_->join();
    return fail(result.error());
  }
  return std::unique_ptr<SearchWorker>(std::move(worker));
}

}  // namespace corvalune::search::index
