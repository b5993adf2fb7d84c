// Audio file import: transcribe_file plays the scenario beside the file (<file>.scenario.jsonl) or, without
// one, a scripted transcript with one line for every started ten seconds of the file's real duration.

#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sndfile.h>

#include "base/json.h"
#include "service.h"

namespace corvalune::capture_standin {

using Json = nlohmann::json;
using Event = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kScriptedSegmentMs = 10000;
// The limit is reached at 200 × 10 s, or 2,000,000 ms of audio. Longer files get longer segments
// instead of more lines.
constexpr std::int64_t kMostScriptedLines = 200;
// A scripted import takes about this long at normal speed, whatever the file's length.
constexpr std::int64_t kScriptedPlayMs = 1500;

// Only the header information is needed, so the file is closed as soon as it has been opened. The
// failure text is asked for with a null handle because a failed open leaves no handle to ask.
Result<std::int64_t> audio_duration_ms(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return fail(uncoded, sf_strerror(nullptr));
  sf_close(file);
  if (info.samplerate <= 0 || info.frames < 0) return fail(uncoded, "the file reports no sample rate");
  // 441,000 frames at 44,100 per second give 10,000 ms. The upper bound keeps a huge frame count
  // within what llround and the 64-bit result can hold.
  const long double ms = static_cast<long double>(info.frames) * 1000.0L / info.samplerate;
  return static_cast<std::int64_t>(std::llround(std::min(ms, 1e15L)));
}

std::vector<ScenarioEntry> scripted_import(std::int64_t duration_ms) {
  // Rounds up, so a started segment gets a line: 25,000 ms gives 3 lines, the last from 20,000 to
  // 25,000. A duration of 0 gives none.
  std::int64_t count = (duration_ms + kScriptedSegmentMs - 1) / kScriptedSegmentMs;
  std::int64_t segment = kScriptedSegmentMs;
  if (count > kMostScriptedLines) {
    count = kMostScriptedLines;
    // Rounded up as well, so that the 200 segments cover the whole file: 3,000,000 ms would need
    // 300 lines and becomes 200 segments of 15,000 ms.
    segment = (duration_ms + count - 1) / count;
  }
  std::vector<ScenarioEntry> entries;
  // Three lines are 500 ms apart. Past 30 lines the 50 ms minimum takes over, so 200 lines take 10
  // seconds. The inner max avoids a division by zero when there are no lines.
  const auto after = std::chrono::milliseconds(
      std::max<std::int64_t>(50, kScriptedPlayMs / std::max<std::int64_t>(count, 1)));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t start = i * segment;
    // The id counts from 1 and the index from 0. The end is cut to the duration, since the last
    // segment may reach past it.
    const Event utterance = {
        {"event", "utterance"},
        {"id", fmt::format("import-scripted-{}", i + 1)},
        {"index", i},
        {"text", fmt::format("Scripted demo line {} of {}: the capture stand-in does not transcribe audio.",
                             i + 1, count)},
        {"source", "system"},
        {"speaker", i % 2 == 0 ? "Speaker 1" : "Speaker 2"},
        {"start_ms", start},
        {"end_ms", std::min(start + segment, duration_ms)},
    };
    entries.push_back(ScenarioEntry{.kind = ScenarioEntry::Kind::event,
                                    .after = after,
                                    .event_name = "utterance",
                                    .text = base::json::to_compact_string(utterance)});
  }
  return entries;
}

// Stands in for the duration when the audio cannot be decoded. It takes the largest end, not the
// last one, so entries may be out of order; without any integer end_ms the result is 0.
std::int64_t last_end_ms(const std::vector<ScenarioEntry>& entries) {
  std::int64_t last = 0;
  for (const auto& entry : entries) {
    if (entry.kind != ScenarioEntry::Kind::event || entry.event_name != "utterance") continue;
    const Event event = Event::parse(entry.text);
    if (auto end = event.find("end_ms"); end != event.end() && end->is_number_integer()) {
      last = std::max(last, end->get<std::int64_t>());
    }
  }
  return last;
}

}  // namespace

void Service::import_failed(const base::Sentence& said) {
  Event event = {{"event", "import_failed"}};
  put_line(event, said);
  emit(event);
}

// Neither overload touches the state, so transcribe_file can call them both before it takes the
// lock and while holding it.
void Service::import_failed(std::string_view text) {
  emit({{"event", "import_failed"}, {"text", text}});
}

// The file work comes first, without the state lock, so events of other work are not held up by
// it. Whether an import may start is decided only afterwards, under the lock.
void Service::transcribe_file(const Json& command) {
  const auto path = string_member(command, "path");
  const auto count = [&](const char* name) {
    auto it = command.find(name);
    return it != command.end() && it->is_array() ? it->size() : 0;
  };
  diagnostic(fmt::format("transcribe_file: {} vocabulary terms, {} guide languages", count("hotwords"),
                         count("language_guide")));
  if (!path || path->empty()) return import_failed("The audio file path is missing.");

  const std::filesystem::path file(*path);
  std::error_code error;
  // The error_code form does not throw; a missing file comes back as a status that exists()
  // answers with false. Links are followed, so a link to a regular file is accepted.
  const auto status = std::filesystem::status(file, error);
  if (!std::filesystem::exists(status)) return import_failed("The audio file could not be found.");
  if (!std::filesystem::is_regular_file(status))
    return import_failed("The audio file is not a regular file.");

  // A failure here is not final: a scenario beside the file can be played without a decodable
  // file.
  const auto duration = audio_duration_ms(file);
  std::vector<ScenarioEntry> entries;
  std::int64_t total_ms = 0;
  // The suffix is added to the full name, so talk.wav is paired with talk.wav.scenario.jsonl.
  const std::filesystem::path beside(*path + ".scenario.jsonl");
  if (std::filesystem::exists(beside, error)) {
    auto scenario = load_scenario(beside);
    if (!scenario)
      return import_failed(
          base::sentence("The import scenario could not be read: {0}", scenario.error().text()));
    for (auto& entry : scenario->entries) {
      // Entries meant for after a stop are left out, because an import has no stop phase.
      if (!entry.on_stop) entries.push_back(std::move(entry));
    }
    total_ms = duration ? *duration : last_end_ms(entries);
    diagnostic(fmt::format("transcribe_file: playing the import scenario beside the file ({} entries)",
                           entries.size()));
  } else if (!duration) {
    return import_failed(base::sentence("The audio file could not be decoded: {0}", duration.error().text()));
  } else {
    entries = scripted_import(*duration);
    total_ms = *duration;
    diagnostic(fmt::format("transcribe_file: {} ms of audio, {} scripted lines", total_ms, entries.size()));
  }

  // The checks and the start share one lock, so two imports cannot both find the service free.
  with_state([&](State& state) {
    if (state.phase == Phase::loading) return import_failed("The capture stand-in is still preparing.");
    if (state.phase != Phase::ready) return import_failed("Stop listening before importing audio.");
    if (state.import.running) return import_failed("Another audio import is still running.");
    // Read before the reset below, which would set the counter back to 0 and let a leftover step
    // of an earlier import match again.
    const auto generation = state.import.generation + 1;
    state.import = Import{};
    state.import.generation = generation;
    state.import.running = true;
    state.import.entries = std::move(entries);
    state.import.total_ms = total_ms;
    emit({{"event", "import_progress"}, {"stage", "decoding"}, {"processed_ms", 0}, {"total_ms", total_ms}});
    const auto first = state.import.entries.empty() ? 100ms : state.import.entries.front().after;
    // The due time is handed to the step, which counts the next delay from it.
    const auto due = timeline_.later(timeline_.now(), first);
    timeline_.at(due, [this, generation, due] { import_step(generation, 0, due); });
  });
}

void Service::import_step(std::uint64_t generation, std::size_t position, Time due) {
  with_state([&](State& state) {
    auto& import = state.import;
    // A cancelled or finished import has moved its generation on, so a step that was already
    // scheduled ends here without an event.
    if (state.hung || import.generation != generation || !import.running) return;
    const auto end_import = [&] {
      import.running = false;
      ++import.generation;
    };

    if (position < import.entries.size()) {
      const ScenarioEntry& entry = import.entries[position];
      switch (entry.kind) {
        case ScenarioEntry::Kind::event:
          if (entry.event_name == "utterance") {
            // Collected for the import transcript; what the application sees is the progress.
            const Event utterance = Event::parse(entry.text);
            record_row(import.rows, utterance);
            std::int64_t processed = 0;
            if (auto end = utterance.find("end_ms"); end != utterance.end() && end->is_number_integer()) {
              processed = end->get<std::int64_t>();
            }
            // An utterance without an integer end_ms reports 0. The total is raised to the
            // processed time where needed, so progress cannot exceed it even if the scenario runs
            // past the audio.
            emit({{"event", "import_progress"},
                  {"stage", "transcribing"},
                  {"processed_ms", processed},
                  {"total_ms", std::max(import.total_ms, processed)}});
            break;
          }
          output_.line(entry.text);
          if (entry.event_name == "import_transcript") import.transcript_sent = true;
          // The scenario supplied its own outcome. Ending here skips the remaining entries and the
          // closing events below, so there is no second outcome.
          if (entry.event_name == "import_done" || entry.event_name == "import_failed") return end_import();
          break;
        case ScenarioEntry::Kind::raw:
          output_.line(entry.text);
          break;
        case ScenarioEntry::Kind::reject:
          import_failed(entry.text);
          return end_import();
        case ScenarioEntry::Kind::exit:
        case ScenarioEntry::Kind::signal:
          // Does not return, which is why no break follows.
          end_as_scripted(entry);
        case ScenarioEntry::Kind::hang:
          // The import stays marked as running; the hung flag is what keeps further steps from
          // doing anything.
          return go_silent(state, fmt::format("import scenario line {}", entry.line));
      }
      // Counted from the time this entry was due, not from now, so a late callback does not push
      // back all later entries. After the last entry, 100 ms pass before the closing events.
      const auto next = timeline_.later(
          due, position + 1 < import.entries.size() ? import.entries[position + 1].after : 100ms);
      timeline_.at(next, [this, generation, position, next] { import_step(generation, position + 1, next); });
      return;
    }

    // After the last entry: the transcript (unless the scenario sent one) and the outcome.
    emit({{"event", "import_progress"},
          {"stage", "finishing"},
          {"processed_ms", import.total_ms},
          {"total_ms", import.total_ms}});
    if (!import.transcript_sent) {
      // Sent with an empty name map, so names given by name_speaker during a recording are not
      // applied to an import.
      emit({{"event", "import_transcript"}, {"utterances", transcript_rows(import.rows, {})}});
    }
    emit({{"event", "import_done"}, {"cancelled", false}});
    end_import();
  });
}

// Rows collected so far are not sent; the cancelled import_done is the only answer. When nothing
// is running there is just a diagnostic, so a cancel that arrives too late adds no second
// import_done.
void Service::cancel_import() {
  with_state([&](State& state) {
    if (!state.import.running) {
      diagnostic("cancel_import: no import is running");
      return;
    }
    state.import.running = false;
    ++state.import.generation;
    emit({{"event", "import_done"}, {"cancelled", true}});
  });
}

}  // namespace corvalune::capture_standin
