/*
 * Keeps the live transcript as a list of segments beside a map of finished translations, and finds
 * what is left to translate by comparing the two. Changes to the transcript or the language edit
 * these fields and hand back the request id of a batch they made worthless, for the caller to
 * cancel. The loop goes through next_batch, claim_batch and store_translations, or record_error
 * when it fails; the lock is free between these steps, so each later step checks again that its
 * work still counts. The running flag is an atomic of its own, and next_batch clears it while
 * holding the lock.
 */
#include "translation/manager.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/state_revision.h"
#include "base/text.h"
#include "translation/texts.h"

namespace corvalune::translation {
namespace {

// A second segment joins a batch only when both texts together stay within this many characters.
constexpr std::size_t kBatchCharacterBudget = 800;
constexpr std::size_t kBatchSize = 2;

// An entry counts only while it was made from the segment's present text, so a corrected segment
// is pending again even if an older entry is still in the map.
bool is_current(const std::map<std::string, CachedTranslation>& cache, const Segment& segment) {
  auto found = cache.find(segment.id);
  return found != cache.end() && found->second.source_text == segment.text;
}

// The test subtracts because a + b could wrap; a wrapped sum would look small and pass the batch
// budget.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

std::size_t characters(std::string_view text) {
  return base::scalar_count(text);
}

std::optional<std::size_t> find_language(std::string_view code) {
  for (std::size_t index = 0; index < kLanguages.size(); ++index) {
    if (kLanguages[index].code == code) return index;
  }
  return std::nullopt;
}

nlohmann::ordered_json TranslationState::to_json() const {
  nlohmann::ordered_json out;
  // The index goes out as the language code, or null when translation is off. It is used
  // unchecked, so a target must be below kLanguages.size(), as the results of find_language are.
  out["target"] = target ? nlohmann::ordered_json(kLanguages[*target].code) : nlohmann::ordered_json(nullptr);
  out["target_label"] =
      target ? nlohmann::ordered_json(kLanguages[*target].label) : nlohmann::ordered_json(nullptr);
  out["status"] = status;
  if (detail)
    base::put_text(out, "detail", *detail, detail_sentence);
  else
    out["detail"] = nullptr;
  out["running"] = running;
  out["pending"] = pending;
  out["revision"] = revision;
  out[base::kStateRevisionMember] = revision;  // the same count, under the name every state's page reads
  auto& listed = out["translations"] = nlohmann::ordered_json::object();
  for (const auto& [id, entry] : translations) {
    listed[id] = nlohmann::ordered_json{{"source_text", entry.source_text}, {"text", entry.text}};
  }
  return out;
}

// The caller must already hold the lock, since this works on the bare fields. Segments stay, so
// after a change of language the whole transcript is pending again. The request id is copied out
// before the reset destroys the batch that holds it.
TranslationManager::Voided TranslationManager::start_generation(Fields& f) {
  ++f.generation;
  f.translations.clear();
  f.error.reset();
  ++f.revision;
  Voided taken = f.in_flight ? Voided(f.in_flight->request_id) : std::nullopt;
  f.in_flight.reset();
  return taken;
}

TranslationManager::Voided TranslationManager::reset_for_recording() {
  return fields_
      .with_locked([](Fields& f) -> Voided {
        // The target and the set-up note survive a new recording; segments go here, and
        // start_generation drops what was derived from them.
        f.segments.clear();
        return start_generation(f);
      });
}

TranslationManager::Voided TranslationManager::set_language(std::optional<std::size_t> target) {
  return fields_
      .with_locked([&](Fields& f) -> Voided {
        // Choosing the same language again returns before the generation moves, which keeps the
        // finished translations and the batch in flight.
        if (f.target == target) return std::nullopt;
        f.target = target;
        f.setup.reset();
        return start_generation(f);
      });
}

// The generation does not move here, so a reply that still arrives for the dropped batch can be
// stored if its segments are unchanged.
void TranslationManager::enter_setup(const std::string& message) {
  fields_.with_locked([&](Fields& f) {
    f.in_flight.reset();
    f.error.reset();
    // Repeating the same note does not raise the revision. The error cleared above needs no count
    // either, because snapshot shows a set-up note ahead of an error.
    if (f.setup != message) {
      f.setup = message;
      ++f.revision;
    }
  });
  running_.store(false, std::memory_order_release);
}

void TranslationManager::clear_setup() {
  fields_.with_locked([](Fields& f) {
    if (!f.setup) return;
    f.setup.reset();
    ++f.revision;
  });
}

void TranslationManager::record_error(std::uint64_t generation, const base::Sentence& said) {
  fields_.with_locked([&](Fields& f) {
    // This return leaves only the lambda: a failure from an earlier generation is not shown, yet
    // the flag below is still cleared because the loop is ending.
    if (f.generation != generation) return;
    f.in_flight.reset();
    f.error = said.text();
    f.error_sentence = said;
    ++f.revision;
  });
  running_.store(false, std::memory_order_release);
}

void TranslationManager::record_error(std::uint64_t generation, const std::string& message) {
  fields_.with_locked([&](Fields& f) {
    if (f.generation != generation) return;
    f.in_flight.reset();
    f.error = message;
    ++f.revision;
  });
  running_.store(false, std::memory_order_release);
}

TranslationState TranslationManager::snapshot() const {
  // Read ahead of the lock, so a loop that stops in between is still reported as running here; the
  // loop publishes once more after next_batch ends it.
  const bool running = running_.load(std::memory_order_acquire);
  auto taken = fields_.try_with_locked_const([&](const Fields& f) {
    TranslationState state;
    state.target = f.target;
    state.detail = f.setup ? f.setup : f.error;
    if (!f.setup) state.detail_sentence = f.error_sentence;
    state.running = running;
    // Unstable segments count too, so pending can exceed what next_batch would take. With one
    // segment translated, one stable and one still unstable, pending is 2 and next_batch finds
    // one.
    for (const Segment& segment : f.segments) {
      if (!is_current(f.translations, segment)) ++state.pending;
    }
    state.revision = f.revision;
    state.translations = f.translations;
    // The order is the precedence: no target hides everything else, and a set-up note hides an
    // error, matching the choice of detail above. Pending work reads as translating even when no
    // loop runs.
    if (!f.target) {
      state.status = "off";
    } else if (f.setup) {
      state.status = "setup";
    } else if (f.error) {
      state.status = "error";
    } else if (state.pending > 0 || running) {
      state.status = "translating";
    } else if (f.segments.empty()) {
      state.status = "waiting";
    } else {
      state.status = "ready";
    }
    return state;
  });
  if (taken) return std::move(*taken);
  // A failed lock is shown, not raised: the page reads it as a paused translation.
  TranslationState failed;
  failed.status = "error";
  failed.detail = std::string(kStateUnavailableText);
  return failed;
}

TranslationManager::Voided TranslationManager::enqueue_transcript(const std::vector<TranscriptRow>& rows,
                                                                  std::optional<std::string_view> source,
                                                                  std::optional<std::int64_t> revisable_from_ms) {
  return fields_
      .with_locked([&](Fields& f) -> Voided {
        // The keys are views into the current segments, so this map must not be used after the
        // list is replaced below.
        std::unordered_map<std::string_view, bool> known;
        for (const Segment& segment : f.segments) known.emplace(segment.id, segment.stable);

        std::vector<Segment> next;
        next.reserve(rows.size());
        std::unordered_set<std::string_view> taken;
        for (const TranscriptRow& row : rows) {
          if (base::is_blank(row.id) || base::is_blank(row.text)) continue;
          if (!taken.insert(row.id).second) continue;  // the first row of an id wins
          // A new row that is not from the given source counts as stable at once.
          bool stable = true;
          if (source && row.source == *source) {
            // With a revisable time of 5000, a row ending at 5000 is stable and one ending at 5001
            // is not.
            stable = !revisable_from_ms || *revisable_from_ms >= row.end_ms;
          } else if (auto found = known.find(row.id); found != known.end()) {
            stable = found->second;
          }
          next.push_back({row.id, row.text, stable});
        }
        // The comparison covers order and the stable flag, so a row that merely became stable
        // still passes on and gets its new flag.
        if (next == f.segments) return std::nullopt;

        f.segments = std::move(next);
        // Built after the move, because the views and pointers must refer to the strings now in
        // f.segments, which stays untouched for the rest of the body.
        std::unordered_map<std::string_view, const Segment*> by_id;
        for (const Segment& segment : f.segments) by_id.emplace(segment.id, &segment);
        std::erase_if(f.translations, [&](const auto& entry) {
          auto found = by_id.find(entry.first);
          return found == by_id.end() || found->second->text != entry.second.source_text;
        });

        Voided taken_out;
        if (f.in_flight && !f.in_flight->items.empty()) {
          // One request carries the whole batch, so a single item that is gone, reworded or
          // unstable again voids the other one with it.
          const bool still_valid = std::ranges::all_of(f.in_flight->items, [&](const Segment& item) {
            auto found = by_id.find(item.id);
            return found != by_id.end() && found->second->text == item.text && found->second->stable;
          });
          if (!still_valid) {
            taken_out = f.in_flight->request_id;
            f.in_flight.reset();
          }
        }
        f.error.reset();
        ++f.revision;
        return taken_out;
      });
}

TranslationManager::Voided TranslationManager::update_segment(const std::string& id, const std::string& text) {
  return fields_
      .with_locked([&](Fields& f) -> Voided {
        auto found = std::ranges::find(f.segments, id, &Segment::id);
        std::optional<std::string> old_text;
        if (found != f.segments.end()) {
          if (found->text == text) return std::nullopt;
          // Copied before the overwrite, since the check below needs the old wording to recognise
          // a batch that is translating it.
          old_text = found->text;
          found->text = text;
          found->stable = true;
        } else {
          f.segments.push_back({id, text, true});
        }
        // is_current would already reject the old entry, but snapshot copies the whole map and
        // would go on showing it.
        f.translations.erase(id);

        Voided taken_out;
        if (old_text && f.in_flight &&
            std::ranges::any_of(f.in_flight->items, [&](const Segment& item) {
              return item.id == id && item.text == *old_text;
            })) {
          taken_out = f.in_flight->request_id;
          f.in_flight.reset();
        }
        f.error.reset();
        ++f.revision;
        return taken_out;
      });
}

std::optional<std::size_t> TranslationManager::target() const {
  return fields_.with_locked_const([](const Fields& f) { return f.target; });
}

bool TranslationManager::begin_running() {
  bool expected = false;
  // Test and set are one atomic step, so of two callers arriving together one gets true; a
  // separate load and store could let both start a loop.
  return running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// The batch is only copied out here, not marked in flight; that happens in claim_batch, which
// repeats the checks because the lock is released in between.
std::optional<BatchWork> TranslationManager::next_batch() {
  auto taken = fields_.try_with_locked([&](Fields& f) -> std::optional<BatchWork> {
    if (!f.target) {
      running_.store(false, std::memory_order_release);
      return std::nullopt;
    }
    BatchWork work{.items = {}, .generation = f.generation, .target = *f.target};
    std::size_t first_characters = 0;
    for (const Segment& segment : f.segments) {
      if (!segment.stable || is_current(f.translations, segment)) continue;
      // The first segment is taken whatever its length, so a text of 2000 characters still gets
      // translated, alone.
      if (work.items.empty()) {
        first_characters = characters(segment.text);
      } else if (saturating_add(first_characters, characters(segment.text)) > kBatchCharacterBudget) {
        // With a first text of 500 characters, a second of 300 joins and one of 301 ends the
        // batch. Stopping instead of looking further keeps a shorter, later segment from
        // overtaking this one.
        break;
      }
      work.items.push_back({segment.id, segment.text, true});
      if (work.items.size() == kBatchSize) break;
    }
    if (work.items.empty()) {
      f.in_flight.reset();
      // Cleared while the lock is held, so a segment added afterwards finds the flag down and its
      // start begins a new loop. Cleared later, that start could see a loop that was already
      // ending, and the segment would wait.
      running_.store(false, std::memory_order_release);
      return std::nullopt;
    }
    return work;
  });
  if (!taken) {
    // A failed lock reads as no target: the loop stops.
    running_.store(false, std::memory_order_release);
    return std::nullopt;
  }
  return std::move(*taken);
}

bool TranslationManager::claim_batch(const BatchWork& work, const std::string& request_id) {
  return fields_
      .with_locked([&](Fields& f) {
        if (f.generation != work.generation || f.target != work.target) return false;
        const bool unchanged = std::ranges::all_of(work.items, [&](const Segment& item) {
          auto found = std::ranges::find(f.segments, item.id, &Segment::id);
          return found != f.segments.end() && found->text == item.text && found->stable;
        });
        if (!unchanged) return false;
        // From here on a change to these segments, the recording or the target can return this
        // request id for cancelling.
        f.in_flight = Batch{request_id, work.items};
        return true;
      });
}

void TranslationManager::store_translations(const BatchWork& work,
                                            const std::vector<std::pair<std::string, std::string>>& done) {
  fields_.with_locked([&](Fields& f) {
    if (f.generation != work.generation || f.target != work.target) return;
    bool stored = false;
    for (const Segment& item : work.items) {
      auto segment = std::ranges::find(f.segments, item.id, &Segment::id);
      // Checked item by item: if one of two segments was reworded, its translation is skipped and
      // the other is still stored.
      if (segment == f.segments.end() || segment->text != item.text || !segment->stable) continue;
      auto translated = std::ranges::find(done, item.id, &std::pair<std::string, std::string>::first);
      if (translated == done.end()) continue;
      f.translations[item.id] = CachedTranslation{item.text, translated->second};
      stored = true;
    }
    f.in_flight.reset();
    f.error.reset();
    if (stored) ++f.revision;
  });
}

TranslationManager::Voided TranslationManager::take_in_flight() {
  return fields_
      .with_locked([](Fields& f) -> Voided {
        // The id is copied before the reset, and a second call finds nothing.
        Voided taken = f.in_flight ? Voided(f.in_flight->request_id) : std::nullopt;
        f.in_flight.reset();
        return taken;
      });
}

}  // namespace corvalune::translation
