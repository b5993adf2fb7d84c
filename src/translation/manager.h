#pragma once
// The shared state of live translation: the target language, the live transcript as translation sees it
// (segments), the finished translations, the one batch in flight, the set-up and error notes, and two
// counters: `generation` voids earlier work (a new recording, a new target), `revision` tells the page
// that something it shows changed.
//
// Every operation holds the one lock for its whole body and never calls out (no model requests, no
// events): callers cancel and publish after it returns. `running` sits outside the lock: only a start
// sets it (false to true, so one loop per change), the loop clears it when it stops, and entering set-up
// or recording an error clears it too.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/sentence.h"

namespace corvalune::translation {

struct Language {
  std::string_view code;   // in the setting, the command argument and the state's `target`
  std::string_view label;  // shown, and named in the model instruction
};

// The target languages, in their fixed order (the index is the language).
inline constexpr std::array<Language, 16> kLanguages = {{
    {"english", "English"},
    {"german", "German"},
    {"french", "French"},
    {"spanish", "Spanish"},
    {"italian", "Italian"},
    {"portuguese", "Portuguese"},
    {"russian", "Russian"},
    {"ukrainian", "Ukrainian"},
    {"polish", "Polish"},
    {"dutch", "Dutch"},
    {"chinese-simplified", "Chinese (Simplified)"},
    {"japanese", "Japanese"},
    {"korean", "Korean"},
    {"arabic", "Arabic"},
    {"hindi", "Hindi"},
    {"turkish", "Turkish"},
}};

// The language whose code is exactly `code`.
std::optional<std::size_t> find_language(std::string_view code);

// A live transcript row as translation reads it.
struct TranscriptRow {
  std::string id;  // stable id
  std::string source;
  std::string text;
  std::int64_t end_ms = 0;
};

struct Segment {
  std::string id;
  std::string text;  // as received, not trimmed
  bool stable = false;  // the capture service will not revise it any more, so it may be translated
  bool operator==(const Segment&) const = default;
};

struct CachedTranslation {
  std::string source_text;  // the segment text that was translated
  std::string text;         // trimmed
};

// What the page is shown.
struct TranslationState {
  std::optional<std::size_t> target;
  std::string_view status;  // off, setup, error, translating, waiting, ready
  std::optional<std::string> detail;
  base::Sentence detail_sentence = {};  // what `detail` says, when it carries a reason
  bool running = false;
  std::uint64_t pending = 0;
  std::uint64_t revision = 0;
  std::map<std::string, CachedTranslation> translations;

  nlohmann::ordered_json to_json() const;
};

// One pass's batch, copied out of the manager with what it started under.
struct BatchWork {
  std::vector<Segment> items;
  std::uint64_t generation = 0;
  std::size_t target = 0;
};

class TranslationManager {
 public:
  // A request id of work that was voided; the caller cancels it.
  using Voided = std::optional<std::string>;

  // A new recording: segments, translations and error go, earlier work is voided.
  Voided reset_for_recording();
  // A new target (none: off). The same target changes nothing.
  Voided set_language(std::optional<std::size_t> target);
  void enter_setup(const std::string& message);
  void clear_setup();
  // Keeps the message only when `generation` is still current; clears `running` in every case.
  void record_error(std::uint64_t generation, const std::string& message);
  void record_error(std::uint64_t generation, const base::Sentence& said);
  TranslationState snapshot() const;
  // Replaces the segments from the live rows. Rows of `source` are stable when they end at or before
  // `revisable_from_ms` (or when no such time is given); other rows keep what was known of them.
  Voided enqueue_transcript(const std::vector<TranscriptRow>& rows, std::optional<std::string_view> source,
                            std::optional<std::int64_t> revisable_from_ms);
  // One finished row: inserted, or its text corrected (a revision).
  Voided update_segment(const std::string& id, const std::string& text);
  // The target; none when off or when the lock failed.
  std::optional<std::size_t> target() const;

  // Sets `running` from false to true; false when a loop already runs.
  bool begin_running();
  // Clears `running` for a loop that could not be started.
  void end_running() { running_.store(false, std::memory_order_release); }
  bool running() const { return running_.load(std::memory_order_acquire); }

  // --- The translation loop's steps ---

  // The next batch: at most two stable segments without a current translation, the second only when
  // both texts together have at most 800 characters. None (with `running` cleared under the lock) when
  // there is no target or nothing left to translate.
  std::optional<BatchWork> next_batch();
  // Marks the batch as in flight under `request_id`; false when its work was voided meanwhile.
  bool claim_batch(const BatchWork& work, const std::string& request_id);
  // Stores the translations (id, text) of a finished batch, unless its work was voided.
  void store_translations(const BatchWork& work, const std::vector<std::pair<std::string, std::string>>& done);
  // Takes the batch in flight out (at exit); its request id.
  Voided take_in_flight();

 private:
  struct Batch {
    std::string request_id;
    std::vector<Segment> items;
  };
  struct Fields {
    std::vector<Segment> segments;
    std::optional<std::string> error;
    base::Sentence error_sentence = {};
    std::optional<std::string> setup;
    std::optional<Batch> in_flight;
    std::map<std::string, CachedTranslation> translations;  // by segment id
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::optional<std::size_t> target;
  };

  // A new generation: the translations kept so far and the last error no longer count, and the batch
  // in flight is voided; its request id, to cancel.
  static Voided start_generation(Fields& f);

  mutable base::Guarded<Fields> fields_;
  std::atomic<bool> running_{false};
};

// Characters as Unicode code points.
std::size_t characters(std::string_view text);

}  // namespace corvalune::translation
