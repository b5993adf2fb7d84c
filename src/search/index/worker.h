#pragma once
// The transcript search worker as the rest of the application talks to it.
//
// One worker thread owns the search index. Everybody else reaches it through the sending side of its
// channel: a message carries its own one-shot reply channel, the worker answers it exactly once (or drops
// it unanswered when it stops), and the caller waits for that reply for at most the worker's reply limit.
// The calls below turn the three ways a wait can end without an answer into the texts callers pass on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "base/result.h"
#include "store/index_worker.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::search::index {

inline constexpr std::string_view kWorkerNotRunning = "transcript search worker is not running";
inline constexpr std::string_view kWorkerStoppedBeforeReplying =
    "transcript search worker stopped before replying";
inline constexpr std::string_view kStillIndexing =
    "Transcript search is still indexing saved history; try again shortly.";

// How long a caller waits for one reply: long enough for the worker to finish indexing the recording it
// is on before it turns to queued requests.
inline constexpr std::chrono::milliseconds kReplyLimit{30'000};

// One ranked hit as the worker returns it.
struct SearchHit {
  enum class Kind : std::uint8_t { lexical, semantic };

  std::string chunk_id;  // the index's name of the chunk; index_chunk_rows maps it back to transcript rows
  float score = 0.0f;    // higher is better; comparable only within one reply
  Kind kind = Kind::lexical;

  bool operator==(const SearchHit&) const = default;
};

// How many indexed documents there are and, per word asked about, how many contain it.
struct WordCounts {
  std::uint64_t document_count = 0;
  std::vector<std::uint64_t> counts;  // in the order of the words asked

  bool operator==(const WordCounts&) const = default;
};

namespace detail {

template <class T>
struct ReplyState {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
template <class T>
using ReplySlot = base::Guarded<ReplyState<T>>;

}  // namespace detail

// The worker's end of a one-shot reply channel. Dropping it without sending closes the channel.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Delivers the reply; false when the caller stopped waiting (the reply is then discarded) or a reply
  // was already sent.
  bool send(T value) {
    if (!slot_) return false;
    auto delivered = slot_->with_locked([&](detail::ReplyState<T>& state) {
      const bool delivering = !state.receiver_gone;
      if (delivering) state.value.emplace(std::move(value));
      state.sender_gone = true;
      return delivering;
    });
    slot_->notify_all();
    slot_.reset();
    return delivered;
  }

 private:
  void close() {
    if (!slot_) return;
    base::ignore_failure(slot_->try_with_locked([](detail::ReplyState<T>& state) { state.sender_gone = true; }),
                         "with the lock poisoned the receiver sees the poisoned text itself");
    slot_->notify_all();
    slot_.reset();
  }

  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

// The caller's end of a one-shot reply channel.
template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (!slot_) return;
    base::ignore_failure(slot_->try_with_locked([](detail::ReplyState<T>& state) { state.receiver_gone = true; }),
                         "with the lock poisoned the sender sees the poisoned text itself");
  }

  // Waits until the reply arrives, the channel closes without one, or `limit` passes on the monotonic
  // clock. A reply that is itself an error comes back unchanged; a poisoned slot answers its text.
  T wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto replied = slot_->wait_until(
        [](detail::ReplyState<T>& state) { return state.value.has_value() || state.sender_gone; }, deadline,
        [](detail::ReplyState<T>& state, bool settled) -> T {
          if (state.value) return std::move(*state.value);
          if (!settled) return fail(uncoded, std::string(kStillIndexing));
          return fail(uncoded, std::string(kWorkerStoppedBeforeReplying));
        });
    if (!replied) return fail(replied.error());
    return std::move(*replied);
  }

 private:
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

using HitsReply = Result<std::vector<SearchHit>>;
using WordCountsReply = Result<WordCounts>;
using VectorReply = Result<std::vector<float>>;
using TermListsReply = Result<std::vector<std::vector<std::string>>>;
// Highlighted ranges of each text as (start, end) the way the search core reports them.
using SpanListsReply = Result<std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>>;

// The messages of the worker's channel. Every request carries its own reply channel and is answered
// exactly once, or dropped unanswered when the worker stops.

// The index outbox has new rows: look at it again. No reply.
struct OutboxChanged {};

// Ranked hits of `text` over the whole index, lexical first with a dense fallback, at most `limit`.
struct HybridSearch {
  ReplySender<HitsReply> reply;
  std::string text;
  std::size_t limit = 0;
};

// Lexical hits of `text` restricted to the recordings named (decimal ids; an empty list means all
// recordings), at most `limit`, best first.
struct ScopedEvidence {
  ReplySender<HitsReply> reply;
  std::string text;
  std::vector<std::string> recording_ids;
  std::size_t limit = 0;
};

// The chunks of the whole index most similar in meaning to `text`, at most `limit`, best first.
struct SemanticEvidence {
  ReplySender<HitsReply> reply;
  std::string text;
  std::size_t limit = 0;
};

// The embedding of one query text.
struct EmbedQuery {
  ReplySender<VectorReply> reply;
  std::string text;
};

// The index terms of each text, in order.
struct Analyze {
  ReplySender<TermListsReply> reply;
  std::vector<std::string> texts;
};

// The number of indexed documents and, per term in the order given, the number that contain it;
// `spoken` counts only the spoken text of the documents.
struct TermCounts {
  ReplySender<WordCountsReply> reply;
  std::vector<std::string> terms;
  bool spoken = false;
};

// The ranges of each text that match `query` (index terms joined with U+001F).
struct Highlight {
  ReplySender<SpanListsReply> reply;
  std::vector<std::string> texts;
  std::string query;
};

// Stop the worker.
struct Shutdown {};

using SearchWorkerMessage = std::variant<OutboxChanged, HybridSearch, ScopedEvidence, SemanticEvidence,
                                         EmbedQuery, Analyze, TermCounts, Highlight, Shutdown>;

// What the worker tells the rest of the application about itself (for the page).
struct WorkerNotice {
  std::optional<std::string> paused;      // why nothing is being indexed now
  std::optional<std::string> words_only;  // why recordings are indexed by their words alone for now
};

// The handle the store keeps for the worker: the sending side of its channel. The owner stops and joins
// the worker thread when it destroys the handle.
class SearchWorker : public store::IndexWorker {
 public:
  // Puts the message on the worker's channel; false when the worker takes no more messages (it stopped
  // or is shutting down). A handle that only takes wake-ups accepts nothing.
  virtual bool send(SearchWorkerMessage message) {
    (void)message;
    return false;
  }
  // Wakes the worker to index queued recordings; does nothing once it is shutting down.
  void notify_outbox_changed() override { (void)send(OutboxChanged{}); }
  void request_shutdown() override { (void)send(Shutdown{}); }
  // How long callers wait for a reply from this worker.
  virtual std::chrono::milliseconds reply_limit() const { return kReplyLimit; }
  // The stop marker: once set, the handle sends nothing more.
  virtual bool stopping() const { return false; }
  // What the worker says about itself now.
  virtual WorkerNotice notice() const { return {}; }
  // Drops what the worker keeps from earlier searches (the rows' analysed terms and the highlights)
  // before it answers its next request, so a search is measured as a first one (benches and tests).
  virtual void forget_cached_terms() {}
};

// The worker the store runs, as search code talks to it; null when none runs. The store holds it by its
// store-side interface, and only search workers are ever installed there.
SearchWorker* running_worker(const store::StoreHandle& store);

// Sends the message that `make(reply_sender)` builds and waits for its reply. A null worker is one that
// is not running.
template <class Reply, class Make>
Reply ask(SearchWorker* worker, Make&& make) {
  if (worker == nullptr) return fail(uncoded, std::string(kWorkerNotRunning));
  auto [sender, receiver] = make_reply_channel<Reply>();
  if (!worker->send(make(std::move(sender)))) return fail(uncoded, std::string(kWorkerNotRunning));
  return receiver.wait(worker->reply_limit());
}

// The embedding of a query text (the worker frames and embeds it), or why there is none.
VectorReply embed_query(SearchWorker* worker, std::string_view text);

// Lexical evidence through the worker: hits of `text` in the recordings named (decimal ids; none means
// all recordings), best first, at most `limit`.
HitsReply request(SearchWorker* worker, std::string_view text, std::vector<std::string> recording_ids,
                  std::size_t limit);

// The terms that occur in no spoken text of the index, in input order (repeats kept). Never fails: while
// the worker is stopping, without an answer, or with an empty index the list is empty.
std::vector<std::string> search_worker_filter_terms(SearchWorker* worker,
                                                    const std::vector<std::string>& terms);

}  // namespace corvalune::search::index
