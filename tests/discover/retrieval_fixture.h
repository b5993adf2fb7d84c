#pragma once
// The kit's history over a store with a scripted search worker: every utterance is indexed as its own
// chunk ("chunk-{stable id}"), so a scripted hit names the utterance it finds. Helpers describe the
// passages behind evidence keys as (recording key, stable ids), which case tables compare.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "discover/run/run_context.h"
#include "passages/scripted_worker.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"

namespace corvalune::discover::fixture {

inline ResearchBranch make_branch(std::string label, std::vector<std::string> queries = {},
                                  bool coverage_all = false) {
  ResearchBranch branch;
  branch.label = std::move(label);
  branch.queries = std::move(queries);
  branch.coverage_all = coverage_all;
  return branch;
}

class RetrievalHistory {
 public:
  RetrievalHistory() : history_(open_options()) {
    auto db = history_.store().connection();
    EXPECT_TRUE(db);
    for (const auto& recording : history_.recordings()) {
      for (std::size_t i = 0; i < recording.rows.size(); ++i) {
        const auto& row = recording.rows[i];
        auto insert = (*db)->prepare(
            "INSERT INTO index_chunk_rows(chunk_id, session_id, row_position, stable_id, word_start, word_end) "
            "VALUES(?1, ?2, 0, ?3, ?4, ?5)");
        EXPECT_TRUE(insert && insert->bind_all("chunk-" + row.stable_id, recording.id, row.stable_id,
                                               row.word_start, row.word_end) &&
                    insert->execute());
      }
    }
    // Transcript search has indexed the history; words it never heard count 0.
    worker().set_documents(history_.recordings().size());
  }

  testing::DiscoverHistory& history() { return history_; }
  testing::ScriptedWorker& worker() { return *worker_; }
  std::int64_t id(std::string_view key) const { return history_.recording(key).id; }

  // Words spoken somewhere in the history, as the worker's term check counts them.
  void spoken(std::initializer_list<std::string_view> words) {
    for (auto word : words) worker().set_count(std::string(word), 1);
  }

  void set_participants(std::string_view key, std::string_view json) {
    auto db = history_.store().connection();
    ASSERT_TRUE(db);
    auto update = (*db)->prepare("UPDATE sessions SET calendar_participants = ?2 WHERE id = ?1");
    ASSERT_TRUE(update && update->bind_all(id(key), json) && update->execute());
  }

  // The recording key of a recording id.
  std::string key_of(std::int64_t recording) const {
    for (const auto& r : history_.recordings()) {
      if (r.id == recording) return r.key;
    }
    return "?";
  }

  // Each key's passage as "recording:stable,stable".
  std::vector<std::string> describe(const RunContext& run, const std::vector<std::string>& keys) const {
    std::vector<std::string> out;
    for (const auto* entry : run.evidence_by_keys(keys)) {
      std::string text = key_of(entry->passage.recording_id) + ":";
      for (std::size_t i = 0; i < entry->passage.rows.size(); ++i)
        text += (i ? "," : "") + entry->passage.rows[i].stable_id;
      out.push_back(std::move(text));
    }
    return out;
  }

 private:
  store::StoreOpenOptions open_options() {
    store::StoreOpenOptions opened;
    opened.start_search_worker = [this](const std::filesystem::path&, const std::filesystem::path&)
        -> Result<std::unique_ptr<store::SearchWorker>> {
      auto worker = std::make_unique<testing::ScriptedWorker>();
      worker_ = worker.get();
      return worker;
    };
    return opened;
  }

  testing::ScriptedWorker* worker_ = nullptr;
  testing::DiscoverHistory history_;
};

}  // namespace corvalune::discover::fixture
