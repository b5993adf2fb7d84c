#pragma once
// What one capture-service event leaves for the common end: the dispatcher applies the event to the
// recording state under its lock and fills an EventOutcome; the common end then stores, finishes and
// publishes after the lock is released.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/sentence.h"
#include "detected_meetings/start_refusal.h"
#include "sidecar/services.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {

// The members read from every event before its name is looked at.
struct EventFields {
  std::string name;  // `event`; empty when absent or the line was not an object
  std::string text;
  // `text_sentence`: what `text` says as a template and its values, when the service sends one.
  base::Sentence text_sentence;
  std::uint64_t index = 0;
  std::optional<std::uint64_t> recording_started_at_ms;
  std::optional<std::string> speaker;
  std::string source;  // normalised: trimmed, "system" when absent or empty
};

enum class StopOutcome { none, normal, abnormal };

enum class ImportOutcomeKind { done, cancelled, failed };

struct ImportOutcome {
  ImportOutcomeKind kind = ImportOutcomeKind::done;
  AudioImport record;
};

struct EventOutcome {
  // Transition flags.
  bool started_listening = false;
  StopOutcome stop_outcome = StopOutcome::none;
  bool recording_finished = false;
  bool newly_ready = false;
  bool pipeline_full = false;
  std::uint64_t word_count = 0;
  std::optional<int> diagnostic_kind;
  // The refusal of a listen, with the kind read from the recording state as the refusal came.
  std::optional<detected_meetings::StartRefusalError> rejection;
  std::optional<std::uint64_t> recording_started_at_ms;

  // Live and final transcript.
  std::optional<LiveUtterance> live_row;
  std::optional<std::vector<LiveUtterance>> final_transcript;
  std::optional<std::int64_t> translation_revisable_from_ms;
  std::string transcript_source;  // the source a transcript update concerns (normalised)

  // Audio import.
  std::optional<std::vector<LiveUtterance>> imported_transcript;
  std::int64_t imported_session_id = 0;  // the import's recording, with imported_transcript
  std::optional<ImportOutcome> import_outcome;
};

// Under the state lock, called by the dispatcher for the events of those names.
void apply_utterance_event(Services& services, CaptureStateRecord& state, const EventFields& fields,
                           const nlohmann::json& event, EventOutcome& outcome);
void apply_transcript_event(Services& services, CaptureStateRecord& state, const EventFields& fields,
                            const nlohmann::json& event, EventOutcome& outcome);
// import_progress, import_transcript, import_done, import_failed.
void apply_import_event(CaptureStateRecord& state, const EventFields& fields, const nlohmann::json& event,
                        EventOutcome& outcome);

// The common end, after the state lock is released: storing, finishing a stopped recording, the import's
// end, and the state emission.
void finish_event(Services& services, CaptureState& state, EventOutcome outcome);

}  // namespace corvalune::sidecar
