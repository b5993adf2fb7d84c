/*
 * Starts, cancels and clears the transcription of an audio file into a new recording. A start
 * checks a snapshot of the capture state, inserts the recording row and marks it as in progress,
 * notes the import in the shared state, and only then sends the command to the sidecar. That order
 * lets the state name the recording before the service can report on it; if sending fails, the
 * earlier steps are undone. A picked file goes through the dialog first and then takes the same
 * path. Cancelling only sends a command, while dismissing changes the state and is refused during
 * a running import.
 */
#include "sidecar/audio_import.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "audio_start_time/file_start.h"
#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "command/args.h"
#include "shell/shell.h"
#include "sidecar/completion.h"
#include "sidecar/listening.h"
#include "sidecar/process.h"
#include "sidecar/protocol.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "store/titles_labels.h"

namespace corvalune::sidecar {
namespace {


// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character, so they are
    // not counted.
    if ((byte & 0xC0) == 0x80) continue;  // inside a character
    // Cuts only at the first byte of the next character, never inside one. With "aé€" and count 2,
    // the bytes start at 0, 1 and 3; at 3 two characters have been seen and the first three bytes,
    // "aé", are returned. Shorter text comes back whole.
    if (seen == count) return std::string(text.substr(0, at));
    ++seen;
  }
  return std::string(text);
}

Failure state_missing(std::string_view field) {
  return command::state_not_managed_text(field, "import_audio_file");
}

// The recording row of the import, made the store's recording in progress.
Result<std::int64_t> create_import_recording(store::StoreHandle& store, const AudioImportRequest& request,
                                             const std::optional<std::string>& title) {
  auto gate = TRY(store.write_gate());
  auto db = TRY(store.connection());
  // This lock is held until the function returns, so no other caller can find the slot empty
  // between the check and the assignment. If the insert fails, the slot has not been set yet and
  // no recording is left open.
  auto in_progress = TRY(store.in_progress().recording.lock());
  if (*in_progress) return fail(uncoded, std::string(audio_import_text::kRecordingOpen));
  auto insert = TRY(db->prepare("INSERT INTO sessions(started_at, title) VALUES (?1, ?2)"));
  TRY(insert.bind_all(request.started_at, title));
  TRY(insert.execute());
  *in_progress = db->last_insert_rowid();
  return **in_progress;
}

// A phone recording carries its platform as a label; failing to add it never fails the import.
void label_phone_recording(store::StoreHandle& store, std::int64_t recording, PhonePlatform platform) {
  // The lambda gives TRY something to return from: a failure in any step ends only the labelling
  // and is printed to stderr below.
  auto labelled = [&]() -> Result<void> {
    const std::string label =
        TRY(store::normalize_label(platform == PhonePlatform::android ? "Android" : "iPhone"));
    auto db = TRY(store.connection());
    auto insert = TRY(db->prepare("INSERT OR IGNORE INTO session_labels(session_id, label) VALUES (?1, ?2)"));
    TRY(insert.bind_all(recording, label));
    TRY(insert.execute());
    return ok();
  };
  if (auto done = labelled(); !done)
    fmt::print(stderr, "{}{}\n", audio_import_text::kPhoneNotLabelled, done.error().text());
}

nlohmann::json transcribe_file_command(Services& services, const std::filesystem::path& path) {
  nlohmann::json command;
  command["command"] = "transcribe_file";
  add_transcription_hints(services, command);
  // File names may hold bytes that are not UTF-8, and nlohmann throws when it serialises such a
  // string.
  command["path"] = base::to_valid_utf8(path.string());
  return command;
}

}  // namespace

// The specific reasons come first so that the user reads the one that applies; the general
// readiness test comes last. The answer holds only for this snapshot, as the state can change
// right after it.
Result<void> check_audio_import_allowed(const CaptureStateRecord& snapshot) {
  if (snapshot.phase == Phase::listening || snapshot.finalizing)
    return fail(uncoded, std::string(audio_import_text::kStopListening));
  if (snapshot.import_running()) return fail(uncoded, std::string(audio_import_text::kAnotherImport));
  if (snapshot.speaker_profiles_state == "enrolling") return fail(uncoded, std::string(audio_import_text::kEnrolling));
  if (!CaptureState::is_idle_ready(snapshot)) return fail(uncoded, CaptureState::preparation_text(snapshot));
  return ok();
}

std::string imported_file_title(const std::filesystem::path& path) {
  // Only the last extension goes: "talk.final.wav" becomes "talk.final". A name like ".wav" has no
  // extension by the rules of std::filesystem and stays ".wav".
  const std::string title(base::trim(base::to_valid_utf8(path.filename().stem().string())));
  return title.empty() ? std::string(audio_import_text::kDefaultTitle) : title;
}

Result<std::int64_t> start_audio_import(Services& services, AudioImportRequest request) {
  auto state = services.state.get();
  if (!state) return fail(state_missing("state"));
  auto sidecar = services.sidecar.get();
  if (!sidecar) return fail(state_missing("sidecar"));
  TRY(check_audio_import_allowed(state->snapshot()));
  auto store = services.store.get();
  if (!store) return fail(state_missing("store"));
  if (!store->is_open()) return fail(store->connection().error());

  std::optional<std::string> title;
  // An absent title is accepted and leaves the recording untitled, but one that is given and blank
  // is refused. This happens before the row is created, so a refusal has nothing to undo.
  if (request.title) {
    title = first_chars(base::trim(*request.title), kMaxImportTitleChars);
    if (base::is_blank(*title)) return fail(uncoded, std::string(audio_import_text::kNeedsName));
  }
  const std::int64_t id = TRY(create_import_recording(*store, request, title));
  if (request.phone_import_id) label_phone_recording(*store, id, request.platform);

  // Replaces the record of an earlier, finished import if one is still there. The state is
  // published after with_record has returned.
  state->with_record([&](CaptureStateRecord& s) {
    AudioImport running;
    running.session_id = id;
    running.title = request.display_title;
    running.stage = "decoding";
    running.phone_duration_ms = request.duration_ms;
    running.phone_import_id = request.phone_import_id;
    running.import_digest = request.import_digest;
    s.audio_import = std::move(running);
  });
  emit_state(services, *state);

  if (auto sent = send_command(*sidecar, transcribe_file_command(services, request.path)); !sent) {
    // Nothing of the import may stay behind: neither the record nor the empty recording.
    state->with_record([](CaptureStateRecord& s) { s.audio_import.reset(); });
    // The recording has been the store's recording in progress since its row was created, so it is
    // closed before it is deleted. Failures of both store steps are ignored so that the caller
    // gets the error from sending.
    base::ignore_failure(persist_imported_audio(*store, id, std::nullopt, std::nullopt),
                         "the recording is deleted next");
    base::ignore_failure(delete_recording(*store, id), "an empty recording left behind is harmless");
    emit_state(services, *state);
    return fail(sent.error());
  }
  return id;
}

std::optional<std::string> running_import(Services& services) {
  auto state = services.state.get();
  if (!state) return std::nullopt;
  // Both the test and the read use one snapshot, so the import cannot end between them.
  const CaptureStateRecord snapshot = state->snapshot();
  if (!snapshot.import_running()) return std::nullopt;
  return snapshot.audio_import->phone_import_id;
}

Result<std::optional<std::int64_t>> import_audio_file(Services& services, CaptureState& state) {
  // Checked before the dialog so that nobody picks a file in vain, and again in
  // start_audio_import, because the state may change while the dialog is open.
  TRY(check_audio_import_allowed(state.snapshot()));
  shell::FileFilter filter;
  filter.name = std::string(kAudioFilterName);
  for (std::string_view extension : kAudioExtensions) filter.extensions.emplace_back(extension);
  const auto chosen = services.shell().open_file_dialog(filter);
  if (!chosen) return std::optional<std::int64_t>();
  if (chosen->empty() || !chosen->is_absolute()) return fail(uncoded, std::string(audio_import_text::kNotLocalFile));

  // The capture service opens the file itself: it is given the file checked here (a regular file outside
  // the kernel's file systems), by the name the opened file has, not a link that may point elsewhere by then.
  auto file = base::open_regular_file(*chosen, std::numeric_limits<std::uintmax_t>::max());
  // Only this refusal ends the import here. After any other failure to open, the request keeps the
  // chosen path and takes the current time as its start.
  if (!file && file.error().code == base::FileRefusal::not_regular)
    return fail(uncoded, std::string(audio_import_text::kNotRegularFile));
  AudioImportRequest request;
  request.path = *chosen;
  if (file) {
    if (auto opened = base::opened_path(*file)) request.path = std::move(*opened);
  }
  // Taken from the chosen path, not the opened one, so a file picked through a link keeps the name
  // the user saw. The row's title is cut later but this one is not: a name of 150 characters is
  // stored with 120 and displayed in full.
  request.display_title = imported_file_title(*chosen);
  request.title = request.display_title;
  request.started_at = file ? audio_start_time::file_started_at(file->fd.get()) : base::clock().unix_seconds();
  return std::optional<std::int64_t>(TRY(start_audio_import(services, std::move(request))));
}

Result<void> cancel_audio_import(CaptureState& state, Sidecar& sidecar) {
  if (!state.snapshot().import_running()) return fail(uncoded, std::string(audio_import_text::kNoImportRunning));
  // Success means only that the command was sent; the import record is left untouched here and may
  // still count as running.
  return send_command(sidecar, nlohmann::json{{"command", "cancel_import"}});
}

Result<void> dismiss_audio_import(Services& services, CaptureState& state) {
  // The test and the removal share one with_record call, so an import that starts in between
  // cannot have its record wiped. With no record at all the call still succeeds and publishes the
  // state.
  const bool running = state.with_record([](CaptureStateRecord& s) {
    if (s.import_running()) return true;
    s.audio_import.reset();
    return false;
  });
  if (running) return fail(uncoded, std::string(audio_import_text::kStillRunning));
  emit_state(services, state);
  return ok();
}

}  // namespace corvalune::sidecar
