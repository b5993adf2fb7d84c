#pragma once
// A generated history of recordings in a store of its own, indexed by the search-core stand-in (the
// benchmarks that search run against it), and the timing helpers those benchmarks share.
//
// Each benchmark says what its recordings hold (titles, summaries, who speaks, what is said); the rows are
// written in one transaction with the store's triggers on, so the store's own full-text index and the
// search index's outbox hold them, then the search worker is started and waited for until it has indexed
// every recording. Embeddings are answered in process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "search/embedding/embed.h"
#include "support/bench_support.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::bench {

// A deterministic sequence of pseudo-random numbers, so that every run generates the same history.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  // One of `words`, drawn by the next number.
  const char* pick(std::span<const char* const> words) { return words[next() % words.size()]; }

 private:
  std::uint64_t state_;
};

// What one generated recording holds besides its transcript.
struct RecordingRow {
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> calendar_participants;  // a JSON array of texts
};

// One generated utterance.
struct SpokenRow {
  std::string speaker;
  std::string text;
};

// One line of a transcript given as it is, with its own id, source and times.
struct TranscriptRow {
  std::string stable_id;
  std::string source;  // "microphone" or "system"
  std::string speaker;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// A recording given whole (a known meeting placed among the generated ones).
struct GivenRecording {
  RecordingRow row;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::vector<TranscriptRow> transcript;
};

// A history to generate: `recordings` recordings (numbered from 1, an hour each, two hours apart) of
// `utterances_per_recording` utterances (7 s apart), filled in by the two functions, which are called in
// the order the rows are written (the recording, then its utterances in order).
struct HistoryShape {
  int recordings = 0;
  int utterances_per_recording = 40;
  std::function<RecordingRow(int recording)> recording;
  std::function<SpokenRow(int recording, int row)> utterance;
};

// The topics the generated lines discuss, and searches that find them among the lines.
inline constexpr const char* kDiscussedTopics[] = {"budget",  "release", "customer", "roadmap",
                                                   "hiring",  "pricing", "security"};
inline constexpr const char* kTopicSearches[] = {"budget", "release notes", "customer pricing", "security audit",
                                                 "roadmap"};

// `recordings` recordings of 40 lines each, two speakers discussing two of the topics a line.
HistoryShape discussed_history(int recordings);

class IndexedHistory {
 public:
  // Generates the history and waits until the search worker has indexed all of it; a failure aborts.
  // `given` recordings are written after the generated ones, as they are.
  explicit IndexedHistory(const HistoryShape& shape, const std::vector<GivenRecording>& given = {});
  ~IndexedHistory();
  IndexedHistory(const IndexedHistory&) = delete;
  IndexedHistory& operator=(const IndexedHistory&) = delete;

  store::StoreHandle& store() { return *store_; }
  // The session ids of the given recordings, in order.
  const std::vector<std::int64_t>& given_ids() const { return given_ids_; }
  // From the worker's start until the outbox was empty.
  double indexing_seconds() const { return indexing_seconds_; }

 private:
  TempFolder folder_;
  // Declared before the store, whose search worker embeds with it until the store closes.
  search::embedding::Embedder embedder_;
  std::unique_ptr<store::StoreHandle> store_;
  double indexing_seconds_ = 0;
  std::vector<std::int64_t> given_ids_;
};

using Clock = std::chrono::steady_clock;

inline double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value at quantile `q` (0 to 1) of the figures, taken at the rank q·(n−1) rounded down; 0 for none.
double percentile(std::vector<double> figures, double q);

// The milliseconds of `rounds` calls of `step`, in order.
std::vector<double> time_rounds(int rounds, const std::function<void()>& step);

// The wall and thread CPU milliseconds of each call taken, for a line of their p50 and p95.
struct CallFigures {
  std::vector<double> wall;
  std::vector<double> cpu;
  template <class F>
  void take(F&& call) {
    const auto start = Clock::now();
    const double cpu_start = cpu_millis(CpuOf::thread);
    call();
    wall.push_back(millis_since(start));
    cpu.push_back(cpu_millis(CpuOf::thread) - cpu_start);
  }
  std::string line() const {
    return fmt::format("p50 {:.3f} ms, p95 {:.3f} ms (CPU p50 {:.3f} ms)", percentile(wall, 0.5), percentile(wall, 0.95),
                       percentile(cpu, 0.5));
  }
};

}  // namespace corvalune::bench
