// Recording: listen starts playing the scenario's listen entries; stop plays its stop entries (or a short
// default finish) and ends with the final transcript and the ready state.

#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "service.h"

namespace corvalune::capture_standin {

using Json = nlohmann::json;
using Event = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Counts for the diagnostic only: a missing member, or one that is not an array, counts as 0
// instead of failing the command.
std::size_t array_size(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_array() ? it->size() : 0;
}

// The listening state, its line naming the scenario played.
Event listening_event(std::int64_t started_at_ms, const std::string& scenario) {
  Event event = {{"event", "state"}, {"state", "listening"}, {"recording_started_at_ms", started_at_ms}};
  put_line(event, base::sentence("Listening (capture stand-in: {0})", scenario));
  return event;
}

}  // namespace

// The checks run in order: phase first, then a running import, voice enrollment and a scenario
// error. Each refusal returns before the recording is reset, so a refused listen leaves the
// earlier recording's data as it was.
void Service::listen(const Json& command) {
  // Only the on/off flag and the counts are logged, not the vocabulary terms or the languages
  // themselves.
  diagnostic(fmt::format("listen: troubleshooting audio {}, {} vocabulary terms, {} guide languages",
                         bool_member(command, "save_audio").value_or(false) ? "on" : "off",
                         array_size(command, "hotwords"), array_size(command, "language_guide")));
  with_state([&](State& state) {
    // A refusal with a value goes with its sentence, so a page translates it by its template.
    const auto reject = [&](const base::Sentence& said) {
      nlohmann::ordered_json event = {{"event", "listen_rejected"}};
      if (said.has_values())
        put_line(event, said);
      else
        event["text"] = said.key;
      emit(event);
    };
    switch (state.phase) {
      case Phase::loading:
        return reject({"The capture stand-in is still preparing.", {}});
      // The confirmation repeats the stored start time, so a repeated listen does not restart the
      // recording's clock.
      case Phase::listening:
        // Already recording: confirm it again rather than starting over.
        emit(listening_event(state.recording.started_at_ms, scenario_.name));
        return;
      case Phase::finalizing:
        return reject({"The previous recording is still being finished.", {}});
      case Phase::ready:
        break;
    }
    if (state.import.running) return reject({"Finish or cancel the audio import before listening.", {}});
    if (state.enrolling) return reject({"Finish or cancel voice enrollment before listening.", {}});
    if (scenario_error_)
      return reject(base::sentence("The capture stand-in cannot play its scenario: {0}", *scenario_error_));

    // The generation is carried over the reset below and raised by one. Steps still waiting in the
    // timeline hold the old number and drop out. If the reset cleared it, a later recording could
    // reach a number that an old step still holds.
    const auto generation = state.recording.generation + 1;
    state.recording = Recording{};
    state.recording.generation = generation;
    const auto now = timeline_.now();
    // Only a reject in first place is handled here. The phase stays ready and no listening state
    // is sent; listen_step later sends the refusal when the entry is due.
    if (!listen_entries_.empty() && listen_entries_.front().kind == ScenarioEntry::Kind::reject) {
      // The scenario refuses this listen: no recording starts.
      const auto due = timeline_.later(now, listen_entries_.front().after);
      timeline_.at(due, [this, generation, due] { listen_step(generation, 0, due); });
      return;
    }
    // The phase and start time are set before the event goes out and before the first step is
    // scheduled, because stop and the scenario entries act on the phase.
    state.phase = Phase::listening;
    state.recording.started_at_ms = std::max<std::int64_t>(base::clock().unix_millis(), 0);
    emit(listening_event(state.recording.started_at_ms, scenario_.name));
    // Without listen entries the recording simply stays in the listening phase until stop.
    if (listen_entries_.empty()) return;
    const auto due = timeline_.later(now, listen_entries_.front().after);
    timeline_.at(due, [this, generation, due] { listen_step(generation, 0, due); });
  });
}

// Plays one entry and schedules the next, so at most one listen step per recording is waiting. The
// position is not checked before use: listen schedules position 0 only for a non-empty list, and
// the check below guards each following one.
void Service::listen_step(std::uint64_t generation, std::size_t position, Time due) {
  with_state([&](State& state) {
    // A stop, a new listen or a reject entry has raised the generation since this step was
    // scheduled, so the rest of the listen entries is dropped.
    if (state.hung || state.recording.generation != generation) return;
    if (!play_recording_entry(state, listen_entries_[position])) return;
    if (position + 1 >= listen_entries_.size()) return;
    // The next time counts from this entry's due time, not from when it ran, so late timers do not
    // add up. With delays of 100 ms and 200 ms at normal speed, the entries fall due 100 ms and
    // 300 ms after listen.
    const auto next = timeline_.later(due, listen_entries_[position + 1].after);
    timeline_.at(next, [this, generation, position, next] { listen_step(generation, position + 1, next); });
  });
}

void Service::stop(const Json& command) {
  const auto request_id = unsigned_member(command, "request_id");
  with_state([&](State& state) {
    // Captures the request id by value because a copy of this lambda runs from the timeline after
    // stop has returned.
    const auto progress = [this, request_id](const char* text) {
      Event event = {{"event", "stop_progress"}};
      if (request_id) event["request_id"] = *request_id;
      event["text"] = text;
      emit(event);
    };
    // A second stop while finishing gets a progress line with its own request id; the stored id
    // and the running finish stay unchanged.
    if (state.phase == Phase::finalizing) {
      progress("Still finishing the transcript (capture stand-in)…");
      return;
    }
    if (state.phase != Phase::listening) {
      // Nothing is recording: say where the service stands.
      if (state.phase == Phase::ready) emit({{"event", "state"}, {"state", "ready"}, {"text", "Ready"}});
      if (state.phase == Phase::loading) diagnostic("stop while preparing: nothing to stop");
      return;
    }
    state.phase = Phase::finalizing;
    // Raising the generation cuts off listen entries not yet played; the stop steps run under the
    // new number.
    const auto generation = ++state.recording.generation;
    state.recording.stop_request_id = request_id;
    // Cleared here so that only a transcript or state sent by the stop entries replaces the
    // closing ones; those played while listening do not count.
    state.recording.transcript_sent = false;
    state.recording.state_sent = false;
    progress("Finishing the transcript (capture stand-in)…");

    const auto now = timeline_.now();
    if (stop_entries_.empty()) {
      timeline_.at(timeline_.later(now, 300ms), [this, generation, progress] {
        with_state([&](State& later) {
          if (!later.hung && later.recording.generation == generation)
            progress("Matching speakers (capture stand-in)…");
        });
      });
      const auto finish = timeline_.later(now, 600ms);
      // Position 0 lies past the end of the empty list, which makes stop_step go straight to
      // finish_stop.
      timeline_.at(finish, [this, generation, finish] { stop_step(generation, 0, finish); });
      return;
    }
    const auto due = timeline_.later(now, stop_entries_.front().after);
    timeline_.at(due, [this, generation, due] { stop_step(generation, 0, due); });
  });
}

void Service::stop_step(std::uint64_t generation, std::size_t position, Time due) {
  with_state([&](State& state) {
    if (state.hung || state.recording.generation != generation) return;
    // Reached with the empty list of the default finish; otherwise the last entry leads to
    // finish_stop below.
    if (position >= stop_entries_.size()) return finish_stop(state);
    // An entry that returns false ends the stop without finish_stop, so neither the closing
    // transcript nor the ready state follows.
    if (!play_recording_entry(state, stop_entries_[position])) return;
    if (position + 1 >= stop_entries_.size()) return finish_stop(state);
    const auto next = timeline_.later(due, stop_entries_[position + 1].after);
    timeline_.at(next, [this, generation, position, next] { stop_step(generation, position + 1, next); });
  });
}

// The final transcript (unless the scenario sent its own), then ready (unless the scenario sent a state).
void Service::finish_stop(State& state) {
  if (!state.recording.transcript_sent) {
    Event rows = transcript_rows(state.recording.rows, state.recording.speaker_names);
    // The latest end among the rows, whatever their order: ends of 1500, 4200 and 3000 give 4200,
    // and no rows give 0. It is worked out before the rows are moved into the event.
    std::int64_t last_end = 0;
    for (const auto& row : rows) {
      if (auto end = row.find("end_ms"); end != row.end() && end->is_number_integer()) {
        last_end = std::max(last_end, end->get<std::int64_t>());
      }
    }
    emit({{"event", "transcript"},
          {"utterances", std::move(rows)},
          {"speakers_pending", false},
          {"partial_text", ""},
          {"translation_revisable_from_ms", last_end},
          {"source", "system"}});
  }
  if (!state.recording.state_sent) emit({{"event", "state"}, {"state", "ready"}, {"text", "Ready"}});
  // A phase set by a scripted state event stands; only one still finalizing becomes ready.
  if (state.phase == Phase::finalizing) state.phase = Phase::ready;
  // Retires this stop's number, so any step still holding it does nothing.
  ++state.recording.generation;
}

// Sends one entry and updates the recording to match. Returns true when the caller may go on to
// the next entry, false when the chain ends here. Both listen_step and stop_step use it, so rows
// that arrive during the finish are recorded too.
bool Service::play_recording_entry(State& state, const ScenarioEntry& entry) {
  switch (entry.kind) {
    case ScenarioEntry::Kind::event: {
      // The parse throws on malformed text, so an event entry must hold valid JSON.
      const Event event = Event::parse(entry.text);
      // The scenario cannot know the id of the stop request, so it is filled in here. An id
      // written in the scenario wins, and other events go out as their text stands.
      if (entry.event_name == "stop_progress" && state.recording.stop_request_id &&
          !event.contains("request_id")) {
        Event filled = event;
        filled["request_id"] = *state.recording.stop_request_id;
        emit(filled);
      } else {
        output_.line(entry.text);
      }
      if (entry.event_name == "utterance") {
        record_row(state.recording.rows, event);
      } else if (entry.event_name == "transcript") {
        state.recording.transcript_sent = true;
      } else if (entry.event_name == "listen_rejected") {
        // Unlike a reject entry, this leaves the generation alone, so the entries after it still
        // play.
        state.phase = Phase::ready;
      } else if (entry.event_name == "state") {
        state.recording.state_sent = true;
        std::string phase;
        if (auto it = event.find("state"); it != event.end() && it->is_string())
          phase = it->get<std::string>();
        if (phase == "ready") state.phase = Phase::ready;
        if (phase == "listening") state.phase = Phase::listening;
        // A loading state does not override listening, so a later stop still finishes the
        // recording.
        if (phase == "loading" && state.phase != Phase::listening) state.phase = Phase::loading;
      }
      return true;
    }
    case ScenarioEntry::Kind::raw:
      output_.line(entry.text);
      return true;
    case ScenarioEntry::Kind::reject:
      emit({{"event", "listen_rejected"}, {"text", entry.text}});
      state.phase = Phase::ready;
      // Together with the false result, this ends the recording: no further entry is scheduled and
      // waiting steps no longer match.
      ++state.recording.generation;
      return false;
    case ScenarioEntry::Kind::exit:
    case ScenarioEntry::Kind::signal:
      end_as_scripted(entry);
    case ScenarioEntry::Kind::hang:
      go_silent(state, fmt::format("scenario line {}", entry.line));
      return false;
  }
  return false;
}

// The entry's number is a signal for a signal entry and an exit status otherwise.
void Service::end_as_scripted(const ScenarioEntry& entry) {
  if (entry.kind == ScenarioEntry::Kind::signal) {
    diagnostic(fmt::format("ending on purpose by signal {} (scenario line {})", entry.number, entry.line));
    end_abruptly(1, entry.number);
  }
  diagnostic(
      fmt::format("ending on purpose with exit status {} (scenario line {})", entry.number, entry.line));
  end_abruptly(entry.number, 0);
}

// Keeps the latest version of each row at the place where its id first appeared: ids a, b, a give
// the order a, b with the second a's content. Only the members listed below are kept.
void Service::record_row(Rows& rows, const Event& utterance) {
  Event row = Event::object();
  for (const char* member : {"index", "id", "text", "source", "speaker", "start_ms", "end_ms"}) {
    if (auto it = utterance.find(member); it != utterance.end()) row[member] = *it;
  }
  std::string key;
  if (auto id = utterance.find("id");
      id != utterance.end() && id->is_string() && !base::is_blank(id->get<std::string>())) {
    // The prefixes keep the two kinds of key apart: a row whose id is "unnamed:1" gets the key
    // "id:unnamed:1". Rows without a usable id each get a new number, so they never replace one
    // another.
    key = "id:" + id->get<std::string>();
  } else {
    key = fmt::format("unnamed:{}", ++rows.unnamed);
  }
  if (!rows.by_key.contains(key)) rows.order.push_back(key);
  // The row is replaced whole, not merged: a member missing from the newer utterance is gone from
  // the transcript.
  rows.by_key[key] = base::json::to_compact_string(row);
}

// Expects each key in the order list to have its row, which record_row ensures by adding both
// together.
Event Service::transcript_rows(const Rows& rows, const std::map<std::string, std::string>& names) {
  Event list = Event::array();
  for (const auto& key : rows.order) {
    Event row = Event::parse(rows.by_key.at(key));
    // Labels named during the recording carry the name in the final transcript, as a real service would
    // once the voice profile exists. Microphone rows are the user's own.
    auto speaker = row.find("speaker");
    auto source = row.find("source");
    const bool microphone =
        source != row.end() && source->is_string() && base::trim(source->get<std::string>()) == "microphone";
    if (!microphone && speaker != row.end() && speaker->is_string()) {
      // Labels are matched without surrounding spaces; one that has no name stays as it was.
      if (auto name = names.find(std::string(base::trim(speaker->get<std::string>()))); name != names.end()) {
        *speaker = name->second;
      }
    }
    list.push_back(std::move(row));
  }
  return list;
}

}  // namespace corvalune::capture_standin
