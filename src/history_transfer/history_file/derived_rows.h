#pragma once
// The rows that the store's schema derives from a recording and its transcript rows, written once per
// import (or once per recording) instead of once per row.
//
// The schema keeps its derived tables (the full-text index, the search re-index queue, the MCP data
// revision, the workflow arrivals, the labels' order, the line counts and the invalidation of workflow runs and memory)
// with triggers that run for every inserted row. For an import of a whole history that per-row work is most
// of the time spent, so the merge inserts a new recording, its transcript rows and its labels with the
// triggers off and then writes here, inside the same transaction, what those triggers would have
// written. The result is the same row for row (tests compare it with a merge that leaves the triggers
// on). Anything these statements change runs with the triggers on again, as it would inside a trigger.
// The line counts come from the copy itself where it counted them, so the new rows are not read again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "history_transfer/history_file/store_writer.h"
#include "history_transfer/history_file/transfer_error.h"

namespace corvalune::store::transfer {

// A recording that the merge inserted with the triggers off.
struct InsertedRecording {
  std::int64_t id = 0;
  std::int64_t utterances = 0;  // transcript rows inserted with it
  bool needs_end = false;       // it had no usable end time and ends where its last utterance ends
  std::int64_t seconds = 0;     // from its start to its end, when it has one
  // From its transcript's first start to its last end, when the copy of its rows measured it.
  std::optional<std::int64_t> transcript_ms;
  // Its transcript rows per speaker as the meetings list counts them, when the copy counted them.
  std::optional<std::unordered_map<std::string, std::int64_t>> lines;
};

// Turns the triggers off for the connection until destroyed, then gives back the setting before.
class TriggersOff {
 public:
  static Result<TriggersOff> start(store::Connection& db);
  TriggersOff(TriggersOff&& other) noexcept : db_(std::exchange(other.db_, nullptr)), before_(other.before_) {}
  TriggersOff& operator=(TriggersOff&&) = delete;
  TriggersOff(const TriggersOff&) = delete;
  TriggersOff& operator=(const TriggersOff&) = delete;
  ~TriggersOff();

 private:
  TriggersOff(store::Connection& db, bool before) : db_(&db), before_(before) {}
  store::Connection* db_;
  bool before_;
};

// Marks every transcript row inserted after `last_id_before`, the highest utterance id before the
// import's first insert, as lacking its full-text rows: they are built after the import has committed
// (store/full_text.h), so the import returns without that cost.
Result<void> mark_full_text(StoreWriter& store, std::int64_t last_id_before);

// With the triggers on: what the triggers of the recordings' rows and of their transcript rows would have
// written apart from the full text, then the end time of a recording that needs one (through the store's
// own update, so its triggers run as usual). `recordings` are in the order they were inserted, which is the
// order of their ids, and every transcript row above `last_utterance_before` is one of theirs. When none
// needs an end, each derived table is written by one statement over all of them; otherwise recording by
// recording, since an end's update runs triggers between one recording's rows and the next one's.
Result<void> write_derived_rows(StoreWriter& store, std::span<const InsertedRecording> recordings,
                                std::int64_t last_utterance_before);

}  // namespace corvalune::store::transfer
