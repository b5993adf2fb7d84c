#pragma once
// The stand-in service: the in-memory state a real capture service keeps (phase, recording, import, devices,
// voice profiles, dictation, built-in model) and the answers to every command. Commands arrive on the
// reader thread; timed steps (scenarios, imports, enrolment, dictation, delayed model replies) run on the
// timeline. Both change the state and write their events under the state lock, so events leave in the
// order the state changed.

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/sentence.h"
#include "output.h"
#include "reply_book.h"
#include "scenario.h"
#include "settings.h"
#include "timeline.h"

namespace corvalune::capture_standin {

class Service {
 public:
  Service(const Settings& settings, Output& output, Timeline& timeline);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the scenario and the reply book and schedules the start-up sequence (loading → ready).
  void start_up();
  // One command line as read from standard input (without its line feed).
  void handle_line(std::string_view line);
  // True once the service went silent on purpose (hang knob or scenario); it then reads nothing more.
  bool hung();

 private:
  enum class Phase { loading, ready, listening, finalizing };
  enum class Dictation { idle, listening, decoding };

  // Rows of a transcript in the order they first appeared; a row sent again under the same id replaces
  // the earlier version. Rows are kept as compact JSON objects.
  struct Rows {
    std::vector<std::string> order;
    std::map<std::string, std::string> by_key;
    std::uint64_t unnamed = 0;  // rows without an id each get a key of their own
  };

  struct Recording {
    std::uint64_t generation = 0;  // steps of an earlier recording or phase do nothing
    std::int64_t started_at_ms = 0;
    Rows rows;
    std::map<std::string, std::string> speaker_names;  // live label → name given with name_speaker
    std::optional<std::uint64_t> stop_request_id;
    bool transcript_sent = false;  // by the scenario's stop entries
    bool state_sent = false;
  };

  struct Import {
    std::uint64_t generation = 0;
    bool running = false;
    std::vector<ScenarioEntry> entries;
    std::int64_t total_ms = 0;
    Rows rows;
    bool transcript_sent = false;
  };

  struct Model {
    bool available = false;
    bool download_required = false;
    bool downloading = false;
    // With a load time in the book, the model starts unloaded and loads for a retaining consumer or a
    // request; the last consumer released at once unloads it again.
    bool loaded = true;
    bool loading = false;
    std::uint64_t load_generation = 0;
    double progress = 0;
    std::uint64_t download_generation = 0;
    std::set<std::string> retained;                  // consumers that asked to keep the model loaded
    std::map<std::string, std::uint64_t> pending;    // llm_generate id → the reply's token
    std::map<std::string, std::uint64_t> embedding;  // embed id → the reply's token
    std::uint64_t next_token = 0;
    ReplyUses reply_uses;  // by reply: how often a limited reply answered
  };

  struct State {
    Phase phase = Phase::loading;
    bool hung = false;
    Recording recording;
    Import import;
    std::optional<std::string> microphone_device_id;
    bool bypass_echo_cancellation = false;
    std::vector<std::string> profiles;
    std::optional<std::string> enrolling;  // the profile being recorded
    std::uint64_t enrolment_generation = 0;
    Dictation dictation = Dictation::idle;
    std::uint64_t dictation_generation = 0;
    std::optional<std::string> dictation_language;
    Model model;
  };

  using Time = Timeline::Clock::time_point;

  // service.cpp: dispatch, start-up, devices, voice profiles, dictation.
  void dispatch(const nlohmann::json& command, const std::string& name);
  void start_up_step(int step);
  void emit(const nlohmann::ordered_json& event);
  template <class F>
  void with_state(F&& f);
  void go_silent(State& state, std::string_view why);
  void emit_storage();
  void emit_pipeline();
  void emit_audio_devices(const State& state);
  // `line`, when given, is what the status says of the last change (a profile saved, a failure).
  void emit_profiles(const State& state, std::string_view phase, double progress,
                     const base::Sentence& line = {});
  void set_audio_devices(const nlohmann::json& command);
  void name_speaker(const nlohmann::json& command);
  void enroll_speaker(const nlohmann::json& command);
  void enrolment_step(std::uint64_t generation, int step);
  void cancel_speaker_enrollment();
  void delete_speaker_profile(const nlohmann::json& command);
  void dictate_start(const nlohmann::json& command);
  void dictate_stop();
  void dictate_cancel();

  // service_recording.cpp: listen, stop and the scenario player.
  void listen(const nlohmann::json& command);
  void stop(const nlohmann::json& command);
  void listen_step(std::uint64_t generation, std::size_t position, Time due);
  void stop_step(std::uint64_t generation, std::size_t position, Time due);
  void finish_stop(State& state);
  // Plays one entry of a recording; false when it ended the recording.
  bool play_recording_entry(State& state, const ScenarioEntry& entry);
  // The exit and signal controls of a scenario.
  [[noreturn]] static void end_as_scripted(const ScenarioEntry& entry);
  void record_row(Rows& rows, const nlohmann::ordered_json& utterance);
  nlohmann::ordered_json transcript_rows(const Rows& rows, const std::map<std::string, std::string>& names);

  // service_import.cpp: transcribe_file, cancel_import and the import player.
  void transcribe_file(const nlohmann::json& command);
  void cancel_import();
  void import_step(std::uint64_t generation, std::size_t position, Time due);
  // A failure that carries a reason goes with its sentence, so a page translates it by its template; a
  // fixed one (or a scenario's scripted rejection) goes as its text alone.
  void import_failed(const base::Sentence& said);
  void import_failed(std::string_view text);

  // service_models.cpp: the built-in model and embeddings, answered from the reply book.
  void llm_generate(const nlohmann::json& command);
  void note_unanswered(std::string_view consumer, std::string_view system, std::string_view user,
                       std::optional<std::string_view> unmatched = std::nullopt);
  void llm_cancel(const nlohmann::json& command);
  void llm_retain(const nlohmann::json& command, bool retain);
  void llm_download();
  // Starts loading when the model is installed, unloaded and not loading yet; the time left until it is
  // loaded.
  std::chrono::milliseconds begin_load(State& state);
  void download_step(std::uint64_t generation, int step, Timeline::Clock::time_point started);
  void emit_llm_status(const State& state);
  void embed(const nlohmann::json& command);
  void embed_cancel(const nlohmann::json& command);

  const Settings& settings_;
  Output& output_;
  Timeline& timeline_;
  // Read once by start_up(), before any command or step can use them.
  Scenario scenario_;
  std::optional<std::string> scenario_error_;
  std::vector<ScenarioEntry> listen_entries_;
  // The scenario's dictation: events played after dictate_start, and the final "ready" event of a stop.
  std::vector<ScenarioEntry> dictation_entries_;
  std::optional<std::string> dictation_ready_;
  std::vector<ScenarioEntry> stop_entries_;
  ReplyBook book_;
  base::Guarded<State> state_;
};

template <class F>
void Service::with_state(F&& f) {
  if (auto done = state_.try_with_locked(std::forward<F>(f)); !done) diagnostic(done.error().text());
}

// Reading command members: a member of another type counts as absent.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name);
// A status event's line as the application shows it ("text") and as a page translates it ("text_sentence":
// its template and values).
void put_line(nlohmann::ordered_json& event, const base::Sentence& said);
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* name);
std::optional<bool> bool_member(const nlohmann::json& object, const char* name);

}  // namespace corvalune::capture_standin
