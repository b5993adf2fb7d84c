/*
 * Turns a transcript query into a small set of search words and works out, from document counts
 * the worker reports, how to retry, narrow or widen the search. The chosen words and the ranked
 * candidates travel in one SearchTerms: its text feeds the retrying search, its candidates feed
 * the narrowing to a few recordings. Word forms and bridge words open two further ways in, one
 * through the full-text vocabulary in the store, the other through the rows of a chunk already
 * found. Counts and hits come from the worker by message, rows from the store by SQL. Search and
 * database failures go back to the caller as errors, whereas missing counts merely make a step do
 * less.
 */
#include "search/index/search_query.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_set>
#include <utility>

#include <sqlite3.h>

#include "base/text.h"
#include "store/search_words.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::search::index {
namespace {

using store::is_stop_word;
using store::join_words;
using base::lower_case;
using store::lower_case_word_runs;
using store::split_white_space;
using store::Statement;

using search::index::SearchHit;
using search::index::WordCounts;

constexpr std::size_t kMaxSearchWords = 4;
// Narrowing is given up at the fourth matching recording, so a result holds at most three.
constexpr std::size_t kMaxNarrowedRecordings = 3;
constexpr std::size_t kMinFormCharacters = 5;
// Applies in both directions: a form of a nine-character word may have five to thirteen
// characters.
constexpr std::size_t kMaxFormLengthDifference = 4;
constexpr std::size_t kMaxWordForms = 3;
constexpr std::size_t kMinBridgeCharacters = 3;
// Bounds the size of the count request. Words are taken in text order, so a distinct word after
// the fortieth is not considered however rare it is.
constexpr std::size_t kMaxBridgeCandidates = 40;
constexpr std::size_t kMaxBridgeWords = 3;

// A usable reply has documents and exactly one count per word asked.
bool usable(const Result<WordCounts>& reply, std::size_t words) {
  // The size check is what lets callers index the counts by word position. An empty word list is
  // answered with a document count of 0 and so is not usable either.
  return reply && reply->document_count != 0 && reply->counts.size() == words;
}

// A word is rare when it occurs at all and in at most 5% of the documents, or in at most `floor`
// documents in a small index. Integer arithmetic: count <= 0.05 * documents exactly when
// count <= documents / 20 (rounded down), so no rounding of 0.05 can move the boundary.
bool is_rare(std::uint64_t count, std::uint64_t documents, std::uint64_t floor) {
  // With 1000 documents the limit is 50. With 30 documents 30 / 20 gives 1, so a floor of 2
  // decides and a word in two documents is still rare. A count of 0 is not rare but unknown.
  return count > 0 && count <= std::max(documents / 20, floor);
}

// Calls `read` for each row of a prepared statement until it answers false or the rows end. A failed
// first step (the statement starting) is named with `start_text`, a failed later one with `read_text`.
template <class F>
Result<void> for_each_row(Statement& statement, std::string_view start_text, std::string_view read_text,
                          F&& read) {
  // A callback that answers false ends the loop with success, so stopping early cannot be mistaken
  // for a failed read.
  for (bool first = true;; first = false) {
    auto row = statement.step();
    if (!row) return fail(std::string(first ? start_text : read_text) + row.error().text());
    if (!*row || !read()) return ok();
  }
}

// Copies the words, so the result does not depend on the text the views point into.
std::vector<std::string> to_strings(const std::vector<std::string_view>& words) {
  return {words.begin(), words.end()};
}

// The transcript index's own analysis of text (the tokenizer of utterances_fts, with the settings the
// table is declared with), so a word is looked up among the index's terms exactly as a row's text was
// entered there.
class TranscriptAnalyser {
 public:
  static Result<TranscriptAnalyser> open(store::Connection& db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* raw = nullptr;
    // SQLite hands out its FTS5 interface through this query: the function writes the pointer into
    // the variable bound as a pointer argument. The type name in the bind must be exactly the one
    // FTS5 expects, or nothing is written.
    if (sqlite3_prepare_v2(db.raw(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK)
      return fail("open the transcript index's analysis: " + db.last_error());
    sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    // The step's result is not looked at, because the pointer staying null covers failure of the
    // step as well as of the bind.
    sqlite3_step(raw);
    sqlite3_finalize(raw);
    if (api == nullptr) return fail("open the transcript index's analysis: full-text search is missing");
    TranscriptAnalyser analyser;
    void* context = nullptr;
    // Fills in the tokenizer's function table and the context that its create call needs.
    if (api->xFindTokenizer(api, "unicode61", &context, &analyser.module_) != SQLITE_OK)
      return fail("open the transcript index's analysis: no unicode61 tokenizer");
    // Settings are name and value strings in turn, and the count passed below is the number of
    // strings, not of pairs. They have to agree with the table's declaration, or terms computed
    // here would miss those stored in the index.
    const char* settings[] = {"remove_diacritics", "2"};
    if (analyser.module_.xCreate(context, settings, 2, &analyser.tokenizer_) != SQLITE_OK)
      return fail("open the transcript index's analysis: the tokenizer did not start");
    // Moves into the result, which leaves the local object without a tokenizer, so its destructor
    // does not delete the one just handed over.
    return analyser;
  }

  // The object owns its tokenizer, and taking the pointer out of the source keeps it from being
  // deleted twice. Declaring this constructor also rules out copies.
  TranscriptAnalyser(TranscriptAnalyser&& other) noexcept
      : module_(other.module_), tokenizer_(std::exchange(other.tokenizer_, nullptr)) {}
  TranscriptAnalyser& operator=(TranscriptAnalyser&&) = delete;
  ~TranscriptAnalyser() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
  }

  std::vector<std::string> terms(std::string_view text) const {
    std::vector<std::string> terms;
    // The callback is a plain C function pointer and cannot capture, so the output vector travels
    // through the context argument. Each term is copied by its length, since it is not promised to
    // end in a null byte or to outlive the callback.
    module_.xTokenize(tokenizer_, &terms, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                      [](void* out, int, const char* term, int size, int, int) {
                        static_cast<std::vector<std::string>*>(out)->emplace_back(term,
                                                                                  static_cast<std::size_t>(size));
                        return SQLITE_OK;
                      });
    return terms;
  }

  // The one term of `text`; none when it has none or several.
  std::optional<std::string> single_term(std::string_view text) const {
    // Text such as low-cost is split at the hyphen into two terms and therefore gives none.
    std::vector<std::string> found = terms(text);
    if (found.size() != 1) return std::nullopt;
    return std::move(found.front());
  }

 private:
  TranscriptAnalyser() = default;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

// The index's terms, one row each, readable by range.
constexpr std::string_view kIndexTermsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.transcript_index_terms "
    "USING fts5vocab(main, utterances_fts, row)";

// U+10FFFF: a prefix followed by it bounds, from above, the terms that begin with the prefix.
constexpr std::string_view kLastScalar = "\xF4\x8F\xBF\xBF";

// The index terms of the rows where a form of `word` may stand: terms that begin with the word's own
// term and are at most four characters longer (analysis never lengthens a word), and the terms of the
// word's own beginnings of form length. The word's own term is left out: a form that the index cannot
// tell from the word is the same word to transcript search, so searching it could find nothing new.
Result<std::vector<std::string>> form_index_terms(store::Connection& db, const TranscriptAnalyser& analyser,
                                                  std::string_view word) {
  // The table lives in the connection's temporary schema, so each connection needs its own. IF NOT
  // EXISTS makes repeated calls harmless.
  if (auto made = db.execute_batch(std::string(kIndexTermsTable)); !made)
    return fail("open the transcript index's words: " + made.error().text());
  const std::optional<std::string> own = analyser.single_term(word);
  const std::size_t word_length = base::scalar_count(word);
  std::vector<std::string> candidates;

  // A word that analysis splits or empties has no term to extend, so only its beginnings are tried
  // below.
  if (own) {
    // A range over the sorted terms reads just the neighbourhood of the word instead of the whole
    // vocabulary. For budget it runs from budget itself past budgets and budgeting.
    auto longer = db.cached(
        "SELECT term FROM temp.transcript_index_terms WHERE term >= ?1 AND term <= ?2");
    if (!longer) return fail("prepare a vocabulary lookup: " + longer.error().text());
    if (auto bound = (*longer)->bind_all(*own, *own + std::string(kLastScalar)); !bound)
      return fail("look up the vocabulary: " + bound.error().text());
    TRY(for_each_row(**longer, "look up the vocabulary: ", "read the vocabulary: ", [&] {
      std::string term = (*longer)->column_text(0);
      // For budget, six characters long, terms of up to ten characters pass: budgeting with nine
      // does, budgeteering with twelve does not.
      if (term != *own && term.starts_with(*own) &&
          base::scalar_count(term) <= word_length + kMaxFormLengthDifference)
        candidates.push_back(std::move(term));
      return true;
    }));
  }

  // The inner minimum keeps the unsigned subtraction from wrapping for words under four
  // characters. For forecasting, eleven characters, the shortest beginning is 7; for an
  // eight-character word 8 - 4 gives 4, and the minimum of 5 wins.
  const std::size_t shortest = std::max(kMinFormCharacters, word_length - std::min(word_length, kMaxFormLengthDifference));
  std::size_t characters = 0;
  // Advances by whole UTF-8 characters, skipping continuation bytes (10xxxxxx), so a beginning
  // never ends inside a character and lengths are counted in characters, not bytes.
  for (std::size_t at = 0; at < word.size();) {
    std::size_t next = at + 1;
    while (next < word.size() && (static_cast<unsigned char>(word[next]) & 0xC0) == 0x80) ++next;
    at = next;
    ++characters;
    // The upper bound leaves out the whole word: forecasting is tried at 7 to 10 characters, which
    // includes forecast.
    if (characters < shortest || characters >= word_length) continue;
    std::optional<std::string> term = analyser.single_term(word.substr(0, at));
    if (!term || term == own ||
        std::find(candidates.begin(), candidates.end(), *term) != candidates.end())
      continue;
    // Only beginnings the index really holds are kept. When none are and no longer term was found,
    // the list stays empty and the caller can skip the utterance scan.
    auto exact = db.cached("SELECT 1 FROM temp.transcript_index_terms WHERE term = ?1");
    if (!exact) return fail("prepare a vocabulary lookup: " + exact.error().text());
    if (auto bound = (*exact)->bind(1, *term); !bound)
      return fail("look up the vocabulary: " + bound.error().text());
    auto row = (*exact)->step();
    if (!row) return fail("look up the vocabulary: " + row.error().text());
    if (*row) candidates.push_back(std::move(*term));
  }
  return candidates;
}

// A full-text query for rows holding any of `terms`, each quoted as a string.
std::string any_of_terms(const std::vector<std::string>& terms) {
  // The terms budgets and budgeting become "budgets" OR "budgeting". Quoting keeps a term that
  // looks like an operator from being read as one, and a quote inside a term is doubled, as FTS5
  // strings require.
  std::string query;
  for (const std::string& term : terms) {
    if (!query.empty()) query += " OR ";
    query += '"';
    for (char c : term) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
  }
  return query;
}

}  // namespace

Result<WordCounts> term_document_counts(StoreHandle& store, const std::vector<std::string>& words) {
  if (words.empty()) return WordCounts{};
  return search::index::ask<search::index::WordCountsReply>(
      search::index::running_worker(store),
      [&](search::index::ReplySender<search::index::WordCountsReply> reply) {
        return search::index::SearchWorkerMessage(search::index::TermCounts{std::move(reply), words, false});
      });
}

Result<std::vector<SearchHit>> ask_search_worker(StoreHandle& store, std::string_view text,
                                                 std::size_t limit) {
  // The message gets its own copy of the text, so it does not refer to the caller's buffer.
  return search::index::ask<search::index::HitsReply>(
      search::index::running_worker(store), [&](search::index::ReplySender<search::index::HitsReply> reply) {
        return search::index::SearchWorkerMessage(
            search::index::SemanticEvidence{std::move(reply), std::string(text), limit});
      });
}

// Gives a sentence in every case and tests nothing itself, so it is of use only once search is
// known to have failed.
std::string native_search_ready(StoreHandle& store) {
  // A poisoned reason reads as search being unavailable, which it is.
  auto reason =
      store.search_status().reason.try_with_locked([](std::optional<std::string>& text) { return text; });
  // There are two layers here: whether the locked read took place, and whether a reason is stored.
  // If either is empty the general sentence is used.
  if (reason && *reason) return **reason;
  return std::string(kNativeSearchUnavailable);
}

std::optional<KnownWordCounts> known_word_counts(StoreHandle& store, std::span<const std::string> words) {
  // A briefing over many recordings asks for thousands of words, many of them repeats.
  std::vector<std::string> distinct;
  // The views point into the caller's strings, which stay put. Views into `distinct` could dangle
  // when that vector grows and moves its strings.
  std::unordered_set<std::string_view> seen;
  for (const std::string& word : words) {
    if (seen.insert(word).second) distinct.push_back(word);
  }
  if (distinct.empty()) return std::nullopt;
  const auto reply = term_document_counts(store, distinct);
  // A document count of 0 passes here. The query step applies the stricter check itself before it
  // uses these counts.
  if (!reply || reply->counts.size() != distinct.size()) return std::nullopt;
  KnownWordCounts known{reply->document_count, {}};
  for (std::size_t i = 0; i < distinct.size(); ++i) known.counts.emplace(distinct[i], reply->counts[i]);
  return known;
}

namespace {

// The counts of `words` from `known`, when it holds all of them.
std::optional<WordCounts> counts_from(const KnownWordCounts* known, const std::vector<std::string>& words) {
  // All or nothing: one missing word discards the rest, and the caller then asks for every word
  // together. Lookup is by exact bytes, so a word in another case counts as missing. Repeated
  // words get one count each, which keeps positions aligned with `words`.
  if (known == nullptr) return std::nullopt;
  WordCounts counts{known->document_count, {}};
  for (const std::string& word : words) {
    const auto found = known->counts.find(word);
    if (found == known->counts.end()) return std::nullopt;
    counts.counts.push_back(found->second);
  }
  return counts;
}

}  // namespace

// Take five meaningful words quarterly, budget, review, lisbon, team with counts 12, 40, 90, 3,
// 200. The candidates are lisbon, quarterly, budget, review, team; the four rarest are searched,
// put back in query order as "quarterly budget review lisbon".
SearchTerms search_query_terms(StoreHandle& store, std::string_view query, const KnownWordCounts* known) {
  const std::vector<std::string> words = to_strings(split_white_space(query));
  const SearchTerms unchanged{std::string(query), false, {}};
  // With a single word there is nothing to choose between, so no counts are asked for and the word
  // is searched even if it is a stop word or unknown.
  if (words.size() < 2) return unchanged;
  const std::optional<WordCounts> given = counts_from(known, words);
  const auto reply = given ? Result<WordCounts>(*given) : term_document_counts(store, words);
  if (!usable(reply, words.size())) return unchanged;

  SearchTerms terms;
  std::vector<std::size_t> candidates;  // positions in the query
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Comes before the zero check, so a stop word absent from the index does not mark the query as
    // having an unknown word.
    if (is_stop_word(words[i])) continue;
    if (reply->counts[i] == 0) {
      terms.unknown_word = true;
    } else {
      candidates.push_back(i);
    }
  }
  // Stability keeps words of equal count in query order, which settles which of them gets the last
  // search place.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return reply->counts[a] < reply->counts[b]; });
  for (std::size_t i : candidates) terms.candidates.push_back(words[i]);

  std::vector<std::size_t> chosen(
      candidates.begin(),
      candidates.begin() + static_cast<std::ptrdiff_t>(std::min(candidates.size(), kMaxSearchWords)));
  // Sorting the positions restores the order in which the user wrote the words.
  std::sort(chosen.begin(), chosen.end());
  std::vector<std::string> search_words;
  for (std::size_t i : chosen) search_words.push_back(words[i]);
  // Empty when every word is a stop word or unknown. The retrying search answers an empty text
  // with no hits.
  terms.search_text = join_words(search_words);
  return terms;
}

// With counts 12, 40 and 3 for quarterly, budget and lisbon, it searches all three, then
// "quarterly lisbon", then "lisbon". Each round removes one word, so there are at most as many
// searches as words.
Result<std::vector<SearchHit>> search_dropping_common_words(StoreHandle& store, std::string_view search_text,
                                                            const std::vector<std::string>& recording_ids,
                                                            std::size_t limit) {
  std::vector<std::string> words = to_strings(split_white_space(search_text));
  if (words.empty()) return std::vector<SearchHit>{};
  while (true) {
    auto hits = TRY(search::index::request(search::index::running_worker(store), join_words(words),
                                           recording_ids, limit));
    if (!hits.empty() || words.size() < 2) return hits;
    const auto reply = term_document_counts(store, words);
    // Without counts there is no basis for dropping a word, so the search ends with no hits rather
    // than an error. A failed search request, by contrast, is passed on.
    if (!reply || reply->counts.size() != words.size()) return std::vector<SearchHit>{};
    // The most common word; on equal counts the later one.
    std::size_t most_common = 0;
    // Using >= lets a later equal count win: 5, 9, 9 drops the third word.
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (reply->counts[i] >= reply->counts[most_common]) most_common = i;
    }
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(most_common));
  }
}

Result<std::vector<std::int64_t>> cooccurring_recordings(StoreHandle& store, const SearchTerms& terms) {
  // The candidates are empty when the query was left unchanged for want of counts, and its own
  // words are then tried. If both are empty, the counts are not usable and nothing is narrowed.
  const std::vector<std::string> words =
      !terms.candidates.empty() ? terms.candidates : to_strings(split_white_space(terms.search_text));
  const auto reply = term_document_counts(store, words);
  if (!usable(reply, words.size())) return std::vector<std::int64_t>{};
  std::vector<std::string> rare;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_rare(reply->counts[i], reply->document_count, 2)) rare.push_back(words[i]);
  }
  // One rare word cannot meet another, so it gives no ground for narrowing.
  if (rare.size() < 2) return std::vector<std::int64_t>{};

  // The ids are copied out and the connection is released before the first worker request below.
  const std::vector<std::int64_t> recordings = TRY(indexed_recording_ids(store));
  std::vector<std::int64_t> matched;
  for (std::int64_t recording : recordings) {
    bool every_word_found = true;
    // Candidates arrive rarest first, so the word most likely to be missing is asked first and a
    // recording without it costs one request.
    for (const std::string& word : rare) {
      // A limit of 1 is enough, as only presence matters. The cost can reach one request per
      // recording and rare word.
      auto hits = TRY(
          search::index::request(search::index::running_worker(store), word, {std::to_string(recording)}, 1));
      if (hits.empty()) {
        every_word_found = false;
        break;
      }
    }
    if (!every_word_found) continue;
    matched.push_back(recording);
    // A fourth match means the words meet too widely to narrow anything.
    if (matched.size() > kMaxNarrowedRecordings) return std::vector<std::int64_t>{};
  }
  return matched;
}

Result<std::vector<std::int64_t>> indexed_recording_ids(StoreHandle& store) {
  auto db = TRY(store.reader());
  // DISTINCT is needed because a recording has a row for each row of its chunks.
  auto statement = db->prepare("SELECT DISTINCT session_id FROM index_chunk_rows ORDER BY session_id");
  if (!statement) return fail("prepare indexed recordings: " + statement.error().text());
  std::vector<std::int64_t> ids;
  TRY(for_each_row(*statement, "read indexed recordings: ", "collect indexed recordings: ", [&] {
    ids.push_back(statement->column_int64(0));
    return true;
  }));
  return ids;
}

// Works in two stages: the index vocabulary picks the rows worth reading, then the words of their
// text are compared with the given word. The result holds words as the text has them, lower-cased,
// not index terms. The word must already be lower-cased, since the comparisons are by bytes.
Result<std::vector<std::string>> word_forms(StoreHandle& store, std::string_view word) {
  const std::size_t word_length = base::scalar_count(word);
  auto db = TRY(store.connection());
  const TranscriptAnalyser analyser = TRY(TranscriptAnalyser::open(*db));
  const std::vector<std::string> candidates = TRY(form_index_terms(*db, analyser, word));
  // Returning here also avoids running a MATCH with an empty query.
  if (candidates.empty()) return std::vector<std::string>{};

  const std::optional<std::string> own = analyser.single_term(word);
  auto statement = db->prepare(
      "SELECT u.text FROM utterances_fts f JOIN utterances u ON u.id = f.rowid "
      "WHERE utterances_fts MATCH ?1 ORDER BY f.rowid");
  if (!statement) return fail("prepare a vocabulary scan: " + statement.error().text());
  if (auto bound = statement->bind(1, any_of_terms(candidates)); !bound)
    return fail("scan the vocabulary: " + bound.error().text());
  std::vector<std::string> forms;
  TRY(for_each_row(*statement, "scan the vocabulary: ", "read an utterance: ", [&] {
    for (std::string& run : lower_case_word_runs(statement->column_text(0))) {
      if (run == word) continue;
      const std::size_t length = base::scalar_count(run);
      if (length < kMinFormCharacters) continue;
      // Subtracts the smaller from the larger, as the lengths are unsigned.
      const std::size_t difference = length > word_length ? length - word_length : word_length - length;
      if (difference > kMaxFormLengthDifference) continue;
      // One word must begin with the other: budgets and budge pass for budget, while planned fails
      // for planning although they share a stem.
      if (!run.starts_with(word) && !word.starts_with(run)) continue;
      if (std::find(forms.begin(), forms.end(), run) != forms.end()) continue;
      if (own && analyser.single_term(run) == own) continue;
      forms.push_back(std::move(run));
      // Ends the scan at the third form, so the forms kept are the first ones met in row order,
      // not the most frequent.
      if (forms.size() == kMaxWordForms) return false;
    }
    return true;
  }));
  return forms;
}

Result<std::optional<ChunkText>> bridge_chunk(StoreHandle& store, std::string_view chunk_id) {
  auto db = TRY(store.reader());
  // Text is joined by recording and stable id together, and row_position restores the order of the
  // rows within the chunk. A row without a matching utterance drops out of the join.
  auto statement = db->prepare(
      "SELECT r.session_id, u.text FROM index_chunk_rows r "
      "JOIN utterances u ON u.session_id = r.session_id AND u.stable_id = r.stable_id "
      "WHERE r.chunk_id = ?1 ORDER BY r.row_position");
  if (!statement) return fail("prepare bridge chunk lookup: " + statement.error().text());
  if (auto bound = statement->bind(1, chunk_id); !bound)
    return fail("read bridge chunk: " + bound.error().text());
  std::optional<std::int64_t> recording;
  std::vector<std::string> texts;
  TRY(for_each_row(*statement, "collect bridge chunk: ", "collect bridge chunk: ", [&] {
    if (!recording) recording = statement->column_int64(0);
    texts.push_back(statement->column_text(1));
    return true;
  }));
  // No joined row is an ordinary empty answer, distinct from a database error.
  if (!recording) return std::optional<ChunkText>{};
  return std::optional<ChunkText>(ChunkText{*recording, join_words(texts)});
}

std::vector<std::string> bridge_words(StoreHandle& store, std::string_view chunk_text,
                                      std::string_view search_text) {
  std::unordered_set<std::string> query_words;
  // Lower-cased to match the runs below, which are lower-cased too.
  for (std::string_view word : split_white_space(search_text)) query_words.insert(lower_case(word));

  std::vector<std::string> kept;
  for (std::string& run : lower_case_word_runs(chunk_text)) {
    // Filtering before the count request keeps short words, query words and stop words from using
    // up the forty places.
    if (base::scalar_count(run) < kMinBridgeCharacters || query_words.contains(run) || is_stop_word(run))
      continue;
    if (std::find(kept.begin(), kept.end(), run) != kept.end()) continue;
    kept.push_back(std::move(run));
    if (kept.size() == kMaxBridgeCandidates) break;
  }
  if (kept.empty()) return {};
  const auto reply = term_document_counts(store, kept);
  // Bridge words are an extra, so missing counts give an empty list instead of an error.
  if (!usable(reply, kept.size())) return {};

  std::vector<std::size_t> rare;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The floor of 1 is stricter than in the narrowing step: among 10 documents only a word found
    // in a single one is rare, among 100 a word in up to 5.
    if (is_rare(reply->counts[i], reply->document_count, 1)) rare.push_back(i);
  }
  // Words in `kept` are distinct, so the tie on bytes gives a complete order and the same counts
  // always yield the same words.
  std::sort(rare.begin(), rare.end(), [&](std::size_t a, std::size_t b) {
    if (reply->counts[a] != reply->counts[b]) return reply->counts[a] < reply->counts[b];
    return kept[a] < kept[b];  // bytes
  });
  std::vector<std::string> words;
  for (std::size_t i = 0; i < rare.size() && words.size() < kMaxBridgeWords; ++i)
    words.push_back(kept[rare[i]]);
  return words;
}

namespace {

// The recording named in a chunk id of the form "v1:<recording>:<ordinal>:<digest>".
std::optional<std::int64_t> recording_in_chunk_id(std::string_view chunk_id) {
  constexpr std::string_view kPrefix = "v1:";
  if (!chunk_id.starts_with(kPrefix)) return std::nullopt;
  chunk_id.remove_prefix(kPrefix.size());
  const std::size_t end = chunk_id.find(':');
  // At most 18 digits are accepted. The largest such number, 999999999999999999, fits in a signed
  // 64-bit integer, so the sum below cannot overflow.
  if (end == 0 || end == std::string_view::npos || end > 18) return std::nullopt;
  std::int64_t recording = 0;
  // For v1:42:7:ab this reads 4, then 4 * 10 + 2 = 42. Signs and spaces are rejected, and what
  // follows the second colon is not examined.
  for (char c : chunk_id.substr(0, end)) {
    if (c < '0' || c > '9') return std::nullopt;
    recording = recording * 10 + (c - '0');
  }
  return recording;
}

}  // namespace

// Tries the chunk map first and the id second, then looks for the recording itself. A chunk id
// v1:42:7:ab without mapped rows gives true only if no session 42 exists.
Result<bool> chunk_of_deleted_recording(store::Connection& db, std::string_view chunk_id) {
  std::optional<std::int64_t> recording;
  {
    auto mapped = TRY(db.prepare("SELECT session_id FROM index_chunk_rows WHERE chunk_id = ?1 LIMIT 1"));
    TRY(mapped.bind(1, chunk_id));
    if (TRY(mapped.step())) recording = mapped.column_int64(0);
  }
  if (!recording) recording = recording_in_chunk_id(chunk_id);
  // With no recording to look for, deletion cannot be shown, so the answer is false.
  if (!recording) return false;
  auto exists = TRY(db.prepare("SELECT 1 FROM sessions WHERE id = ?1"));
  TRY(exists.bind(1, *recording));
  // A row means the recording is still there, hence the negation.
  return !TRY(exists.step());
}

Result<std::set<std::int64_t>> hit_recordings(StoreHandle& store, const std::vector<std::string>& chunk_ids) {
  std::set<std::int64_t> recordings;
  // Answers without opening a reader when there is nothing to look up.
  if (chunk_ids.empty()) return recordings;
  auto db = TRY(store.reader());
  auto statement = db->prepare("SELECT session_id FROM index_chunk_rows WHERE chunk_id = ?1 LIMIT 1");
  if (!statement) return fail("prepare candidate recording lookup: " + statement.error().text());
  for (const std::string& chunk_id : chunk_ids) {
    // One statement serves all ids, and SQLite refuses a new binding on a statement that has been
    // stepped and not reset. On the first pass the reset changes nothing.
    statement->reset();
    if (auto bound = statement->bind(1, chunk_id); !bound)
      return fail("read candidate recording: " + bound.error().text());
    auto row = statement->step();
    if (!row) return fail("read candidate recording: " + row.error().text());
    // The set merges chunks of the same recording and keeps the ids in ascending order.
    if (*row) recordings.insert(statement->column_int64(0));
  }
  return recordings;
}

}  // namespace corvalune::search::index
