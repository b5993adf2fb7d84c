#pragma once
// A real store with a scripted search worker (the Discover passage fixture), plus stored utterance vectors
// and short ways to run the transcript search entry points.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/transcripts/transcript_search.h"
#include "passages/passage_fixture.h"
#include "store/sqlite.h"

namespace corvalune::testing {

using search::transcripts::TranscriptPassage;
using Passages = Result<std::vector<TranscriptPassage>>;
using Kind = ScriptedWorker::Kind;
using Behaviour = ScriptedWorker::Behaviour;

// `count` words "w0 w1 …", with the word at each of `marked` replaced by `marker`.
inline std::string numbered_words(std::size_t count, const std::vector<std::size_t>& marked = {},
                                  const std::string& marker = "Budget") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    bool is_marked = false;
    for (std::size_t at : marked) is_marked = is_marked || at == i;
    text += is_marked ? marker : "w" + std::to_string(i);
  }
  return text;
}

// Words `from` … `to` (inclusive) of numbered_words.
inline std::string word_range(std::size_t from, std::size_t to, const std::vector<std::size_t>& marked = {},
                              const std::string& marker = "Budget") {
  const std::string all = numbered_words(to + 1, marked, marker);
  std::size_t start = 0;
  for (std::size_t skipped = 0; skipped < from; ++skipped) start = all.find(' ', start) + 1;
  return all.substr(start);
}

inline std::vector<std::string> texts_of(const std::vector<TranscriptPassage>& passages) {
  std::vector<std::string> texts;
  for (const auto& passage : passages) texts.push_back(passage.text);
  return texts;
}

class SearchStore : public PassageStore {
 public:
  // Stores `values` as the utterance's vector (little-endian 32-bit floats).
  void add_vector(std::int64_t recording, const std::string& stable_id, const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (float value : values) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    auto db = store().connection();
    ASSERT_TRUE(db) << db.error();
    auto insert =
        (*db)->prepare("INSERT INTO utterance_vectors(session_id, stable_id, vector) VALUES(?1, ?2, ?3)");
    ASSERT_TRUE(insert) << insert.error();
    ASSERT_TRUE(insert->bind_all(recording, stable_id));
    ASSERT_TRUE(insert->bind_blob(3, bytes));
    ASSERT_TRUE(insert->execute());
  }

  void exec(const std::string& sql) {
    auto db = store().connection();
    ASSERT_TRUE(db) << db.error();
    auto done = (*db)->execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

  Passages build(const std::string& query, std::size_t limit, const std::vector<SearchHit>& hits) {
    return search::transcripts::indexed_transcript_search(store(), &worker(), query, limit, hits);
  }
};

class SearchTest : public ::testing::Test, public SearchStore {};

}  // namespace corvalune::testing
