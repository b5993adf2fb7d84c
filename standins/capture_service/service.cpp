/*
 * Turns command lines into changes of one locked state and into event lines on the output.
 * start_up reads the scenario and reply book into members, then puts the loading steps on the
 * timeline. handle_line parses a line and dispatch picks the handler by name. Work that takes time
 * is a callback on the timeline, which enters with_state again and first checks that it is still
 * wanted. For enrolment and dictation that check compares a generation number, taken when the step
 * was scheduled, with the one in the state, so a cancel need not remove callbacks that are already
 * waiting.
 */
#include "service.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "local_files.h"

namespace corvalune::capture_standin {

using Json = nlohmann::json;
using Event = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// A name from outside, safe for one diagnostic line: JSON-quoted and cut short.
std::string shown(std::string_view name) {
  // The cut counts bytes of the raw name, before quoting, so the quotes and escapes can make the
  // result longer than 64 characters.
  return base::json::to_compact_string(Json(std::string(name.substr(0, 64))));
}

// The event carries progress as a fraction from 0 to 1 while the sentence shows a whole
// percentage: 0.4 is shown as 40%. The cast drops any remainder instead of rounding.
nlohmann::ordered_json loading_event(double progress) {
  nlohmann::ordered_json event = {{"event", "state"}, {"state", "loading"}, {"progress", progress}};
  put_line(event, base::sentence("Preparing transcription (capture stand-in) · {0}%",
                                 static_cast<int>(progress * 100)));
  return event;
}

}  // namespace

// Assigning through the key replaces a "text" the event already has and leaves it at its place in
// the ordered object. emit_profiles relies on this: it creates the event with an empty text and
// fills it in here.
void put_line(nlohmann::ordered_json& event, const base::Sentence& said) {
  event["text"] = said.text();
  event["text_sentence"] = {{"key", said.key}, {"args", said.args}};
}

std::optional<std::string> string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The JSON parser stores a non-negative integer as unsigned, so 7 is accepted, while -7, 7.0 and
// "7" all come back as nullopt.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<bool> bool_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Service::Service(const Settings& settings, Output& output, Timeline& timeline)
    : settings_(settings), output_(output), timeline_(timeline) {}

void Service::emit(const Event& event) {
  output_.event(event);
}

// Takes the locked state, so it is called from inside with_state. Setting hung is what stops the
// timed steps: each chain tests it before it emits or schedules anything more.
void Service::go_silent(State& state, std::string_view why) {
  state.hung = true;
  diagnostic(fmt::format("going silent on purpose ({}): no more events, no more commands read", why));
  output_.fall_silent();
}

bool Service::hung() {
  auto hung = state_.with_locked_const([](const State& state) { return state.hung; });
  return hung;
}

// ---- start-up ------------------------------------------------------------------------------------------

void Service::start_up() {
  diagnostic(fmt::format("starting, process {}; this stand-in records no audio and transcribes nothing",
                         ::getpid()));
  diagnostic(fmt::format("data folder {}", settings_.data_dir.string()));
  diagnostic(fmt::format("transcription pipeline requested: {}",
                         settings_.pipeline.empty() ? "automatic" : settings_.pipeline));
  diagnostic(fmt::format("troubleshooting audio flag (CORVALUNE_DEBUG_AUDIO): {}",
                         settings_.debug_audio.empty() ? "not set" : settings_.debug_audio));
  diagnostic(fmt::format("model download source: {}",
                         settings_.hf_endpoint.empty() ? "the default" : settings_.hf_endpoint));
  if (settings_.hf_token_present) diagnostic("a Hugging Face token is in the environment; it is not used");
  for (const auto& warning : settings_.warnings) diagnostic(warning);

  // A scenario that was named but cannot be loaded leaves scenario_ without entries. The demo
  // meeting does not take its place, so the error is reported and start-up goes on.
  if (settings_.scenario) {
    auto loaded = load_scenario(*settings_.scenario);
    if (loaded) {
      scenario_ = std::move(*loaded);
    } else {
      scenario_error_ = loaded.error().text();
      diagnostic(fmt::format("the scenario cannot be played: {}", loaded.error().text()));
    }
  } else {
    scenario_ = demo_scenario();
  }
  // Splits the scenario into separate lists, keeping the file order within each, because an
  // entry's delay counts from the entry before it in the same phase. Dictation is tested first, so
  // on_stop plays no part for those entries.
  for (const auto& entry : scenario_.entries) {
    if (entry.on_dictation) {
      const bool ready = base::json::parse(entry.text).value_or(Json()).value("state", Json()) == "ready";
      if (!ready) {
        dictation_entries_.push_back(entry);
      } else if (!dictation_ready_) {
        // Only the first "ready" event is kept, and only its JSON text. Its delay is not used,
        // since dictate_stop answers after a fixed 300 ms.
        dictation_ready_ = entry.text;
      }
      continue;
    }
    (entry.on_stop ? stop_entries_ : listen_entries_).push_back(entry);
  }
  if (!scenario_error_) {
    diagnostic(fmt::format("scenario: {} ({} entries while listening, {} after stop), speed {}",
                           scenario_.name, listen_entries_.size(), stop_entries_.size(), settings_.speed));
  }

  if (settings_.replies) {
    auto loaded = load_reply_book(*settings_.replies);
    if (loaded) {
      book_ = std::move(*loaded);
      diagnostic(fmt::format("reply book {}: {}, {}", settings_.replies->filename().string(),
                             book_.llm ? fmt::format("{} model replies", book_.llm->replies.size())
                                       : std::string("no built-in model"),
                             book_.embed ? "embeddings"
                                         : "embeddings only for the search-core stand-in's model"));
    } else {
      diagnostic(
          fmt::format("the reply book cannot be used, so no model is available: {}", loaded.error().text()));
    }
  } else {
    diagnostic("no reply book (CORVALUNE_CAPTURE_REPLIES): no built-in model; embeddings only for the "
               "search-core stand-in's model");
  }
  // Without a model in the reply book, the model fields keep their defaults and the model stays
  // unavailable.
  with_state([&](State& state) {
    state.profiles = load_profile_names(settings_.data_dir);
    if (book_.llm) {
      state.model.available = book_.llm->available;
      state.model.download_required = book_.llm->download_required;
      state.model.progress = state.model.available ? 1.0 : 0.0;
      // A load time of zero means there is nothing to wait for, so the model counts as loaded from
      // the start. With any other load time it begins unloaded.
      state.model.loaded = book_.llm->load_time.count() == 0;
    }
  });

  // Scheduled last, because the steps read the members filled above without taking a lock for
  // them.
  timeline_.after(0ms, [this] { start_up_step(0); });
}

// Loading in four steps, 150 ms apart at normal speed: what a service preparing its models reports.
void Service::start_up_step(int step) {
  // One call handles one step and schedules the next, all under the state lock. Returning early on
  // hung also ends the chain, as the next step is then not scheduled.
  with_state([&](State& state) {
    if (state.hung) return;
    switch (step) {
      case 0:
        emit(loading_event(0.0));
        emit_storage();
        emit_pipeline();
        emit_audio_devices(state);
        emit({{"event", "diarization"}, {"state", "loading"}, {"progress", 0.0}, {"text", ""}});
        emit_profiles(state, "loading", 0.0);
        break;
      case 1:
        emit(loading_event(0.4));
        emit({{"event", "diarization"}, {"state", "loading"}, {"progress", 0.5}, {"text", ""}});
        break;
      case 2:
        emit(loading_event(0.8));
        emit({{"event", "diarization"}, {"state", "ready"}, {"progress", 1.0}, {"text", ""}});
        if (!state.enrolling) emit_profiles(state, "ready", 1.0);
        break;
      default:
        // Until this assignment the phase is loading, which makes enroll_speaker and
        // transcribe_file refuse their work.
        state.phase = Phase::ready;
        emit({{"event", "state"}, {"state", "ready"}, {"text", "Ready"}});
        diagnostic("ready");
        // The misbehaving lines that tests ask for, once the service is ready.
        if (settings_.array) output_.line(R"(["notice","a JSON array line from the capture stand-in"])");
        // Passed to the output as finished text instead of as a JSON event, because nlohmann's
        // dump throws on invalid UTF-8 by default.
        if (settings_.non_utf8) {
          output_.line("{\"event\":\"notice\",\"text\":\"invalid UTF-8 follows: \xC3\x28 \xFF\xFE\"}");
        }
        if (settings_.huge_bytes > 0) {
          emit({{"event", "notice"},
                {"text",
                 "A very long line from the capture stand-in: " + std::string(settings_.huge_bytes, 'x')}});
        }
        // Going silent comes last so that the ready event and the lines requested above are
        // written first.
        if (settings_.hang) go_silent(state, "CORVALUNE_CAPTURE_HANG");
        return;
    }
    // Reached by steps 0 to 2 through their break; the default case returns before it. Ready
    // therefore follows the first step after three waits, 450 ms at normal speed.
    timeline_.after(150ms, [this, step] { start_up_step(step + 1); });
  });
}

void Service::emit_storage() {
  // Starting from an explicit array makes the member [] when there are no folders; a
  // default-constructed value would be null.
  Event folders = Event::array();
  for (const auto& [kind, path] : model_folders(settings_.data_dir))
    folders.push_back({{"kind", kind}, {"path", path.string()}});
  emit({{"event", "storage"}, {"folders", std::move(folders)}});
}

// There is no GPU here: the light pipeline runs unless the full one was asked for by name.
void Service::emit_pipeline() {
  Event event = {{"event", "pipeline"}};
  if (settings_.pipeline == "full") {
    event.update({{"active", "full"}, {"provider", "hybrid"}, {"requested", "full"}});
  } else if (settings_.pipeline == "nemotron-light") {
    event.update({{"active", "nemotron-light"}, {"provider", "cpu"}, {"requested", "lightweight"}});
  } else {
    // Taken for an empty setting and also for any name not matched above. The two cases differ
    // only in auto_light below, which is true just for the empty setting.
    event.update({{"active", "nemotron-light"},
                  {"provider", "cpu"},
                  {"requested", "automatic"},
                  {"fallback_reason", "gpu_unavailable"}});
  }
  event["auto_light"] = settings_.pipeline.empty();
  event["switchable"] = true;
  emit(event);
}

// ---- commands ------------------------------------------------------------------------------------------

void Service::handle_line(std::string_view line) {
  // Blank lines are skipped without a diagnostic. Every other line that cannot be dispatched
  // leaves one and produces no event, so a malformed command gets no answer on the output.
  if (base::is_blank(line)) return;
  auto parsed = base::json::parse(line);
  if (!parsed) {
    diagnostic(fmt::format("ignored a command line that is not JSON ({} bytes): {}", line.size(),
                           parsed.error().text()));
    return;
  }
  if (!parsed->is_object()) {
    diagnostic("ignored a command line that is not a JSON object");
    return;
  }
  const auto name = string_member(*parsed, "command");
  if (!name) {
    diagnostic("ignored a command without a string member \"command\"");
    return;
  }
  // The delay is spent before dispatch and outside the state lock. It holds up this command and
  // the ones behind it, while timed steps can go on emitting.
  if (settings_.slow.count() > 0) std::this_thread::sleep_for(settings_.slow);
  // An exception from a handler, such as a JSON type error, costs only this command; the caller
  // can go on to the next line.
  try {
    dispatch(*parsed, *name);
  } catch (const std::exception& error) {
    diagnostic(fmt::format("the command {} failed inside the stand-in: {}", shown(*name), error.what()));
  }
}

// Names are compared exactly, including case. Each match returns at once, so the last line sees
// only names that nothing above accepted. A handler that changes or reports state enters
// with_state itself; dispatch holds no lock.
void Service::dispatch(const Json& command, const std::string& name) {
  if (name == "listen") return listen(command);
  if (name == "stop") return stop(command);
  if (name == "transcribe_file") return transcribe_file(command);
  if (name == "cancel_import") return cancel_import();
  if (name == "audio_devices") return with_state([&](State& state) { emit_audio_devices(state); });
  if (name == "set_audio_devices") return set_audio_devices(command);
  if (name == "name_speaker") return name_speaker(command);
  if (name == "enroll_speaker") return enroll_speaker(command);
  if (name == "cancel_speaker_enrollment") return cancel_speaker_enrollment();
  if (name == "delete_speaker_profile") return delete_speaker_profile(command);
  if (name == "dictate_start") return dictate_start(command);
  if (name == "dictate_stop") return dictate_stop();
  if (name == "dictate_cancel") return dictate_cancel();
  if (name == "llm_generate") return llm_generate(command);
  if (name == "llm_cancel") return llm_cancel(command);
  if (name == "llm_retain") return llm_retain(command, true);
  if (name == "llm_release") return llm_retain(command, false);
  if (name == "llm_workload") return;  // a hint for scheduling; the stand-in has nothing to schedule
  if (name == "llm_download") return llm_download();
  if (name == "llm_status") return with_state([&](State& state) { emit_llm_status(state); });
  if (name == "embed") return embed(command);
  if (name == "embed_cancel") return embed_cancel(command);
  diagnostic(fmt::format("ignored the unknown command {}", shown(name)));
}

// ---- audio devices -------------------------------------------------------------------------------------

void Service::emit_audio_devices(const State& state) {
  // Listed afresh each time, as a real service enumerates its inputs; the stand-in records from none.
  Event devices = Event::array();
  for (const auto& device : capture_devices(settings_.pcm_list))
    devices.push_back({{"id", device.id}, {"name", device.name}, {"is_default", device.is_default}});
  Event event = {{"event", "audio_devices"}, {"devices", std::move(devices)}};
  // Both branches are wrapped in Event because the conditional needs one common type. No chosen
  // device is sent as null, so the member is present either way.
  event["device_id"] = state.microphone_device_id ? Event(*state.microphone_device_id) : Event(nullptr);
  event["bypass_echo_cancellation"] = state.bypass_echo_cancellation;
  emit(event);
}

// The device member has three meanings: absent keeps the current device, null clears the choice,
// and text sets it. The id is not compared with the listed devices. The full device status is
// emitted in each case, so a command with a wrongly typed member is answered with the values still
// in force.
void Service::set_audio_devices(const Json& command) {
  with_state([&](State& state) {
    if (auto it = command.find("microphone_device_id"); it != command.end()) {
      if (it->is_string()) {
        state.microphone_device_id = it->get<std::string>();
      } else if (it->is_null()) {
        state.microphone_device_id.reset();
      } else {
        diagnostic("set_audio_devices: microphone_device_id is neither text nor null; kept the device");
      }
    }
    if (auto bypass = bool_member(command, "bypass_echo_cancellation"))
      state.bypass_echo_cancellation = *bypass;
    emit_audio_devices(state);
  });
}

// ---- voice profiles ------------------------------------------------------------------------------------

void Service::emit_profiles(const State& state, std::string_view phase, double progress,
                            const base::Sentence& line) {
  Event event = {{"event", "speaker_profiles"}, {"state", phase}, {"progress", progress}, {"text", ""}};
  // An empty key is the default argument and means there is nothing to say; the text then stays
  // empty and no text_sentence is added.
  if (!line.key.empty()) put_line(event, line);
  event["profiles"] = state.profiles;
  emit(event);
}

// The answer is matched to the command by request_id, so without one only a diagnostic is
// possible. With one, exactly one speaker_name_result is built, saved or failed, and emitted
// before any new profile list.
void Service::name_speaker(const Json& command) {
  const auto request_id = unsigned_member(command, "request_id");
  if (!request_id) {
    diagnostic("name_speaker without a request_id cannot be answered");
    return;
  }
  // A member that is missing, of another type or only blanks ends up as an empty string here, so
  // all three get the same failure below.
  const std::string label(base::trim(string_member(command, "speaker").value_or("")));
  const std::string name(base::trim(string_member(command, "name").value_or("")));
  with_state([&](State& state) {
    Event reply = {{"event", "speaker_name_result"}, {"request_id", *request_id}};
    if (label.empty()) {
      reply.update({{"state", "failed"}, {"text", "The voice profile needs a speaker label."}});
    } else if (name.empty()) {
      // The branches are ordered so that save_profile runs only when both the label and the name
      // are present. The state is changed only after the write succeeded.
      reply.update({{"state", "failed"}, {"text", "The voice profile needs a name."}});
    } else if (auto saved = save_profile(settings_.data_dir, name); !saved) {
      diagnostic(fmt::format("the voice profile was not written: {}", saved.error().text()));
      reply.update({{"state", "failed"}, {"text", "The voice profile could not be saved."}});
    } else {
      // The label is tied to the name for this recording only, while the profile list below
      // outlives it. Naming a second label "Ana" adds another label entry but no second profile.
      state.recording.speaker_names[label] = name;
      if (std::ranges::find(state.profiles, name) == state.profiles.end()) state.profiles.push_back(name);
      reply["state"] = "saved";
    }
    emit(reply);
    // During an enrolment the "ready" status is held back, since it would look like the end of
    // that enrolment. The new name is not lost: the next enrolment status carries the whole list.
    if (reply["state"] == "saved" && !state.enrolling) emit_profiles(state, "ready", 1.0);
  });
}

// Enrolment listens for 8 seconds at normal speed; the stand-in only counts them down.
void Service::enroll_speaker(const Json& command) {
  const std::string name(base::trim(string_member(command, "name").value_or("")));
  with_state([&](State& state) {
    // A second request does not replace the first. The name being enrolled and its countdown stay
    // as they are, and the status is merely repeated with progress 0.
    if (state.enrolling) {
      emit_profiles(state, "enrolling", 0.0);
      return;
    }
    // The three phases named here leave ready as the only one in which an enrolment can start. A
    // refusal is still answered with a profile status, so the sender is not left waiting.
    if (name.empty() || state.phase == Phase::listening || state.phase == Phase::finalizing ||
        state.phase == Phase::loading) {
      diagnostic("enroll_speaker refused: no name, or the service is preparing or recording");
      emit_profiles(state, state.phase == Phase::loading ? "loading" : "ready",
                    state.phase == Phase::loading ? 0 : 1);
      return;
    }
    state.enrolling = name;
    // The callback keeps this number. After a cancel and a new start the counter has moved on, say
    // from 5 to 7, and a step still holding 5 does nothing.
    const auto generation = ++state.enrolment_generation;
    emit_profiles(state, "enrolling", 0.0);
    timeline_.after(2000ms, [this, generation] { enrolment_step(generation, 1); });
  });
}

void Service::enrolment_step(std::uint64_t generation, int step) {
  with_state([&](State& state) {
    if (state.hung || state.enrolment_generation != generation || !state.enrolling) return;
    // Steps 1, 2 and 3 report 0.25, 0.5 and 0.75 after 2, 4 and 6 seconds; step 4, at 8 seconds,
    // saves the profile. The step is divided by 4.0 because an integer division would give 0 each
    // time.
    if (step < 4) {
      emit_profiles(state, "enrolling", step / 4.0);
      timeline_.after(2000ms, [this, generation, step] { enrolment_step(generation, step + 1); });
      return;
    }
    base::Sentence line;
    if (auto saved = save_profile(settings_.data_dir, *state.enrolling); !saved) {
      diagnostic(fmt::format("the enrolled voice profile was not written: {}", saved.error().text()));
      line = base::sentence("Could not save voice profile: {0}", saved.error().text());
    } else {
      if (std::ranges::find(state.profiles, *state.enrolling) == state.profiles.end())
        state.profiles.push_back(*state.enrolling);
      line = base::sentence("Voice profile saved for {0}", *state.enrolling);
    }
    // Cleared only after the last use of the name above. A failed save ends the enrolment too: the
    // status goes back to ready and the sentence tells the reason.
    state.enrolling.reset();
    emit_profiles(state, "ready", 1.0, line);
  });
}

void Service::cancel_speaker_enrollment() {
  with_state([&](State& state) {
    if (state.enrolling) {
      state.enrolling.reset();
      // Makes the step that is still on the timeline stale, so it cannot advance an enrolment
      // started soon after this cancel.
      ++state.enrolment_generation;
    }
    emit_profiles(state, state.phase == Phase::loading ? "loading" : "ready",
                  state.phase == Phase::loading ? 0 : 1);
  });
}

// The name is used as given, without the trimming that name_speaker and enroll_speaker apply.
// Without a name nothing is deleted, but the current status is still sent.
void Service::delete_speaker_profile(const Json& command) {
  const auto name = string_member(command, "name");
  with_state([&](State& state) {
    base::Sentence line;
    if (name) {
      if (auto deleted = delete_profile(settings_.data_dir, *name); !deleted) {
        diagnostic(fmt::format("the voice profile was not deleted: {}", deleted.error().text()));
        line = base::sentence("Could not delete voice profile: {0}", deleted.error().text());
      } else {
        // Removed from the list only after the stored profile was deleted, so a failed deletion
        // leaves the name visible.
        std::erase(state.profiles, *name);
      }
    }
    emit_profiles(state, state.enrolling ? "enrolling" : "ready", state.enrolling ? 0 : 1, line);
  });
}

// ---- dictation -----------------------------------------------------------------------------------------

void Service::dictate_start(const Json& command) {
  auto language = string_member(command, "language");
  // Only a language code goes back into the dictated text.
  if (language && (language->size() != 2 ||
                   !std::ranges::all_of(*language, [](char c) { return c >= 'a' && c <= 'z'; }))) {
    language.reset();
  }
  with_state([&](State& state) {
    // A running dictation is not restarted: its generation and language stay, and the sender is
    // told its current state.
    if (state.dictation != Dictation::idle) {
      diagnostic("dictate_start while dictating; the running dictation goes on");
      emit({{"event", "dictation"},
            {"state", state.dictation == Dictation::listening ? "listening" : "decoding"}});
      return;
    }
    state.dictation = Dictation::listening;
    state.dictation_language = language;
    const auto generation = ++state.dictation_generation;
    emit({{"event", "dictation"}, {"state", "listening"}});
    // Holds the generation by value and is asked again when a preview comes due. A preview
    // scheduled before a stop or cancel then finds another generation and is dropped. It must be
    // given the state locked at that moment.
    auto still_listening = [this, generation](State& later) {
      return !later.hung && later.dictation_generation == generation && later.dictation == Dictation::listening;
    };
    if (dictation_entries_.empty()) {
      // What the scripted speaker says, in the language the dictation was started in (the window's).
      const std::string said = language == "zh" ? "脚本听写预览" : "Scripted dictation preview";
      timeline_.after(400ms, [this, still_listening, said] {
        with_state([&](State& later) {
          if (!still_listening(later)) return;
          emit({{"event", "dictation"}, {"state", "preview"}, {"text", said}});
        });
      });
      return;
    }
    // The scenario's own previews, each after the one before, while this dictation still listens.
    std::chrono::milliseconds at{0};
    // All previews are scheduled now, so the relative delays are added up: delays of 200 and 300
    // ms play 200 and 500 ms after the start. Each callback owns a copy of its line.
    for (const ScenarioEntry& entry : dictation_entries_) {
      at += entry.after;
      timeline_.after(at, [this, still_listening, line = entry.text] {
        with_state([&](State& later) {
          if (still_listening(later)) emit(nlohmann::ordered_json::parse(line));
        });
      });
    }
  });
}

void Service::dictate_stop() {
  with_state([&](State& state) {
    // A repeated stop is ignored, because the first one already has its answer on the timeline and
    // a second would produce two results.
    if (state.dictation == Dictation::decoding) return;
    if (state.dictation == Dictation::idle) {
      // Nothing was dictating (the service may have restarted): end whatever the application still waits for.
      emit({{"event", "dictation"}, {"state", "cancelled"}});
      return;
    }
    state.dictation = Dictation::decoding;
    // Cuts off previews that are still waiting, so none can follow the decoding event.
    const auto generation = ++state.dictation_generation;
    emit({{"event", "dictation"}, {"state", "decoding"}});
    timeline_.after(300ms, [this, generation] {
      with_state([&](State& later) {
        // The generation alone is enough here: a cancel advances it, and dictate_start leaves it
        // alone while decoding.
        if (later.hung || later.dictation_generation != generation) return;
        // Set to idle before the result is emitted, in both branches, so the next dictate_start
        // begins a new dictation.
        later.dictation = Dictation::idle;
        if (dictation_ready_) {
          // The scenario's event is sent with its content as written; the language of the
          // dictation does not alter it.
          emit(nlohmann::ordered_json::parse(*dictation_ready_));
          return;
        }
        emit({{"event", "dictation"},
              {"state", "ready"},
              {"text", fmt::format("Scripted dictation from the capture stand-in ({}).",
                                   later.dictation_language.value_or("no language"))}});
      });
    });
  });
}

// Works from any dictation state and answers with "cancelled" even when idle. The new generation
// disarms both waiting previews and a waiting result.
void Service::dictate_cancel() {
  with_state([&](State& state) {
    state.dictation = Dictation::idle;
    ++state.dictation_generation;
    emit({{"event", "dictation"}, {"state", "cancelled"}});
  });
}

}  // namespace corvalune::capture_standin
