#pragma once
// FTS5's own bm25() with every document's length held in memory, for the bare query the search bench
// measures beside the application's search. The built-in function reads the length of each matching row
// from the table's docsize table, a B-tree lookup per match: for a word most documents hold, those
// lookups were more than half of the query's time. This one reads nothing but the full-text index for a
// match (the instances of the query's phrases in the row) and the lengths from memory; the document count
// of each phrase is read once per query, as bm25() reads it.
//
// The score is computed exactly as bm25() computes it (k1 = 1.2, b = 0.75, the same IDF floor, the same
// order of operations, weights by column as its arguments), so the two give the same scores to the bit.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/bench_support.h"

namespace corvalune::bench {

class CachedBm25 {
 public:
  // Registers the auxiliary function `name` with the FTS5 of `db`. The object outlives every query of the
  // connection that calls it. A failure ends the run.
  CachedBm25(sqlite3* db, const char* name) {
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &read, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(read, 1, static_cast<void*>(&api_), "fts5_api_ptr", nullptr);
      sqlite3_step(read);
    }
    sqlite3_finalize(read);
    if (api_ == nullptr) stop_run("bench setup failed: no FTS5 on the bare query's connection");
    if (api_->xCreateFunction(api_, name, this, &CachedBm25::score, nullptr) != SQLITE_OK)
      stop_run(fmt::format("bench setup failed: {} not registered: {}", name, sqlite3_errmsg(db)));
  }
  CachedBm25(const CachedBm25&) = delete;
  CachedBm25& operator=(const CachedBm25&) = delete;

  // Counts the length of every document once, from its text: `select` answers each row id with the text
  // written into the table, whose tokenizer is "ascii tokenchars '_'". FTS5 counts every token of a
  // document in its length, and so does this.
  void learn_lengths(sqlite3* db, const std::string& select) {
    fts5_tokenizer module{};
    Fts5Tokenizer* tokenizer = nullptr;
    void* tokenizer_context = nullptr;
    const char* settings[] = {"tokenchars", "_"};
    if (api_->xFindTokenizer(api_, "ascii", &tokenizer_context, &module) != SQLITE_OK ||
        module.xCreate(tokenizer_context, settings, 2, &tokenizer) != SQLITE_OK)
      stop_run("bench setup failed: no ascii tokenizer");
    sqlite3_stmt* rows = nullptr;
    int code = sqlite3_prepare_v2(db, select.c_str(), -1, &rows, nullptr);
    while (code == SQLITE_OK && (code = sqlite3_step(rows)) == SQLITE_ROW) {
      const sqlite3_int64 rowid = sqlite3_column_int64(rows, 0);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
      std::uint32_t tokens = 0;
      code =
          module.xTokenize(tokenizer, &tokens, FTS5_TOKENIZE_DOCUMENT, text ? text : "",
                           sqlite3_column_bytes(rows, 1), [](void* counted, int, const char*, int, int, int) {
                             ++*static_cast<std::uint32_t*>(counted);
                             return SQLITE_OK;
                           });
      if (code == SQLITE_OK && rowid < 0) code = SQLITE_RANGE;
      if (code != SQLITE_OK) break;
      const auto at = static_cast<std::size_t>(rowid);
      if (at >= lengths_.size()) lengths_.resize(at + 1, kUnknown);
      lengths_[at] = tokens;
      ++documents_;
    }
    sqlite3_finalize(rows);
    module.xDelete(tokenizer);
    if (code != SQLITE_DONE)
      stop_run(fmt::format("bench setup failed: the documents' lengths not counted: {}", sqlite3_errmsg(db)));
  }

  std::size_t documents() const { return documents_; }
  std::size_t bytes() const { return lengths_.capacity() * sizeof(std::uint32_t); }

 private:
  static constexpr std::uint32_t kUnknown = UINT32_MAX;

  // What a query's rows share, worked out at its first row as bm25() does: each phrase's IDF and the
  // average length.
  struct QueryFigures {
    std::vector<double> idf;
    std::vector<double> frequency;  // per phrase, of the current row
    double average_length = 0;
  };

  static int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
    ++*static_cast<sqlite3_int64*>(rows);
    return SQLITE_OK;
  }
  static void free_figures(void* figures) { delete static_cast<QueryFigures*>(figures); }

  static QueryFigures* figures_of(const Fts5ExtensionApi* api, Fts5Context* fts, int& code) {
    if (auto* held = static_cast<QueryFigures*>(api->xGetAuxdata(fts, 0))) return held;
    auto figures = std::make_unique<QueryFigures>();
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    code = api->xRowCount(fts, &rows);
    if (code == SQLITE_OK) code = api->xColumnTotalSize(fts, -1, &tokens);
    if (code != SQLITE_OK) return nullptr;
    figures->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
    const int phrases = api->xPhraseCount(fts);
    for (int i = 0; i < phrases; ++i) {
      sqlite3_int64 hits = 0;
      code = api->xQueryPhrase(fts, i, &hits, count_row);
      if (code != SQLITE_OK) return nullptr;
      // Never negative: a phrase in more than half the documents still counts a little.
      double idf = std::log((0.5 + static_cast<double>(rows) - static_cast<double>(hits)) /
                            (0.5 + static_cast<double>(hits)));
      if (idf <= 0.0) idf = 1e-6;
      figures->idf.push_back(idf);
    }
    figures->frequency.assign(figures->idf.size(), 0.0);
    QueryFigures* kept = figures.get();
    code = api->xSetAuxdata(fts, figures.release(), free_figures);  // frees them itself on failure
    return code == SQLITE_OK ? kept : nullptr;
  }

  // The phrases' frequencies are read from the row's instances (xInst), as bm25() reads them: walking
  // each phrase's positions (xPhraseFirst) instead measured slower on the bench's documents.
  static void score(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int value_count,
                    sqlite3_value** values) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const auto& self = *static_cast<const CachedBm25*>(api->xUserData(fts));
    int code = SQLITE_OK;
    QueryFigures* figures = figures_of(api, fts, code);
    if (figures == nullptr) return sqlite3_result_error_code(context, code);
    std::fill(figures->frequency.begin(), figures->frequency.end(), 0.0);
    int instances = 0;
    code = api->xInstCount(fts, &instances);
    for (int i = 0; code == SQLITE_OK && i < instances; ++i) {
      int phrase = 0;
      int column = 0;
      int offset = 0;
      code = api->xInst(fts, i, &phrase, &column, &offset);
      if (code == SQLITE_OK)
        figures->frequency[static_cast<std::size_t>(phrase)] +=
            value_count > column ? sqlite3_value_double(values[column]) : 1.0;
    }
    if (code != SQLITE_OK) return sqlite3_result_error_code(context, code);
    const sqlite3_int64 rowid = api->xRowid(fts);
    const std::uint32_t length = rowid >= 0 && static_cast<std::uint64_t>(rowid) < self.lengths_.size()
                                     ? self.lengths_[static_cast<std::size_t>(rowid)]
                                     : kUnknown;
    if (length == kUnknown)
      return sqlite3_result_error(context, "cached_bm25: a document of unknown length", -1);
    const auto size = static_cast<double>(length);
    double score = 0.0;
    for (std::size_t i = 0; i < figures->idf.size(); ++i) {
      const double frequency = figures->frequency[i];
      score += figures->idf[i] *
               ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * size / figures->average_length)));
    }
    sqlite3_result_double(context, -1.0 * score);
  }

  fts5_api* api_ = nullptr;
  std::vector<std::uint32_t> lengths_;  // by row id; kUnknown where no document was counted
  std::size_t documents_ = 0;
};

}  // namespace corvalune::bench
