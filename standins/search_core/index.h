#pragma once
// The stand-in's index: one SQLite file in the index folder. Chunks are ranked lexically with SQLite FTS5's
// BM25 over the analyzed terms of four weighted fields (computed as FTS5's own bm25() does, with each
// chunk's length kept in memory), and densely by cosine similarity over the vector stored with each chunk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "analyzer.h"

namespace corvalune::search_standin {

class Statement;
class Housekeeper;

// One chunk as the index stores it: the fields already analyzed into terms.
struct IndexedChunk {
  std::string chunk_id;
  std::vector<std::string> text;
  std::vector<std::string> speakers;
  std::vector<std::string> title;
  std::vector<std::string> participants;
  std::vector<float> vector;  // kEmbeddingDimension floats
};

struct Hit {
  std::string chunk_id;
  float score = 0;
  std::int32_t kind = 0;  // 0 lexical, 1 semantic
};

class Index {
 public:
  // Opens (creating when missing) the index in `folder`. An index whose identity file does not hold
  // "ready", a line feed and `descriptor` is emptied first, and `fresh` reports that.
  static Result<std::unique_ptr<Index>> open(const std::filesystem::path& folder, std::string descriptor,
                                             bool& fresh);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Writes the identity file (atomically): the index is complete for this descriptor.
  Result<void> mark_ready();
  // Replaces everything held for the recording with these chunks, in one transaction. A chunk id held by
  // another recording moves to this one. With no chunks the recording is removed, and its words are
  // erased from the index's files soon after (off this call, before the index closes).
  Result<void> sync(std::string_view recording, const std::vector<IndexedChunk>& chunks);

  Result<std::uint64_t> document_count();
  // Chunks holding every one of the terms, in any field or in the spoken text only.
  Result<std::uint64_t> term_count(const std::vector<std::string>& terms, bool spoken_only);

  // BM25 with every term required, best first, at most `limit`; `scope` (when not empty) keeps only those
  // recordings.
  Result<std::vector<Hit>> lexical(const std::vector<std::string>& terms, std::size_t limit,
                                   const std::set<std::string, std::less<>>& scope = {});
  // Cosine similarity to `vector`, best first, at most `limit`, leaving out `exclude` and chunks that share
  // nothing with the vector (similarity 0 or below).
  Result<std::vector<Hit>> semantic(std::span<const float> vector, std::size_t limit,
                                    const std::vector<Hit>& exclude = {});

 private:
  Index(std::filesystem::path folder, std::string descriptor, sqlite3* db);
  static Result<sqlite3*> connect(const std::filesystem::path& file);
  // The statement of `sql` (one of the index's own constants), prepared on first use and kept: a query
  // would otherwise compile its full-text statements again every time it is asked.
  Result<Statement> statement(const char* sql);
  // Has the words of removed recordings erased from the index's files (see index.cpp).
  void erase_removed_words();
  // Installs the ranking functions of the full-text queries on the connection.
  Result<void> install_ranking();
  // The length in terms of the chunk stored at `rowid`, all fields together, as FTS5 counts it; 0 when not
  // known (rows written by an earlier run).
  std::uint32_t known_length(std::int64_t rowid) const;
  void remember_length(std::int64_t rowid, std::uint32_t length);
  // How many terms FTS5 counts in a field's text.
  std::uint32_t token_count(std::string_view text) const;

  std::filesystem::path folder_;
  std::string descriptor_;
  sqlite3* db_;
  // Copies the write-ahead log into the database file and erases removed recordings' words off the
  // syncing thread (see index.cpp); none when it could not start, and SQLite then copies the log inside
  // the commit that crossed its threshold, and the erasure runs inside the sync that asked for it.
  std::unique_ptr<Housekeeper> housekeeper_;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
  // Chunk lengths by row id. BM25 needs the length of every matching chunk, and FTS5 reads each one with
  // a query of its own: for a common word that was most of the ranking's time. Four bytes a row id.
  std::vector<std::uint32_t> lengths_;
  fts5_tokenizer tokenizer_module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;

  friend struct Ranking;
};

}  // namespace corvalune::search_standin
