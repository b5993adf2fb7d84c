#pragma once
// A real store in a temporary folder with a scripted search worker, and helpers that write recordings,
// utterances and index chunks the way the indexer leaves them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/run/passages.h"
#include "passages/scripted_worker.h"
#include "store/store_handle.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

// One row of an index chunk: the utterance and the word span of it that the chunk covers.
struct ChunkRow {
  std::string stable_id;
  std::int64_t word_start = 0;
  std::int64_t word_end = 1;
};

class PassageStore {
 public:
  PassageStore();

  store::StoreHandle& store() { return *store_; }
  ScriptedWorker& worker() { return *worker_; }

  // A finished recording; its id.
  std::int64_t add_recording(std::optional<std::string> title = "Weekly sync",
                             std::int64_t started_at = 1'700'000'000);
  void add_utterance(std::int64_t recording, const std::string& stable_id, const std::string& text,
                     std::int64_t start_ms = 0, std::optional<std::string> speaker = std::nullopt);
  void add_chunk(const std::string& chunk_id, std::int64_t recording, const std::vector<ChunkRow>& rows);
  // An utterance and a chunk that covers exactly it, both named `name`.
  void add_chunk_utterance(std::int64_t recording, const std::string& name,
                           const std::string& text = "words");

 private:
  TempDir dir_;
  ScriptedWorker* worker_ = nullptr;  // owned by the store
  std::unique_ptr<store::StoreHandle> store_;
};

class PassageTest : public ::testing::Test, public PassageStore {};

// The chunk ids of passages, in order.
std::vector<std::string> chunk_ids(const std::vector<discover::TranscriptPassage>& passages);

}  // namespace corvalune::testing
