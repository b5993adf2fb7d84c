/*
 * Turns calls from the page into actions on the shared capture state, the capture service handle
 * and the store, and turns the outcome into a reply. The handlers keep nothing between calls: each
 * looks up the objects it needs through the require functions, and TRY ends the command with the
 * first failure, before any later step runs. Replies that carry a title or an id are built as
 * text, with null for none. The function at the end binds each command name to its handler.
 */
#include "sidecar/recording_control_commands.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "command/args.h"
#include "command/handler.h"
#include "detected_meetings/handled.h"
#include "sidecar/audio_import.h"
#include "sidecar/command_services.h"
#include "sidecar/listening.h"
#include "sidecar/process.h"
#include "sidecar/state.h"
#include "sidecar/stop_reminder_answer.h"
#include "sidecar/transcript_events.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "store/titles_labels.h"

namespace corvalune::sidecar {
namespace {

using command::CommandCall;
using command::CommandValue;

// The recording state on request: the same object every state broadcast carries.
Result<CommandValue> ui_state(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  // Read before the snapshot on purpose. A change that lands between the two reads then gives
  // newer content under an older revision; the other order could put a newer revision on older
  // content.
  const std::uint64_t revision = state->revision().current();
  return CommandValue{CaptureState::view_json(state->snapshot(), revision)};
}

Result<CommandValue> toggle_listen(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  TRY(toggle_listening(services, *state, *sidecar));
  return CommandValue{};
}

Result<CommandValue> start_listen(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  // The order of the test matters: the phone import is asked to pause only when the phase is not
  // listening already. If that call returns true, the command succeeds here without calling
  // start_listening.
  if (state->snapshot().phase != Phase::listening && pause_phone_import_for_listening(services, true))
    return CommandValue{};
  TRY(base::as_text(start_listening(services, *state, *sidecar)));
  return CommandValue{};
}

Result<CommandValue> stop_listen(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  // A stop that arrives while the last one is still finalizing sends nothing more, but it still
  // reaches the check below, so a repeated stop also reports unsaved rows. A stop that fails
  // returns its own error and skips that check.
  if (!state->snapshot().finalizing) TRY(stop_listening(services, *state, *sidecar));
  // The stop went out, but a recording whose rows the store still holds (a full disk) is not saved:
  // the reply says so and why instead of success.
  if (auto store = services.store.get(); store && store->is_open()) {
    if (auto reason = store->unsaved_rows_reason()) return fail(uncoded, base::sentence(kSavingTranscriptFailed, *reason).text());
  }
  return CommandValue{};
}

Result<CommandValue> retry_transcription_engine(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  TRY(restart_audio_setup(*sidecar, services, state));
  return CommandValue{};
}

// Outside the listening phase the reply is empty. While listening, the title comes from the open
// recording's row, or from the pending title when no recording is open in the store yet.
Result<CommandValue> active_recording_title(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  auto store = TRY(require_store(services, call));
  if (state->snapshot().phase != Phase::listening) return CommandValue{};
  // Taken before the branch, so a store without a connection fails the command even when only the
  // pending title would be read.
  auto db = TRY(store->connection());
  std::optional<std::string> title;
  if (auto open = store->recording_in_progress()) {
    // A lambda, so that a failure in any of its TRY steps lands in read_title and gets the prefix
    // below instead of leaving the handler bare.
    auto read = [&]() -> Result<std::optional<std::string>> {
      auto query = TRY(db->prepare("SELECT title FROM sessions WHERE id = ?1"));
      TRY(query.bind(1, *open));
      if (!TRY(query.step())) return std::optional<std::string>();
      return query.column_optional_text(0);
    };
    auto read_title = read();
    if (!read_title) return fail(uncoded, "read a recording name: " + read_title.error().text());
    title = std::move(*read_title);
  } else {
    // The lambda returns by value, so the title is copied under the lock and used after it is
    // released.
    title = store->in_progress().pending_title.with_locked(
        [](std::optional<std::string>& pending) { return pending; });
  }
  return CommandValue{title ? base::json::value_to_string(*title) : "null"};
}

Result<CommandValue> rename_active_recording(Services& services, const CommandCall& call) {
  const std::string given = TRY(command::Args(call).string("title"));
  auto state = TRY(require_state(services, call));
  auto store = TRY(require_store(services, call));
  if (state->snapshot().phase != Phase::listening)
    return fail(uncoded, std::string(listening_text::kNameNeedsListening));
  // Asks for the connection only to pass on the error that explains why the store is closed.
  if (!store->is_open()) return fail(store->connection().error());
  // The running recording takes the title, or the one about to start keeps it.
  const std::string title = TRY(detected_meetings::queue_pending(*store, given));
  // Replies with the title queue_pending returned, which need not equal the text given.
  return CommandValue{base::json::value_to_string(title)};
}

Result<CommandValue> answer_stop_reminder(Services& services, const CommandCall& call) {
  command::Args args(call);
  const std::string key = TRY(args.string("key"));
  const bool stop = TRY(args.boolean("stop"));
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  TRY(answer_recording_stop_reminder(services, *state, *sidecar, key, stop));
  return CommandValue{};
}

Result<CommandValue> import_audio_file_command(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  const auto id = TRY(import_audio_file(services, *state));
  // An import that yields id 42 replies 42; one that succeeds without an id replies null.
  return CommandValue{id ? std::to_string(*id) : "null"};
}

Result<CommandValue> cancel_audio_import_command(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  TRY(cancel_audio_import(*state, *sidecar));
  return CommandValue{};
}

Result<CommandValue> dismiss_audio_import_command(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  TRY(dismiss_audio_import(services, *state));
  return CommandValue{};
}

}  // namespace

Result<void> install_recording_control_commands(command::Registrar& registrar, Services& services) {
  // These names are the same set as in kRecordingControlCommands, though in another order. A
  // command added, renamed or removed here needs the same change there.
  return command::install(registrar, services,
                          {
                              {"ui_state", ui_state},
                              {"toggle_listen", toggle_listen},
                              {"start_listen", start_listen},
                              {"stop_listen", stop_listen},
                              {"retry_transcription_engine", retry_transcription_engine},
                              {"active_recording_title", active_recording_title},
                              {"rename_active_recording", rename_active_recording},
                              {"answer_recording_stop_reminder", answer_stop_reminder},
                              {"import_audio_file", import_audio_file_command},
                              {"cancel_audio_import", cancel_audio_import_command},
                              {"dismiss_audio_import", dismiss_audio_import_command},
                          });
}

}  // namespace corvalune::sidecar
