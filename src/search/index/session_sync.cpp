#include "search/index/session_sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/utf8.h>

#include "base/text.h"
#include "base/thread.h"
#include "search/embedding/embed.h"
#include "search/index/index_worker.h"
#include "search/index/queries.h"
#include "store/search_words.h"

namespace corvalune::search::index {
namespace {

constexpr std::size_t kUnitMaxWords = 160;
constexpr std::size_t kUnitStride = 135;  // consecutive pieces share 25 words
constexpr std::uint64_t kChunkMaxTokens = 160;
constexpr std::uint64_t kChunkTargetTokens = 109;  // a chunk closes once it holds more than this
constexpr std::uint64_t kChunkOverlapTokens = 25;
constexpr std::chrono::seconds kDocumentEmbeddingLimit{180};

// Runs of letters, digits or "_", at least 1.
std::uint64_t token_count(std::string_view text) {
  std::uint64_t runs = 0;
  bool inside = false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(text.data(), offset, length, scalar);
    const bool word = scalar == '_' || store::is_word_character(scalar);
    if (word && !inside) ++runs;
    inside = word;
  }
  return std::max<std::uint64_t>(runs, 1);
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) text += ' ';
    text.append(words[i]);
  }
  return text;
}

std::string speaker_label(const SnapshotUtterance& utterance) {
  if (utterance.speaker) {
    const std::string_view trimmed = base::trim(*utterance.speaker);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return utterance.source == "microphone" ? "Me" : "Speaker";
}

std::string hex_prefix(const Digest& digest, std::size_t bytes) {
  return base::to_hex(digest).substr(0, bytes * 2);
}

std::string chunk_id(std::int64_t recording, std::uint64_t ordinal, const std::vector<TurnUnit>& units,
                     std::size_t from, std::size_t to) {
  base::Sha256 state;
  hash_with_length(state, "corvalune-turn-chunk-v1");
  hash_with_length(state, std::to_string(recording));
  char ordinal_bytes[8];
  for (std::size_t i = 0; i < 8; ++i) ordinal_bytes[i] = static_cast<char>((ordinal >> (8 * i)) & 0xff);
  hash_with_length(state, std::string_view(ordinal_bytes, 8));
  for (std::size_t i = from; i < to; ++i) hash_with_length(state, units[i].id);
  return fmt::format("v1:{}:{:05}:{}", recording, ordinal, hex_prefix(state.finish(), 16));
}

Chunk make_chunk(std::int64_t recording, std::uint64_t ordinal, const std::vector<TurnUnit>& units, std::size_t from,
                 std::size_t to, std::string_view title, std::string_view participants) {
  Chunk chunk;
  chunk.chunk_id = chunk_id(recording, ordinal, units, from, to);
  chunk.title = std::string(title);
  chunk.participants = std::string(participants);
  std::vector<std::string> seen;
  std::string labelled;
  for (std::size_t i = from; i < to; ++i) {
    const TurnUnit& unit = units[i];
    if (i > from) {
      chunk.text += '\n';
      labelled += '\n';
    }
    chunk.text += unit.text;
    labelled += unit.labelled_text();
    if (std::find(seen.begin(), seen.end(), unit.speaker_label) == seen.end()) seen.push_back(unit.speaker_label);
    chunk.mappings.push_back({unit.stable_id, unit.word_start, unit.word_end});
  }
  for (std::size_t i = 0; i < seen.size(); ++i) chunk.speakers += (i ? " " : "") + seen[i];
  chunk.embedding_text = title.empty() ? labelled : fmt::format("{}\n{}", title, labelled);
  return chunk;
}

std::string_view vector_bytes(const std::vector<float>& vector, std::size_t from, std::size_t count) {
  return std::string_view(reinterpret_cast<const char*>(vector.data() + from), count * sizeof(float));
}

std::span<const std::uint8_t> as_bytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Texts the core frames between two looks at the requests waiting: a long recording's thousands of rows
// take the core long enough that a search would wait for all of them.
constexpr std::size_t kTextsBetweenAnswers = 256;

template <class Between>
Result<std::vector<std::vector<std::uint32_t>>> document_token_ids(search::core::SearchCoreApi& core,
                                                                   const std::vector<std::string>& texts,
                                                                   Between&& between) {
  std::vector<std::vector<std::uint32_t>> lists;
  lists.reserve(texts.size());
  for (const std::string& text : texts) {
    lists.push_back(TRY(query_token_ids(core, text, false)));
    if (lists.size() % kTextsBetweenAnswers == 0) between();
  }
  return lists;
}

Result<std::vector<float>> embed_documents(search::embedding::Embedder& embedder,
                                           const std::vector<std::vector<std::uint32_t>>& ids,
                                           std::uint64_t dimension) {
  return embedder.embed(ids, dimension, kDocumentEmbeddingLimit);
}

void write_notice(WorkerState& worker) {
  worker.notice->with_locked([&](WorkerNotice& notice) {
    notice.words_only = worker.embedding_error;
  });
}

// Embeddings are asked for unless an earlier failure is still in its back-off.
bool embeddings_due(const WorkerState& worker) {
  return !worker.embedding_error || std::chrono::steady_clock::now() >= worker.embedding_retry_at;
}

// The capture service could not embed: recordings are indexed by their words alone until the next try.
void embeddings_failed(WorkerState& worker, const std::string& error) {
  if (worker.embedding_error != error) {
    fmt::print(stderr,
               "[corvalune] transcript search index without related-passage vectors: {}; recordings are indexed "
               "by their words meanwhile\n",
               error);
  }
  worker.embedding_error = error;
  worker.embedding_wait = worker.embedding_wait.count() == 0
                              ? worker.backoff.first
                              : std::min(worker.embedding_wait * 2, worker.backoff.longest);
  worker.embedding_retry_at = std::chrono::steady_clock::now() + worker.embedding_wait;
  write_notice(worker);
}

void embeddings_recovered(WorkerState& worker) {
  if (!worker.embedding_error) return;
  fmt::print(stderr, "[corvalune] transcript search index has related-passage vectors again\n");
  worker.embedding_error.reset();
  worker.embedding_wait = std::chrono::milliseconds(0);
  write_notice(worker);
}

// Between two tries for the store's write lock while another writer holds it, at most.
constexpr std::chrono::milliseconds kLockRetryLongest{20};

// Starts the publish transaction. Another writer may hold the store for a while (an imported history's
// full-text rows are written tens of thousands to a transaction), and nothing of the recording has reached
// the core yet, so the requests that come meanwhile are answered from the index as it stands instead of
// waiting inside SQLite's busy wait. Gives up after kStoreBusyLimit, as the busy wait would.
Result<void> begin_publish(store::Connection& db, const WhileIndexing& answering) {
  const auto failed = [](const std::string& error) {
    return fail(uncoded, "publish transcript search generation: " + error);
  };
  if (!answering.answer_for) {
    if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) return failed(begun.error().text());
    return ok();
  }
  const auto give_up_at = std::chrono::steady_clock::now() + kStoreBusyLimit;
  std::chrono::milliseconds retry{1};
  while (true) {
    sqlite3_busy_timeout(db.raw(), 0);
    const int code = sqlite3_exec(db.raw(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db.raw(), static_cast<int>(kStoreBusyLimit.count()));
    if (code == SQLITE_OK) return ok();
    if ((code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up_at) {
      return failed(db.last_error());
    }
    if (!answering.answer_for(retry)) return failed("the worker is stopping");
    retry = std::min(retry * 2, kLockRetryLongest);
  }
}

// Whether the generation indexed is still the recording's queued one, read inside the caller's write
// transaction. When it is not, the transaction is committed unchanged and the failure says the recording
// was queued again, so its work is discarded and it is indexed anew.
Result<void> still_current(store::Connection& db, const OutboxSnapshot& snapshot) {
  const std::int64_t recording = snapshot.recording;
  auto read = db.prepare("SELECT generation FROM index_outbox WHERE session_id = ?1");
  if (!read) return fail(uncoded, "publish transcript search generation: " + read.error().text());
  auto current = [&]() -> Result<std::optional<std::int64_t>> {
    TRY(read->bind(1, recording));
    if (!TRY(read->step())) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(read->column_int64(0));
  }();
  if (!current) return fail(uncoded, "recheck transcript search generation: " + current.error().text());
  if (*current == snapshot.generation) return ok();
  if (auto done = db.execute_batch("COMMIT"); !done)
    return fail(uncoded, "finish superseded search generation: " + done.error().text());
  return fail(Failure(base::Sentence{fmt::format("recording {} was requeued while it was being published, so "
                                                 "its work is discarded and it will be indexed again",
                                                 recording),
                                     {}},
                      std::string(kRecordingRequeued)));
}

Result<void> clear_recording(store::Connection& db, std::int64_t recording, std::string_view sql,
                             std::string_view context) {
  auto run = [&]() -> Result<void> {
    auto statement = TRY(db.prepare(sql));
    TRY(statement.bind(1, recording));
    TRY(statement.execute());
    return ok();
  }();
  if (!run) return fail(uncoded, fmt::format("{}: {}", context, run.error().text()));
  return ok();
}

// The recording's vectors, in a transaction of their own (begun by begin_publish) before the index takes
// its passages: they are most of what the publish writes, and searches are answered while they are
// written, since nothing reads them against the index's passages (the semantic narrowing reads a row's
// vector by its line, the next indexing by its text's digest). Only for the generation indexed: a line
// deleted since would refuse its vector. Without vectors (words alone) the recording's old ones go.
Result<void> publish_vectors(store::Connection& db, const OutboxSnapshot& snapshot, const EmbeddingPlan& utterance_plan,
                             const std::vector<float>* utterance_vectors, const std::vector<Digest>* chunk_digests,
                             const std::vector<float>* chunk_vectors, std::uint64_t dimension) {
  const std::int64_t recording = snapshot.recording;
  auto body = [&]() -> Result<void> {
    TRY(still_current(db, snapshot));
    TRY(clear_recording(db, recording, "DELETE FROM utterance_vectors WHERE session_id = ?1",
                        "replace transcript utterance vectors"));
    if (utterance_vectors != nullptr && utterance_vectors->size() != snapshot.utterances.size() * dimension) {
      return fail(uncoded, "SearchCore returned a mismatched utterance vector batch");
    }
    if (utterance_vectors != nullptr) {
      auto insert = db.prepare(
          "INSERT INTO utterance_vectors(session_id, stable_id, vector, text_digest) VALUES (?1, ?2, ?3, ?4)");
      if (!insert) return fail(uncoded, "prepare transcript utterance vectors: " + insert.error().text());
      for (std::size_t i = 0; i < snapshot.utterances.size(); ++i) {
        const std::string_view bytes = vector_bytes(*utterance_vectors, i * dimension, dimension);
        const Digest& digest = utterance_plan.digests[i];
        insert->reset();
        auto written = [&]() -> Result<void> {
          TRY(insert->bind_all(recording, snapshot.utterances[i].stable_id));
          TRY(insert->bind_blob(3, as_bytes(bytes)));
          TRY(insert->bind_blob(4, std::span<const std::uint8_t>(digest.data(), digest.size())));
          TRY(insert->execute());
          return ok();
        }();
        if (!written) return fail(uncoded, "write transcript utterance vector: " + written.error().text());
      }
    }

    TRY(clear_recording(db, recording, "DELETE FROM chunk_vectors WHERE session_id = ?1",
                        "replace transcript passage vectors"));
    if (chunk_digests != nullptr && chunk_vectors != nullptr) {
      if (chunk_vectors->size() != chunk_digests->size() * dimension) {
        return fail(uncoded, "SearchCore passage vectors do not match their passages");
      }
      auto insert = db.prepare("INSERT OR IGNORE INTO chunk_vectors(session_id, digest, vector) VALUES (?1, ?2, ?3)");
      if (!insert) return fail(uncoded, "prepare transcript passage vectors: " + insert.error().text());
      for (std::size_t i = 0; i < chunk_digests->size(); ++i) {
        const Digest& digest = (*chunk_digests)[i];
        const std::string_view bytes = vector_bytes(*chunk_vectors, i * dimension, dimension);
        insert->reset();
        auto written = [&]() -> Result<void> {
          TRY(insert->bind(1, recording));
          TRY(insert->bind_blob(2, std::span<const std::uint8_t>(digest.data(), digest.size())));
          TRY(insert->bind_blob(3, as_bytes(bytes)));
          TRY(insert->execute());
          return ok();
        }();
        if (!written) return fail(uncoded, "write transcript passage vector: " + written.error().text());
      }
    }
    if (auto committed = db.execute_batch("COMMIT"); !committed)
      return fail(uncoded, "commit transcript search vectors: " + committed.error().text());
    return ok();
  };
  auto result = body();
  if (!result && db.in_transaction()) db.rollback_quietly();
  return result;
}

// The publish transaction, begun by begin_publish: the passages' rows and the acknowledgement, only for
// the generation indexed. Nothing is answered from its start to its end, so it writes no more than the
// index's passages must find in the store.
Result<void> publish(store::Connection& db, const OutboxSnapshot& snapshot, const std::vector<Chunk>& chunks) {
  const std::int64_t recording = snapshot.recording;
  auto body = [&]() -> Result<void> {
    TRY(still_current(db, snapshot));
    TRY(clear_recording(db, recording, "DELETE FROM index_chunk_rows WHERE session_id = ?1",
                        "replace transcript chunk mappings"));
    {
      auto insert = db.prepare(
          "INSERT INTO index_chunk_rows(chunk_id, session_id, row_position, stable_id, word_start, word_end) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (!insert) return fail(uncoded, "prepare transcript chunk mappings: " + insert.error().text());
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      for (const Chunk& chunk : chunks) {
        for (std::size_t position = 0; position < chunk.mappings.size(); ++position) {
          const RowMapping& mapping = chunk.mappings[position];
          if (mapping.word_start > kMax || mapping.word_end > kMax) {
            return fail(uncoded, "transcript chunk word offset exceeds SQLite range");
          }
          insert->reset();
          auto written = [&]() -> Result<void> {
            TRY(insert->bind_all(chunk.chunk_id, recording, static_cast<std::int64_t>(position), mapping.stable_id,
                                 static_cast<std::int64_t>(mapping.word_start),
                                 static_cast<std::int64_t>(mapping.word_end)));
            TRY(insert->execute());
            return ok();
          }();
          if (!written) return fail(uncoded, "write transcript chunk mapping: " + written.error().text());
        }
      }
    }
    {
      auto done = [&]() -> Result<void> {
        auto acknowledge = TRY(db.prepare("DELETE FROM index_outbox WHERE session_id = ?1 AND generation = ?2"));
        TRY(acknowledge.bind_all(recording, snapshot.generation));
        TRY(acknowledge.execute());
        return ok();
      }();
      if (!done) return fail(uncoded, "acknowledge transcript search generation: " + done.error().text());
    }
    if (auto committed = db.execute_batch("COMMIT"); !committed)
      return fail(uncoded, "commit transcript chunk mappings: " + committed.error().text());
    return ok();
  };
  auto result = body();
  if (!result && db.in_transaction()) db.rollback_quietly();
  return result;
}

}  // namespace

std::vector<TurnUnit> turn_units(const std::vector<SnapshotUtterance>& utterances) {
  std::vector<TurnUnit> units;
  for (const SnapshotUtterance& utterance : utterances) {
    const std::string_view trimmed = base::trim(utterance.text);
    if (trimmed.empty()) continue;
    const std::vector<std::string_view> words = store::split_white_space(trimmed);
    const std::string label = speaker_label(utterance);
    if (words.size() <= kUnitMaxWords) {
      TurnUnit unit{utterance.stable_id + "#0", std::string(trimmed), label, utterance.stable_id, 0, words.size(), 1};
      unit.token_count = token_count(unit.text);
      units.push_back(std::move(unit));
      continue;
    }
    const std::size_t pieces = (words.size() + kUnitStride - 1) / kUnitStride;
    for (std::size_t k = 0; k < pieces; ++k) {
      const std::size_t from = kUnitStride * k;
      const std::size_t to = std::min(from + kUnitMaxWords, words.size());
      TurnUnit unit{fmt::format("{}#{}", utterance.stable_id, k), join(words, from, to), label, utterance.stable_id,
                    from, to, 1};
      unit.token_count = token_count(unit.text);
      units.push_back(std::move(unit));
    }
  }
  return units;
}

std::vector<Chunk> build_chunks(std::int64_t recording, const std::vector<TurnUnit>& units,
                                const std::optional<std::string>& title,
                                const std::optional<std::string>& participants) {
  const std::string_view title_text = title ? base::trim(*title) : std::string_view();
  const std::string_view participant_text = participants ? base::trim(*participants) : std::string_view();
  std::vector<Chunk> chunks;
  std::size_t start = 0;
  std::uint64_t ordinal = 0;
  while (start < units.size()) {
    std::uint64_t sum = 0;
    std::size_t end = start;
    while (end < units.size()) {
      const std::uint64_t tokens = units[end].token_count;
      if (end > start && sum + tokens > kChunkMaxTokens) break;
      sum += tokens;
      ++end;
      if (sum > kChunkTargetTokens) break;
    }
    chunks.push_back(make_chunk(recording, ordinal++, units, start, end, title_text, participant_text));
    if (end >= units.size()) break;
    if (end - start == 1) {
      start = end;
      continue;
    }
    // Walk back so the next chunk repeats at least the overlap, but always starts later than this one.
    std::uint64_t overlap = 0;
    std::size_t at = end - 1;
    while (at != start + 1) {
      overlap += units[at].token_count;
      if (overlap >= kChunkOverlapTokens) break;
      --at;
    }
    start = at;
  }
  return chunks;
}

Result<std::map<Digest, std::vector<float>>> load_cached_vectors(store::Connection& db, std::string_view query,
                                                                 std::int64_t recording, std::uint64_t dimension) {
  auto statement = db.prepare(query);
  if (!statement) return fail(uncoded, "prepare stored vector lookup: " + statement.error().text());
  std::map<Digest, std::vector<float>> vectors;
  auto read = [&]() -> Result<void> {
    TRY(statement->bind(1, recording));
    while (TRY(statement->step())) {
      const std::vector<std::uint8_t> digest_bytes = statement->column_blob(0);
      const std::vector<std::uint8_t> vector_bytes = statement->column_blob(1);
      if (digest_bytes.size() != 32 || dimension == 0 || vector_bytes.size() != dimension * sizeof(float)) continue;
      std::vector<float> vector(dimension);
      std::memcpy(vector.data(), vector_bytes.data(), vector_bytes.size());
      double squares = 0;
      bool finite = true;
      for (const float component : vector) {
        finite = finite && std::isfinite(component);
        squares += static_cast<double>(component) * component;
      }
      if (!finite || std::abs(std::sqrt(squares) - 1.0) > 0.001) continue;
      Digest digest{};
      std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());
      vectors[digest] = std::move(vector);
    }
    return ok();
  };
  if (auto done = read(); !done) return fail(uncoded, "read stored vectors: " + done.error().text());
  return vectors;
}

Result<std::vector<float>> assemble_vectors(const EmbeddingPlan& plan, const std::vector<float>& fresh,
                                            std::uint64_t dimension) {
  if (fresh.size() != plan.to_embed.size() * dimension) {
    return fail(uncoded, "the embedding batch did not match the texts it was asked for");
  }
  std::vector<float> vectors;
  vectors.reserve(plan.digests.size() * dimension);
  for (const Digest& digest : plan.digests) {
    if (auto stored = plan.stored.find(digest); stored != plan.stored.end()) {
      vectors.insert(vectors.end(), stored->second.begin(), stored->second.end());
      continue;
    }
    const std::size_t position = plan.positions.at(digest);
    const auto from = fresh.begin() + static_cast<std::ptrdiff_t>(position * dimension);
    vectors.insert(vectors.end(), from, from + static_cast<std::ptrdiff_t>(dimension));
  }
  return vectors;
}

Result<void> commit_session(search::core::SearchCoreApi& core, std::string_view key, const std::vector<Chunk>& chunks,
                            const std::optional<std::vector<float>>& vectors) {
  std::vector<search::core::ChunkRecord> records;
  records.reserve(chunks.size());
  auto view = [](const std::string& text) { return search::core::StringView{text.data(), text.size()}; };
  for (const Chunk& chunk : chunks) {
    records.push_back({view(chunk.chunk_id), view(chunk.text), view(chunk.speakers), view(chunk.title),
                       view(chunk.participants), view(chunk.embedding_text)});
  }
  const search::core::ChunkRecord* first = records.empty() ? nullptr : records.data();
  std::int32_t status = 0;
  if (vectors) {
    if (core.sync_session_with_embeddings == nullptr) return fail(uncoded, "this SearchCore cannot take precomputed embeddings");
    status = core.sync_session_with_embeddings(core.index, key.data(), key.size(), first, records.size(),
                                               vectors->empty() ? nullptr : vectors->data(), vectors->size());
  } else {
    status = core.sync_session(core.index, key.data(), key.size(), first, records.size());
  }
  if (status != 0) return fail(uncoded, core.error("commit transcript session"));
  return ok();
}

namespace {

// SQLite's own threshold for copying the log into the database after a commit.
constexpr int kCheckpointPages = 1000;

// Runs `work` while searches are answered, where the worker answers them; else runs it here.
void run_answering(const WhileIndexing& answering, const std::function<void()>& work) {
  if (answering.answer_during) {
    answering.answer_during(work);
  } else {
    work();
  }
}

// The recording's vectors into the store, searches answered meanwhile.
Result<void> write_vectors(WorkerState& worker, const OutboxSnapshot& snapshot, const WhileIndexing& answering,
                           const EmbeddingPlan& utterance_plan, const std::vector<float>* utterance_vectors,
                           const std::vector<Digest>* chunk_digests, const std::vector<float>* chunk_vectors,
                           std::uint64_t dimension) {
  std::optional<Result<void>> written;
  TRY(begin_publish(worker.db, answering));
  run_answering(answering, [&] {
    try {
      written = publish_vectors(worker.db, snapshot, utterance_plan, utterance_vectors, chunk_digests, chunk_vectors,
                                dimension);
    } catch (const std::exception& error) {
      // The writer runs on a thread of its own, where nothing else would catch it.
      if (worker.db.in_transaction()) worker.db.rollback_quietly();
      written = fail(uncoded, fmt::format("write transcript search vectors: {}", error.what()));
    }
  });
  if (!written) return fail(uncoded, "write transcript search vectors: the writer did not run");
  return std::move(*written);
}

// Whether the recording waits for its vectors after a back-off, now that it is published.
void note_vector_state(WorkerState& worker, std::int64_t recording, bool with_vectors, bool asked) {
  if (with_vectors) {
    worker.words_only.erase(recording);
    if (asked) embeddings_recovered(worker);
  } else {
    worker.words_only.insert(recording);
  }
}

// The log the publish left is copied into the database here, beside the searches (see start_up).
void checkpoint_log(WorkerState& worker, const WhileIndexing& answering) {
  if (*worker.log_pages < kCheckpointPages) return;
  sqlite3* raw = worker.db.raw();
  run_answering(answering,
                [raw] { sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); });
  *worker.log_pages = 0;
}

}  // namespace

Result<void> sync_session(WorkerState& worker, const OutboxSnapshot& snapshot, const WhileIndexing& answering) {
  search::core::SearchCoreApi& core = worker.core;
  const std::int64_t recording = snapshot.recording;
  const auto queued = outbox_count(worker.db);
  fmt::print(stderr, "[corvalune] indexing recording {}: {} turns, {} queued behind it\n", recording,
             snapshot.utterances.size(), queued ? *queued - 1 : -1);
  const auto started = std::chrono::steady_clock::now();
  const auto answer_waiting = [&] {
    if (answering.answer_waiting) answering.answer_waiting();
  };

  const std::vector<TurnUnit> units = turn_units(snapshot.utterances);
  const std::vector<Chunk> chunks = build_chunks(recording, units, snapshot.title, snapshot.participants);
  const std::uint64_t dimension = core.embedding_dimension();
  answer_waiting();

  // Vectors come from the capture service. When it cannot give them (it is not running, fails, or answers
  // vectors of the wrong size), the recording is indexed by its words alone, so exact-word search and
  // everything waiting for the index go on, and it is queued again for its vectors after a back-off.
  bool with_vectors = embeddings_due(worker);

  // What to embed: the chunks' texts (when the core takes vectors from us) and the utterances' texts,
  // less what the store keeps by digest.
  const bool chunks_take_vectors = core.sync_session_with_embeddings != nullptr;
  EmbeddingPlan chunk_plan;
  std::vector<std::vector<std::uint32_t>> chunk_ids;
  if (chunks_take_vectors) {
    auto cached = TRY(load_cached_vectors(worker.db, "SELECT digest, vector FROM chunk_vectors WHERE session_id = ?1",
                                          recording, dimension));
    std::vector<std::string> texts;
    for (const Chunk& chunk : chunks) texts.push_back(chunk.embedding_text);
    chunk_plan = embedding_plan(texts, std::move(cached));
    chunk_ids = TRY(document_token_ids(core, chunk_plan.to_embed, answer_waiting));
  }
  auto cached_utterances = TRY(load_cached_vectors(
      worker.db, "SELECT text_digest, vector FROM utterance_vectors WHERE session_id = ?1 AND text_digest IS NOT NULL",
      recording, dimension));
  std::vector<std::string> utterance_texts;
  for (const SnapshotUtterance& utterance : snapshot.utterances) utterance_texts.emplace_back(base::trim(utterance.text));
  EmbeddingPlan utterance_plan = embedding_plan(utterance_texts, std::move(cached_utterances));
  const auto utterance_ids = TRY(document_token_ids(core, utterance_plan.to_embed, answer_waiting));

  // The capture service computes the vectors while the worker answers searches from the index as it stands:
  // nothing of this recording has reached the core yet. Only the embedder is used off the worker's thread.
  bool asked = false;  // whether the capture service was asked at all (everything may come from the cache)
  std::optional<Result<std::vector<float>>> chunk_fresh;
  std::optional<Result<std::vector<float>>> utterance_fresh;
  if (with_vectors) {
    asked = (chunks_take_vectors && !chunk_ids.empty()) || !utterance_ids.empty();
    const auto embed = [&] {
      const auto embedded = [&](const std::vector<std::vector<std::uint32_t>>& ids) -> Result<std::vector<float>> {
        try {
          return embed_documents(worker.embedder, ids, dimension);
        } catch (...) {
          return fail(uncoded, "transcript embedding panicked");
        }
      };
      if (chunks_take_vectors) chunk_fresh = embedded(chunk_ids);
      // A failure of the chunks' vectors leaves the recording to its words: the rows' vectors are not asked.
      if ((!chunk_fresh || *chunk_fresh) && !utterance_ids.empty()) utterance_fresh = embedded(utterance_ids);
    };
    run_answering(answering, embed);
  }

  // Chunk vectors, when the core takes them from us (zero vectors, which rank nothing, without them).
  std::optional<std::vector<float>> chunk_vectors;
  std::size_t chunks_embedded = chunks.size();
  if (chunks_take_vectors) {
    if (chunk_fresh && !*chunk_fresh) {
      embeddings_failed(worker, chunk_fresh->error().text());
      with_vectors = false;
    }
    if (with_vectors) {
      chunk_vectors = TRY(assemble_vectors(chunk_plan, **chunk_fresh, dimension));
      chunks_embedded = chunk_plan.to_embed.size();
    } else {
      chunk_vectors = std::vector<float>(chunks.size() * dimension, 0.0f);
      chunks_embedded = 0;
    }
  }
  const std::vector<Digest>& chunk_digests = chunk_plan.digests;
  if (with_vectors && utterance_fresh && !*utterance_fresh) {
    embeddings_failed(worker, utterance_fresh->error().text());
    with_vectors = false;
  }
  std::optional<std::vector<float>> utterance_vectors;
  if (with_vectors) {
    utterance_vectors =
        TRY(assemble_vectors(utterance_plan, utterance_fresh ? **utterance_fresh : std::vector<float>{}, dimension));
  }
  answer_waiting();

  // Passage vectors are kept only when they were computed; the words-only ones are not worth keeping.
  const bool keep_chunk_vectors = chunk_vectors && with_vectors;
  if (keep_chunk_vectors && chunk_digests.size() != chunks.size()) {
    return fail(uncoded, "SearchCore passage vectors do not match their passages");
  }
  // The vectors first, searches answered meanwhile: the stretch that holds them is then only the index
  // taking the passages and the store their rows.
  TRY(write_vectors(worker, snapshot, answering, utterance_plan, utterance_vectors ? &*utterance_vectors : nullptr,
                    keep_chunk_vectors ? &chunk_digests : nullptr, keep_chunk_vectors ? &*chunk_vectors : nullptr,
                    dimension));

  // From here until the recording is published the index and the store's chunk rows disagree about this
  // recording, so nothing is answered in between: the store's write lock is taken first.
  TRY(begin_publish(worker.db, answering));
  if (auto committed = commit_session(core, std::to_string(recording), chunks, chunk_vectors); !committed) {
    worker.db.rollback_quietly();
    return committed;
  }
  TRY(publish(worker.db, snapshot, chunks));
  note_vector_state(worker, recording, with_vectors, asked);
  checkpoint_log(worker, answering);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print(stderr, "[corvalune] indexed recording {}: {} turns, {} chunks, embedded {} chunks and {} turns, {:.1f}s\n",
             recording, snapshot.utterances.size(), chunks.size(), chunks_embedded, utterance_plan.to_embed.size(),
             seconds);
  return ok();
}

}  // namespace corvalune::search::index
