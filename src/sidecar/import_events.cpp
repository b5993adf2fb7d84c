/*
 * Import events are handled in two stages, split by the recording-state lock. Under the lock, an
 * event updates the running import record and copies what must outlive the lock into the outcome.
 * After release, the second stage reads that outcome, writes to the store and removes the
 * temporary audio, going back to the state through with_record when a store failure must be shown.
 * Rows are saved before the import's end is handled, because the way a recording is closed or
 * deleted depends on what it holds.
 */
#include "sidecar/import_events.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/json_record.h"
#include "search/index/backlog.h"
#include "sidecar/audio_import.h"
#include "sidecar/completion.h"
#include "sidecar/dispatch.h"
#include "sidecar/event_outcome.h"
#include "sidecar/process.h"
#include "sidecar/protocol.h"
#include "sidecar/services.h"
#include "sidecar/transcript_events.h"
#include "store/store_handle.h"

namespace corvalune::sidecar {

using base::json::signed_member;
namespace {

using nlohmann::json;

// The error_code overload keeps a failed removal from throwing, and a file that is already gone is
// no error, so a path may be passed twice.
void remove_file_quietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Writes the imported rows into the import's recording. A failure marks the import failed, asks the
// service to stop transcribing and closes the recording with what it holds.
void save_imported_transcript(Services& services, CaptureState& state, store::StoreHandle& store,
                              const EventOutcome& outcome) {
  auto save = [&]() -> Result<void> {
    // The gate is taken before the check and handed to the replacement, so one hold covers both.
    // It ends with this lambda, before a failure is handled below.
    auto gate = TRY(store.write_gate());
    // The import's recording may have been deleted meanwhile: its rows must not open a new recording.
    if (store.recording_in_progress() != outcome.imported_session_id) {
      return fail(uncoded, std::string(audio_import_text::kNoLongerOpen));
    }
    std::vector<store::TranscriptRow> rows;
    rows.reserve(outcome.imported_transcript->size());
    for (const auto& row : *outcome.imported_transcript) {
      rows.push_back({row.id, row.source, row.text, row.speaker, static_cast<std::int64_t>(row.index),
                      row.start_ms, row.end_ms});
    }
    return store.replace_session_utterances(gate, rows);
  };
  auto saved = save();
  if (saved) return;

  // The store's own sentence, when it said one, goes inside so the page translates the reason too.
  base::Sentence message = base::sentence(kSavingImportFailed, saved.error().whole_sentence());
  // Yields the session id when this call marks the import failed. An import that has ended or
  // already carries an error yields nothing, so the first error stays and the cancel command and
  // closing below are skipped.
  auto recording = state.with_record([&](CaptureStateRecord& current) -> std::optional<std::int64_t> {
    auto& running = current.audio_import;
    if (!running || running->error) return std::nullopt;
    running->stage = "failed";
    // For a store reason of "disk full", the text becomes "Saving the imported transcript failed:
    // disk full".
    running->error = message.text();
    running->error_sentence = message;
    // Taking the path out of the record means the import's later end finds no file to remove.
    if (auto path = std::exchange(running->temporary_audio_path, std::nullopt)) remove_file_quietly(*path);
    return running->session_id;
  });
  if (!recording) return;
  if (auto sidecar = services.sidecar.get())
    base::ignore_failure(send_command(*sidecar, json{{"command", "cancel_import"}}),
                         "the capture service stops the import with its own end");
  base::ignore_failure(persist_imported_audio(store, *recording, std::nullopt, std::nullopt),
                       "a stopped import keeps what it saved");
}

}  // namespace

void apply_import_event(CaptureStateRecord& state, const EventFields& fields, const nlohmann::json& event,
                        EventOutcome& outcome) {
  auto& running = state.audio_import;
  if (fields.name == "import_progress") {
    if (!running) return;
    if (const json* stage = base::json::find_member(event, "stage"); stage && stage->is_string())
      running->stage = stage->get<std::string>();
    // A progress event without a usable number leaves the previous value standing.
    if (auto processed = signed_member(event, "processed_ms")) running->processed_ms = *processed;
    if (auto total = signed_member(event, "total_ms")) running->total_ms = *total;
  } else if (fields.name == "import_transcript") {
    // Once the import has an error, later rows are dropped, so they are not written after a failed
    // save.
    if (!running || running->error) return;
    static const json kNone;
    const json* listed = base::json::find_member(event, "utterances");
    outcome.imported_transcript = read_transcript_rows(listed ? *listed : kNone);
    // The id is copied now because the save runs after the lock is released, when the running
    // record may have changed or gone.
    outcome.imported_session_id = running->session_id;
  } else if (fields.name == "import_done") {
    const json* cancelled = base::json::find_member(event, "cancelled");
    // A missing or non-boolean member counts as not cancelled, so the import is taken as done.
    const bool was_cancelled = cancelled && cancelled->is_boolean() && cancelled->get<bool>();
    if (!running) return;
    outcome.import_outcome = ImportOutcome{
        was_cancelled ? ImportOutcomeKind::cancelled : ImportOutcomeKind::done, std::move(*running)};
    // Moving from the record leaves the optional engaged; without the reset an emptied import
    // would still seem to be running.
    running.reset();
  } else if (fields.name == "import_failed") {
    if (!running) return;
    running->stage = "failed";
    running->error = fields.text.empty() ? std::string(kImportFailedText) : fields.text;
    // The sentence is kept only if it renders to exactly the error shown. When the event's text is
    // empty and the fallback is used, a sentence saying something else is therefore ignored.
    if (fields.text_sentence.has_values() && fields.text_sentence.text() == *running->error)
      running->error_sentence = fields.text_sentence;
    // The record stays, so the failure shows until the user dismisses it.
    outcome.import_outcome = ImportOutcome{ImportOutcomeKind::failed, *running};
    outcome.diagnostic_kind = kImportFailedDiagnostic;
  }
}

void finish_import_event(Services& services, CaptureState& state, const EventOutcome& outcome) {
  if (!outcome.imported_transcript && !outcome.import_outcome) return;
  // The audio file is removed before the store is looked at, so it goes even when the store is
  // closed.
  if (outcome.import_outcome && outcome.import_outcome->record.temporary_audio_path) {
    remove_file_quietly(*outcome.import_outcome->record.temporary_audio_path);
  }
  auto store = services.store.get();
  if (!store || !store->is_open()) return;

  if (outcome.imported_transcript) save_imported_transcript(services, state, *store, outcome);
  if (!outcome.import_outcome) return;

  const AudioImport& record = outcome.import_outcome->record;
  const std::int64_t id = record.session_id;
  PhoneImportOutcome phone;
  switch (outcome.import_outcome->kind) {
    case ImportOutcomeKind::failed: {
      base::ignore_failure(persist_imported_audio(*store, id, std::nullopt, std::nullopt),
                           "a failed import keeps what it saved");
      // A failed import keeps what it saved; one that saved nothing leaves no empty recording behind.
      auto first = store->session_utterances_page(id, 1, 0);
      // Deletion needs a successful read that found no rows; if the read itself fails, the
      // recording stays.
      if (first && first->empty())
        base::ignore_failure(delete_recording(*store, id), "an empty recording left behind is harmless");
      phone = {PhoneImportOutcome::Kind::failed, record.error.value_or(std::string(kImportFailedText))};
      break;
    }
    case ImportOutcomeKind::cancelled:
      base::ignore_failure(persist_imported_audio(*store, id, std::nullopt, std::nullopt),
                           "the recording is deleted next");
      base::ignore_failure(delete_recording(*store, id),
                           "a cancelled import leaves at worst an empty recording");
      phone.kind = PhoneImportOutcome::Kind::cancelled;
      break;
    case ImportOutcomeKind::done: {
      // Only a completed import passes its duration and digest; the failed and cancelled ends pass
      // neither.
      auto closed = persist_imported_audio(*store, id, record.phone_duration_ms, record.import_digest);
      if (closed) {
        services.observers.import_saved(id);
        search::index::start_backlog_catchup();
        break;
      }
      base::ignore_failure(delete_recording(*store, id), "an empty recording left behind is harmless");
      AudioImport failed = record;
      failed.stage = "failed";
      failed.error = std::string(kClosingImportFailed) + closed.error().text();
      phone = {PhoneImportOutcome::Kind::failed, *failed.error};
      // The import_done event has already cleared the running record, so a failed copy is put back
      // to make the error visible in the state.
      state.with_record([&](CaptureStateRecord& current) { current.audio_import = std::move(failed); });
      break;
    }
  }
  // Reached after each of the three outcomes, once the store work is over; imports without a phone
  // id, or with no callback set, end here silently.
  if (record.phone_import_id && services.phone.finish_import)
    services.phone.finish_import(*record.phone_import_id, phone);
}

}  // namespace corvalune::sidecar
