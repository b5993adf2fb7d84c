// The twenty C entries. Each checks its arguments, does its work through the analyzer and the index, and
// turns every failure, exceptions included, into a status with a thread-local error text: nothing crosses
// the C boundary but statuses and the documented outputs.

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "analyzer.h"
#include "hashed_embedding.h"
#include "index.h"
#include "search_core.h"

// The handle that C callers hold. It owns the Index, so deleting the handle in
// corvalune_search_close frees both, and pointers from index_of are borrowed and end with it.
struct corvalune_search_index {
  std::unique_ptr<corvalune::search_standin::Index> index;
};

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
#define STANDIN_CONCAT_INNER(a, b) a##b
// The extra level makes the preprocessor expand __COUNTER__ to its number before ## joins the
// parts; joined directly, the name would contain the word __COUNTER__ itself.
#define STANDIN_CONCAT(a, b) STANDIN_CONCAT_INNER(a, b)
#define STANDIN_TRY(expr) STANDIN_TRY_NAMED(expr, STANDIN_CONCAT(standin_result_, __COUNTER__))
// A GNU statement expression: the return inside leaves the function or lambda in which the macro
// stands, not just the braces. That function must return a Result, and lambdas using the macro
// spell out the type because returns of std::unexpected and of a value do not deduce to one. The
// last line yields the moved value as a new object, so it outlives the local result.
#define STANDIN_TRY_NAMED(expr, name)                           \
  (__extension__({                                              \
    auto&& name = (expr);                                       \
    if (!name) return std::unexpected(std::move(name).error()); \
    std::move(name).value();                                    \
  }))

namespace corvalune::search_standin {
namespace {

constexpr std::int32_t kApiVersion = 14;
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kFailure = 1;
// The query policy: semantic hits are added only when fewer than kLexicalSufficiency lexical hits were
// found, and then at most kSemanticCap of them.
constexpr std::size_t kLexicalSufficiency = 5;
constexpr std::size_t kSemanticCap = 10;

thread_local std::string t_error;
// The hits of the last query on this thread; the hit records handed out point at their chunk ids.
thread_local std::vector<Hit> t_hits;

// Variable-size outputs are asked for twice, a sizing call and then a filling call with the same input: the
// last output of each such entry is kept on the thread, so the filling call copies it instead of analysing
// the text again. Outputs are pure functions of their inputs, so a kept one is always the same answer.
template <class T>
struct LastOutput {
  std::string key;
  std::vector<T> values;
  // Marks key and values as belonging together. The empty text is a valid key, so an empty key
  // cannot stand for nothing kept.
  bool held = false;
};

thread_local LastOutput<std::uint8_t> t_last_analysis;
thread_local LastOutput<corvalune_search_span> t_last_highlight;
thread_local LastOutput<std::uint32_t> t_last_token_ids;

// The output for `key`, computed by `compute` unless it is the one kept from the call before.
template <class T, class Compute>
Result<const std::vector<T>*> remembered(LastOutput<T>& last, std::string key, Compute&& compute) {
  // The pointer refers to the thread's slot and is good until the next call that computes for that
  // slot; the entries copy from it at once through fill.
  if (last.held && last.key == key) return &last.values;
  // Cleared before computing, because compute may fail or throw and the assignments below may
  // throw halfway; the slot then counts as empty instead of pairing new values with an old key.
  // Failures are not kept, so the same bad input is analysed again.
  last.held = false;
  auto values = compute();
  if (!values) return std::unexpected(std::move(values).error());
  last.values = std::move(*values);
  last.key = std::move(key);
  last.held = true;
  return &last.values;
}

std::unexpected<std::string> failure(std::string text) {
  return std::unexpected(std::move(text));
}

// Runs an entry's body: its error, or any exception, becomes the thread's error text and a failed status.
template <class Body>
std::int32_t guarded(Body&& body) noexcept {
  try {
    auto done = body();
    if (done) return kSuccess;
    t_error = std::move(done).error();
  } catch (const std::exception& error) {
    t_error = std::string("unexpected failure: ") + error.what();
  } catch (...) {
    t_error = "unexpected failure";
  }
  return kFailure;
}

Result<std::string_view> bytes_in(const char* data, std::uint64_t length, std::string_view what) {
  // Length 0 is tested before the pointer, so a null pointer with length 0 is the empty text,
  // while one with length 3 fails. UTF-8 is not checked here: the index descriptor passes through
  // as opaque bytes.
  if (length == 0) return std::string_view();
  if (data == nullptr)
    return failure(std::string(what) + " is a null pointer with a length of " + std::to_string(length));
  return std::string_view(data, length);
}

Result<std::string_view> text_in(const char* data, std::uint64_t length, std::string_view what) {
  const auto text = STANDIN_TRY(bytes_in(data, length, what));
  // Checked here although analyze also rejects bad UTF-8, so that the error names the argument, as
  // in "the query is not valid UTF-8".
  if (!is_utf8(text)) return failure(std::string(what) + " is not valid UTF-8");
  return text;
}

Result<std::vector<std::string>> terms_in(const char* data, std::uint64_t length, std::string_view what) {
  return analyze_terms(STANDIN_TRY(text_in(data, length, what)));
}

Result<std::span<const float>> vector_in(const float* data, std::uint64_t count) {
  // No floats is a legal input and gives an empty span; corvalune_search_query_with_vector takes
  // that as a lexical query, while check_dimension refuses it in
  // corvalune_search_semantic_with_vector.
  if (count == 0) return std::span<const float>();
  if (data == nullptr)
    return failure("the vector is a null pointer with " + std::to_string(count) + " floats");
  std::span<const float> values(data, count);
  if (!std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); })) {
    return failure("the vector holds a value that is not finite");
  }
  return values;
}

Result<Index*> index_of(corvalune_search_index* handle) {
  if (handle == nullptr || !handle->index) return failure("the index handle is null");
  return handle->index.get();
}

// Zeroes the count early in an entry, so that a later failure leaves 0 there rather than an old
// number.
Result<void> count_out(std::uint64_t* count) {
  if (count == nullptr) return failure("the count pointer is null");
  *count = 0;
  return {};
}

// The two-call protocol: a null buffer with capacity 0 only reports the count; a filling call needs room
// for every element.
template <class T>
Result<void> fill(const std::vector<T>& values, T* buffer, std::uint64_t capacity, std::uint64_t* count) {
  // With 12 elements, a null buffer and capacity 0 set the count to 12, a buffer of 12 or more is
  // filled, and one of 11 fails with nothing copied. In that failure the count stays at the 0 from
  // count_out; the needed size stands in the error text.
  if (buffer == nullptr) {
    if (capacity != 0) return failure("a null buffer must come with a capacity of 0");
  } else if (capacity < values.size()) {
    return failure("the buffer holds " + std::to_string(capacity) + " elements but " +
                   std::to_string(values.size()) + " are needed");
  } else {
    std::copy(values.begin(), values.end(), buffer);
  }
  *count = values.size();
  return {};
}

// Runs before the search, so bad output arguments fail early. A null buffer with capacity 0 passes
// but does not ask for a size, since the capacity also goes into the search as its limit.
Result<void> hit_buffer(corvalune_search_hit* hits, std::uint64_t capacity, std::uint64_t* count) {
  STANDIN_TRY(count_out(count));
  if (hits == nullptr && capacity != 0) return failure("the hit buffer is null but its capacity is not 0");
  return {};
}

// Keeps the hits for this thread and writes their records (the buffer was checked by hit_buffer).
Result<void> hits_out(std::vector<Hit> hits, corvalune_search_hit* out, std::uint64_t* count) {
  // Stored first, then pointed at: the ids must outlive this call, which the parameter does not.
  // The records stay usable until the next query on this thread gets as far as here, even one
  // without hits. The loop does not look at the capacity, so callers must not hand over more hits
  // than the buffer holds.
  t_hits = std::move(hits);
  for (std::size_t i = 0; i < t_hits.size(); ++i) {
    out[i] = {t_hits[i].chunk_id.data(), t_hits[i].chunk_id.size(), t_hits[i].score, t_hits[i].kind};
  }
  *count = t_hits.size();
  return {};
}

// The library's own embedding of a text from its framed token ids.
std::vector<float> own_embedding(const std::vector<std::string>& terms, bool is_query) {
  // Framing cuts at 512 ids, so at most 509 terms count (512 less the begin, marker and end ids).
  // Even an empty term list gives those three ids and hence an input to embed, so entries that
  // embed a query themselves must return early when it has no terms.
  const auto ids = frame_token_ids(terms, is_query);
  const std::vector<std::uint64_t> wide(ids.begin(), ids.end());
  return hashed_embedding(wide);
}

// Lexical hits first; when fewer than the sufficiency level, semantic hits (by `vector`) not already there.
Result<std::vector<Hit>> tiered(Index& index, const std::vector<std::string>& terms,
                                std::span<const float> vector, std::size_t capacity) {
  auto hits = STANDIN_TRY(index.lexical(terms, capacity));
  // An empty vector means lexical hits alone. The test against the capacity also protects the
  // subtraction below, which is unsigned and would wrap around if there were more hits than room.
  if (vector.empty() || hits.size() >= kLexicalSufficiency || hits.size() >= capacity) return hits;
  // With capacity 20 and 3 lexical hits, min(10, 17) asks for up to 10 semantic hits; with
  // capacity 6 and 3 lexical hits, min(10, 3) asks for 3. With 5 lexical hits this line is not
  // reached.
  auto semantic = STANDIN_TRY(index.semantic(vector, std::min(kSemanticCap, capacity - hits.size()), hits));
  // The semantic hits go behind the lexical ones whatever their scores, so the list as a whole
  // need not be sorted by score.
  std::move(semantic.begin(), semantic.end(), std::back_inserter(hits));
  return hits;
}

Result<void> check_dimension(std::span<const float> vector) {
  if (vector.size() != kEmbeddingDimension) {
    return failure("the query vector holds " + std::to_string(vector.size()) + " floats, expected " +
                   std::to_string(kEmbeddingDimension));
  }
  return {};
}

// Shared by both sync entries. It checks and converts the chunks into a local list and calls the
// index once at the end, so a bad chunk fails the call before index->sync runs. With own_vectors
// the embeddings are made from embedding_text; otherwise they come from vectors, and
// embedding_text is neither read nor checked.
Result<void> sync(corvalune_search_index* handle, const char* key, std::uint64_t key_length,
                  const corvalune_search_chunk* chunks, std::uint64_t chunk_count, const float* vectors,
                  std::uint64_t float_count, bool own_vectors) {
  Index* index = STANDIN_TRY(index_of(handle));
  const auto recording = STANDIN_TRY(text_in(key, key_length, "the recording key"));
  if (chunk_count != 0 && chunks == nullptr) return failure("the chunk records are a null pointer");
  std::span<const float> given;
  if (!own_vectors) {
    // The division test comes first because chunk_count * kEmbeddingDimension could overflow for a
    // huge count and match float_count by accident. The second test rejects leftover floats: if
    // the dimension were 4, 2 chunks with 9 floats would pass the first (2 > 2 is false) and fail
    // the second (9 against 8).
    if (chunk_count > float_count / kEmbeddingDimension || float_count != chunk_count * kEmbeddingDimension) {
      return failure("the embeddings hold " + std::to_string(float_count) + " floats, but " +
                     std::to_string(chunk_count) + " chunks need " + std::to_string(kEmbeddingDimension) +
                     " each");
    }
    given = STANDIN_TRY(vector_in(vectors, float_count));
  }
  std::vector<IndexedChunk> indexed;
  indexed.reserve(chunk_count);
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    const auto& chunk = chunks[i];
    const std::string which = "chunk " + std::to_string(i);
    IndexedChunk out;
    out.chunk_id = STANDIN_TRY(text_in(chunk.chunk_id.data, chunk.chunk_id.length, which + " id"));
    // text_in lets an empty text through, so the id needs its own test; the other fields may be
    // empty.
    if (out.chunk_id.empty()) return failure(which + " has an empty id");
    out.text = STANDIN_TRY(terms_in(chunk.text.data, chunk.text.length, which + " text"));
    out.speakers = STANDIN_TRY(terms_in(chunk.speakers.data, chunk.speakers.length, which + " speakers"));
    out.title = STANDIN_TRY(terms_in(chunk.title.data, chunk.title.length, which + " title"));
    out.participants =
        STANDIN_TRY(terms_in(chunk.participants.data, chunk.participants.length, which + " participants"));
    if (own_vectors) {
      // false frames the text as a document; the query entries pass true, so the same words get a
      // different marker id on each side.
      out.vector = own_embedding(STANDIN_TRY(terms_in(chunk.embedding_text.data, chunk.embedding_text.length,
                                                      which + " embedding text")),
                                 false);
    } else {
      const auto row = given.subspan(i * kEmbeddingDimension, kEmbeddingDimension);
      out.vector.assign(row.begin(), row.end());
    }
    indexed.push_back(std::move(out));
  }
  return index->sync(recording, indexed);
}

// Chunks holding the term's analysis in any field, or only in the spoken text; 0 after a failure.
std::uint64_t count_term(corvalune_search_index* index, const char* term, std::uint64_t term_length, bool spoken) {
  std::uint64_t chunks = 0;
  guarded([&]() -> Result<void> {
    Index* open = STANDIN_TRY(index_of(index));
    // One argument can analyse to several terms ("e-mail" gives "e" and "mail"), so the whole list
    // goes to the index. chunks is assigned last, so a failure at an earlier step leaves the 0.
    chunks = STANDIN_TRY(open->term_count(STANDIN_TRY(terms_in(term, term_length, "the term")), spoken));
    return {};
  });
  return chunks;
}

}  // namespace
}  // namespace corvalune::search_standin

using namespace corvalune::search_standin;

extern "C" {

std::int32_t corvalune_search_api_version() {
  return kApiVersion;
}

// Returns null on failure, with the reason in the thread's error text; the status of guarded is
// dropped because the null pointer already tells. The caller owns the handle and gives it back to
// corvalune_search_close.
corvalune_search_index* corvalune_search_open(const char* index_dir, std::uint64_t index_dir_length,
                                              const char* descriptor, std::uint64_t descriptor_length,
                                              const char* model_dir, std::uint64_t model_dir_length,
                                              const char* tokenizer, std::uint64_t tokenizer_length,
                                              std::int32_t* fresh) {
  corvalune_search_index* opened = nullptr;
  guarded([&]() -> Result<void> {
    const auto folder = STANDIN_TRY(text_in(index_dir, index_dir_length, "the index folder path"));
    const auto identity = STANDIN_TRY(bytes_in(descriptor, descriptor_length, "the index descriptor"));
    const auto model = STANDIN_TRY(text_in(model_dir, model_dir_length, "the model folder path"));
    const auto tokenizer_file = STANDIN_TRY(text_in(tokenizer, tokenizer_length, "the tokenizer path"));
    if (folder.empty()) return failure("the index folder path is empty");
    std::error_code error;
    // The model folder and the tokenizer file are checked for presence and not passed on to
    // Index::open. The error_code overloads answer false instead of throwing, so a path that
    // cannot be examined gives the same message as a missing one.
    if (model.empty() || !std::filesystem::is_directory(model, error)) {
      return failure("the search model folder is missing: " + std::string(model));
    }
    if (tokenizer_file.empty() || !std::filesystem::is_regular_file(tokenizer_file, error)) {
      return failure("the tokenizer file is missing: " + std::string(tokenizer_file));
    }
    bool created = false;
    auto index = STANDIN_TRY(Index::open(std::filesystem::path(folder), std::string(identity), created));
    opened = new corvalune_search_index{std::move(index)};
    // fresh is optional and is written on success alone, so after a null return it holds whatever
    // the caller put there.
    if (fresh != nullptr) *fresh = created ? 1 : 0;
    return {};
  });
  return opened;
}

std::int32_t corvalune_search_sync_session(corvalune_search_index* index, const char* key,
                                           std::uint64_t key_length, const corvalune_search_chunk* chunks,
                                           std::uint64_t chunk_count) {
  return guarded([&] { return sync(index, key, key_length, chunks, chunk_count, nullptr, 0, true); });
}

std::int32_t corvalune_search_sync_session_with_embeddings(corvalune_search_index* index, const char* key,
                                                           std::uint64_t key_length,
                                                           const corvalune_search_chunk* chunks,
                                                           std::uint64_t chunk_count, const float* vectors,
                                                           std::uint64_t float_count) {
  return guarded(
      [&] { return sync(index, key, key_length, chunks, chunk_count, vectors, float_count, false); });
}

std::int32_t corvalune_search_query(corvalune_search_index* index, const char* query,
                                    std::uint64_t query_length, corvalune_search_hit* hits,
                                    std::uint64_t capacity, std::uint64_t* count) {
  return guarded([&]() -> Result<void> {
    Index* open = STANDIN_TRY(index_of(index));
    STANDIN_TRY(hit_buffer(hits, capacity, count));
    const auto terms = STANDIN_TRY(terms_in(query, query_length, "the query"));
    // Punctuation alone, such as "?!", analyses to no terms. Without this return the framing ids
    // would still be embedded and could bring semantic hits that have nothing to do with the
    // query.
    if (terms.empty()) return hits_out({}, hits, count);
    const auto vector = own_embedding(terms, true);
    return hits_out(STANDIN_TRY(tiered(*open, terms, vector, capacity)), hits, count);
  });
}

std::int32_t corvalune_search_query_with_vector(corvalune_search_index* index, const char* query,
                                                std::uint64_t query_length, const float* vector,
                                                std::uint64_t float_count, corvalune_search_hit* hits,
                                                std::uint64_t capacity, std::uint64_t* count) {
  return guarded([&]() -> Result<void> {
    Index* open = STANDIN_TRY(index_of(index));
    STANDIN_TRY(hit_buffer(hits, capacity, count));
    // Empty terms do not end the query here, since the vector comes from the caller and does not
    // depend on them.
    const auto terms = STANDIN_TRY(terms_in(query, query_length, "the query"));
    const auto given = STANDIN_TRY(vector_in(vector, float_count));
    if (!given.empty()) STANDIN_TRY(check_dimension(given));
    return hits_out(STANDIN_TRY(tiered(*open, terms, given, capacity)), hits, count);
  });
}

std::int32_t corvalune_search_lexical_scoped(corvalune_search_index* index, const char* query,
                                             std::uint64_t query_length, const corvalune_search_string* scope,
                                             std::uint64_t scope_count, corvalune_search_hit* hits,
                                             std::uint64_t capacity, std::uint64_t* count) {
  return guarded([&]() -> Result<void> {
    Index* open = STANDIN_TRY(index_of(index));
    STANDIN_TRY(hit_buffer(hits, capacity, count));
    const auto terms = STANDIN_TRY(terms_in(query, query_length, "the query"));
    if (scope_count != 0 && scope == nullptr) return failure("the scope is a null pointer");
    // A set, so a recording key named twice counts once.
    std::set<std::string, std::less<>> recordings;
    for (std::uint64_t i = 0; i < scope_count; ++i) {
      recordings.emplace(STANDIN_TRY(text_in(scope[i].data, scope[i].length, "a scope recording key")));
    }
    return hits_out(STANDIN_TRY(open->lexical(terms, capacity, recordings)), hits, count);
  });
}

std::int32_t corvalune_search_semantic(corvalune_search_index* index, const char* query,
                                       std::uint64_t query_length, corvalune_search_hit* hits,
                                       std::uint64_t capacity, std::uint64_t* count) {
  return guarded([&]() -> Result<void> {
    Index* open = STANDIN_TRY(index_of(index));
    STANDIN_TRY(hit_buffer(hits, capacity, count));
    const auto terms = STANDIN_TRY(terms_in(query, query_length, "the query"));
    if (terms.empty()) return hits_out({}, hits, count);
    // The threshold of five and the cap of ten belong to tiered; here the capacity alone limits
    // the hits asked for.
    return hits_out(STANDIN_TRY(open->semantic(own_embedding(terms, true), capacity)), hits, count);
  });
}

std::int32_t corvalune_search_semantic_with_vector(corvalune_search_index* index, const float* vector,
                                                   std::uint64_t float_count, corvalune_search_hit* hits,
                                                   std::uint64_t capacity, std::uint64_t* count) {
  return guarded([&]() -> Result<void> {
    Index* open = STANDIN_TRY(index_of(index));
    STANDIN_TRY(hit_buffer(hits, capacity, count));
    const auto given = STANDIN_TRY(vector_in(vector, float_count));
    STANDIN_TRY(check_dimension(given));
    return hits_out(STANDIN_TRY(open->semantic(given, capacity)), hits, count);
  });
}

std::int32_t corvalune_search_analyze(const char* text, std::uint64_t text_length, std::uint8_t* buffer,
                                      std::uint64_t capacity, std::uint64_t* count) {
  return guarded([&]() -> Result<void> {
    STANDIN_TRY(count_out(count));
    // UTF-8 is checked later, inside the computation: a key match already proves the text valid,
    // since a slot is filled only after a successful analysis.
    const auto input = STANDIN_TRY(bytes_in(text, text_length, "the text"));
    const auto* bytes =
        STANDIN_TRY(remembered(t_last_analysis, std::string(input), [&]() -> Result<std::vector<std::uint8_t>> {
          std::vector<std::uint8_t> out;
          // "Hello, World" gives "hello" and "world", each followed by the separator: 12 bytes, so
          // the count is of bytes and not of terms.
          for (const auto& term : STANDIN_TRY(terms_in(text, text_length, "the text"))) {
            out.insert(out.end(), term.begin(), term.end());
            out.push_back(0x1F);  // the unit separator ends every term
          }
          return out;
        }));
    return fill(*bytes, buffer, capacity, count);
  });
}

std::int32_t corvalune_search_highlight(const char* text, std::uint64_t text_length, const char* query,
                                        std::uint64_t query_length, corvalune_search_span* spans,
                                        std::uint64_t capacity, std::uint64_t* count) {
  return guarded([&]() -> Result<void> {
    STANDIN_TRY(count_out(count));
    const auto input = STANDIN_TRY(text_in(text, text_length, "the text"));
    const auto asked = STANDIN_TRY(bytes_in(query, query_length, "the query"));
    // The query's length first, so no other query and text give the same key.
    std::string key = std::to_string(asked.size());
    // Query "ab" with text "c" gives "2:abc", while query "a" with text "bc" gives "1:abc".
    key.append(":").append(asked).append(input);
    const auto* found = STANDIN_TRY(remembered(
        t_last_highlight, std::move(key), [&]() -> Result<std::vector<corvalune_search_span>> {
          const auto tokens = STANDIN_TRY(analyze(input));
          const auto wanted_terms = STANDIN_TRY(terms_in(query, query_length, "the query"));
          const std::set<std::string, std::less<>> wanted(wanted_terms.begin(), wanted_terms.end());
          // Byte ranges of the matching words in text order; overlapping ranges (neighbouring CJK bigrams)
          // merge.
          std::vector<corvalune_search_span> out;
          for (const auto& token : tokens) {
            if (!wanted.contains(token.term)) continue;
            // Text "会议室" with the same query gives tokens at bytes 0 to 6 and 3 to 9; 3 < 6, so
            // they become one span 0 to 9. Ranges that merely touch, with start equal to the
            // previous end, stay separate.
            if (!out.empty() && token.start < out.back().end) {
              out.back().end = std::max(out.back().end, token.end);
            } else {
              out.push_back({token.start, token.end});
            }
          }
          return out;
        }));
    return fill(*found, spans, capacity, count);
  });
}

std::int32_t corvalune_search_token_ids(corvalune_search_index* index, const char* text,
                                        std::uint64_t text_length, bool is_query, std::uint32_t* ids,
                                        std::uint64_t capacity, std::uint64_t* count) {
  return guarded([&]() -> Result<void> {
    // The handle is checked but not otherwise used: the ids depend on the text and is_query alone.
    // As this comes before count_out, a null handle leaves the count as it was, which also holds
    // for the query entries.
    STANDIN_TRY(index_of(index));
    STANDIN_TRY(count_out(count));
    const auto input = STANDIN_TRY(bytes_in(text, text_length, "the text"));
    // The prefix separates the two framings of one text, which differ in their second id (3 for a
    // query, 4 for a document).
    std::string key(is_query ? "q:" : "d:");
    key.append(input);
    const auto* framed =
        STANDIN_TRY(remembered(t_last_token_ids, std::move(key), [&]() -> Result<std::vector<std::uint32_t>> {
          return frame_token_ids(STANDIN_TRY(terms_in(text, text_length, "the text")), is_query);
        }));
    return fill(*framed, ids, capacity, count);
  });
}

std::uint64_t corvalune_search_embedding_dimension() {
  return kEmbeddingDimension;
}

// Embedding happens in the capture service; this entry exists for the binding and does nothing.
void corvalune_search_embed_texts() {}

// 0 means an empty index or a failure; the error text does not settle which, because it may stem
// from an earlier call.
std::uint64_t corvalune_search_document_count(corvalune_search_index* index) {
  std::uint64_t documents = 0;
  guarded([&]() -> Result<void> {
    documents = STANDIN_TRY(STANDIN_TRY(index_of(index))->document_count());
    return {};
  });
  return documents;
}

std::uint64_t corvalune_search_term_count(corvalune_search_index* index, const char* term,
                                          std::uint64_t term_length) {
  return count_term(index, term, term_length, false);
}

std::uint64_t corvalune_search_term_count_spoken(corvalune_search_index* index, const char* term,
                                                 std::uint64_t term_length) {
  return count_term(index, term, term_length, true);
}

std::int32_t corvalune_search_mark_ready(corvalune_search_index* index) {
  return guarded([&]() -> Result<void> { return STANDIN_TRY(index_of(index))->mark_ready(); });
}

// Frees the handle and the Index in it; null is allowed, as delete ignores it. No other entry may
// use the handle afterwards or still be running with it.
void corvalune_search_close(corvalune_search_index* index) {
  delete index;
}

// Points into the thread's own text without a copy, so it must be read on the thread where the
// call failed and before the next failure there. A successful call does not clear it, so it says
// nothing about whether the last call failed.
corvalune_search_string corvalune_search_last_error() {
  return {t_error.data(), t_error.size()};
}

}  // extern "C"
