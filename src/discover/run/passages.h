#pragma once
// Transcript passages: the stretches of saved transcript that Discover reads, one search chunk or one
// utterance each, with the utterance rows they cover and their recording's title and start.
//
// Two reads answer with them (discover_passages and chunk_passages); the steps of those reads that tests
// reach without a whole search are here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/retrieval_arm.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::search::index {
struct KnownWordCounts;
}

namespace corvalune::discover {

using store::StoreHandle;

// How a passage was found; also the order of precedence when hits are sorted. Discover shows the value
// to the model next to each passage.
enum class MatchKind : std::uint8_t {
  direct = 0,     // by the search words themselves
  word_form = 1,  // by a variant search with one long word in another form found in the transcripts
  bridge = 2,     // in the recording of a similar-wording hit, by rare words of that hit's own text
  similar = 3,    // by similarity of wording, with no search word matched
  recording = 4,  // read whole from a recording of the scope, not found by a search
};

// One utterance row of a passage; (recording, stable id, word start, word end) names its span.
struct PassageRow {
  std::string stable_id;
  std::string source;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t ts = 0;
  std::string text;  // the whole utterance
  std::int64_t word_start = 0;
  std::int64_t word_end = 0;

  bool operator==(const PassageRow&) const = default;
};

struct TranscriptPassage {
  std::string chunk_id;
  std::vector<PassageRow> rows;  // in the chunk's row order
  std::optional<std::string> title;
  std::int64_t recording_id = 0;
  std::int64_t started_at = 0;  // Unix seconds
  float score = 0.0f;
  MatchKind match_kind = MatchKind::direct;

  bool operator==(const TranscriptPassage&) const = default;
};

// The recordings a Discover run looks at; the kinds are the scope kinds a run stores.
struct RecordingScope {
  enum class Kind : std::uint8_t {
    all,       // every recording; the list is not used
    sessions,  // only the listed recordings
    about,     // every recording, the listed ones read whole as well
    selected,  // only the listed recordings
  };

  Kind kind = Kind::all;
  std::vector<std::int64_t> recording_ids;

  // True when searches are restricted to the list.
  bool restricts_search() const { return kind == Kind::sessions || kind == Kind::selected; }
  // True when the question is about, or limited to, recordings the user chose, and there are some.
  bool names_chosen_recordings() const {
    return (kind == Kind::about || kind == Kind::selected) && !recording_ids.empty();
  }
  bool excludes(std::int64_t recording) const;
  // The list as the search worker takes it (decimal text), or none when searches are not restricted.
  std::vector<std::string> search_ids() const;
};

// The passages that answer one search: direct hits of the query's search words, hits of other forms of
// its long words and, with a similarity text, similar-wording hits and hits bridged from them; ordered
// and read from the database, at most `limit`; `arm` is the run's retrieval arm (Switches::retrieval_arm).
// `known` may hold the query words' counts, asked for ahead with other searches' words.
Result<std::vector<TranscriptPassage>> discover_passages(StoreHandle& store, std::string_view query,
                                                         std::optional<std::string_view> similarity_text,
                                                         const RecordingScope& scope, std::size_t limit,
                                                         discover::RetrievalArm arm,
                                                         const search::index::KnownWordCounts* known = nullptr);
// The listed recordings of the scope read whole, one passage per utterance, spread over `budget`.
Result<std::vector<TranscriptPassage>> chunk_passages(StoreHandle& store, const RecordingScope& scope,
                                                      std::size_t budget);

// Chooses at most `budget` of one-utterance passages (ordered by recording): all of them when they fit,
// else the budget spread evenly over the recordings and, within each, over its length, taking the
// wordiest passage of each stretch.
std::vector<TranscriptPassage> spread_over_budget(std::vector<TranscriptPassage> passages,
                                                  std::size_t budget);

}  // namespace corvalune::discover
