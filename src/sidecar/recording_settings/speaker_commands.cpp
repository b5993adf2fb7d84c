/*
 * Turns four commands into checks followed by JSON commands to the capture service. Naming a live
 * speaker is the one that waits for an answer: it collects the row ids of the label, registers a
 * promise under a fresh request id, sends the command and blocks until the promise is settled or
 * the wait runs out. Then it renames those ids in the store and last in the state. The other three
 * return once their command is sent. Input and state checks come before the send, so a call they
 * refuse changes nothing.
 */
#include "sidecar/recording_settings/speaker_commands.h"

#include <cstdint>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/text.h"
#include "command/args.h"
#include "sidecar/command_services.h"
#include "sidecar/process.h"
#include "sidecar/protocol.h"
#include "sidecar/reader.h"
#include "sidecar/state.h"
#include "speaker_attribution/speaker_attribution.h"
#include "store/recording_edits.h"
#include "store/speaker_label.h"
#include "store/store_handle.h"

namespace corvalune::sidecar {
namespace {

using command::CommandCall;
using command::CommandValue;

// Compared with the scalar count of the trimmed name; kProfileNameBounds spells out the same 60
// and has to change with it.
constexpr std::size_t kMaxNameChars = 60;

// The stable ids of the meeting-side live rows that carry `label`, in row order.
std::vector<std::string> rows_of_label(CaptureState& state, const std::string& label) {
  return state.with_record([&](CaptureStateRecord& s) {
    std::vector<std::string> ids;
    for (const auto& row : s.utterances) {
      // A microphone row is left out even if it carries the same label, and a row without a
      // speaker matches no label.
      if (row.source == "system" && row.speaker == label) ids.push_back(row.id);
    }
    return ids;
  });
}

// Sends name_speaker and waits for the service's answer; the pending entry lives only while waiting.
Result<void> confirm_voice_profile(Sidecar& sidecar, const std::string& label, const std::string& name) {
  // fetch_add returns the value before the addition, so a counter at 0 gives id 1, and concurrent
  // callers get different ids.
  const std::uint64_t id = sidecar.speaker_request_id.fetch_add(1) + 1;
  // The promise is registered before the command goes out; an answer that arrived ahead of its
  // entry would find nothing to fulfil.
  auto reply = sidecar.pending_speaker_names.with_locked([&](auto& pending) {
    std::promise<Result<void>> channel;
    auto future = channel.get_future();
    pending.insert_or_assign(id, std::move(channel));
    return future;
  });
  // Needed after a failed send, a timeout and an answer alike. Erasing an id that is already gone
  // does nothing.
  const auto forget = [&] {
    sidecar.pending_speaker_names.with_locked([&](auto& pending) { pending.erase(id); });
  };
  nlohmann::json command = {
      {"command", "name_speaker"}, {"request_id", id}, {"speaker", label}, {"name", name}};
  if (auto sent = send_command(sidecar, command); !sent) {
    forget();
    return sent;
  }
  // Readiness is recorded before forget(), because erasing an unfulfilled promise makes the future
  // ready with a broken_promise exception; asked afterwards, a timeout would look like an answer.
  const bool answered = reply.wait_for(sidecar.timings.speaker_name_wait) == std::future_status::ready;
  forget();
  if (!answered) return fail(uncoded, std::string(speaker_text::kNotConfirmed));
  try {
    return reply.get();
  } catch (const std::exception&) {
    // The channel went away unanswered: only the loss of the service drops an entry that way.
    return fail(uncoded, std::string(kSpeakerNameLostText));
  }
}

// An omitted speaker goes on as an empty optional, which name_speaker treats like a blank label
// and refuses with kNoSpeaker.
Result<CommandValue> name_speaker_command(Services& services, const CommandCall& call) {
  command::Args args(call);
  const auto speaker = TRY(args.optional_string("speaker"));
  const std::string name = TRY(args.string("name"));
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  TRY(name_speaker(services, *state, *sidecar, speaker, name));
  return CommandValue{};
}

Result<CommandValue> start_speaker_enrollment(Services& services, const CommandCall& call) {
  const std::string given = TRY(command::Args(call).string("name"));
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  // Trimmed before the bounds are tested, so a name of blanks alone counts as empty, and the
  // trimmed form is what is sent.
  const std::string name(base::trim(given));
  if (name.empty() || base::scalar_count(name) > kMaxNameChars)
    return fail(uncoded, std::string(speaker_text::kProfileNameBounds));
  if (store::is_generic_speaker_label(name)) return fail(uncoded, std::string(speaker_text::kReservedName));
  const auto snapshot = state->snapshot();
  if (snapshot.phase == Phase::listening) return fail(uncoded, std::string(speaker_text::kEnrolWhileListening));
  // An import that carries an error does not block enrolment; one without an error counts as still
  // running.
  if (snapshot.audio_import && !snapshot.audio_import->error)
    return fail(uncoded, std::string(speaker_text::kEnrolDuringImport));
  // The current status line serves as the refusal: after a restart, for example, the caller gets
  // "Preparing voice profiles…".
  if (snapshot.speaker_profiles_state != "idle" && snapshot.speaker_profiles_state != "ready")
    return fail(uncoded, snapshot.speaker_profiles_label);
  // Success here says that the command was sent, not that a voice was enrolled.
  TRY(send_command(*sidecar, {{"command", "enroll_speaker"}, {"name", name}}));
  return CommandValue{};
}

Result<CommandValue> cancel_speaker_enrollment(Services& services, const CommandCall& call) {
  auto sidecar = TRY(require_sidecar(services, call));
  TRY(send_command(*sidecar, {{"command", "cancel_speaker_enrollment"}}));
  return CommandValue{};
}

Result<CommandValue> delete_speaker_profile(Services& services, const CommandCall& call) {
  const std::string name = TRY(command::Args(call).string("name"));
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));
  if (state->snapshot().phase == Phase::listening) return fail(uncoded, std::string(speaker_text::kDeleteWhileListening));
  TRY(send_command(*sidecar, {{"command", "delete_speaker_profile"}, {"name", name}}));
  return CommandValue{};
}

}  // namespace

Result<void> name_speaker(Services& services, CaptureState& state, Sidecar& sidecar,
                          const std::optional<std::string>& speaker, std::string_view name) {
  const std::string label(base::trim(speaker.value_or("")));
  if (label.empty()) return fail(uncoded, std::string(speaker_text::kNoSpeaker));
  if (store::is_paragraph_local_label(label)) {
    return fail(uncoded, std::string(store::recording_edits_text::kParagraphLocalLabel));
  }
  const std::string person(base::trim(name));
  if (person.empty()) return fail(uncoded, std::string(store::recording_edits_text::kSpeakerNameEmpty));
  if (base::scalar_count(person) > kMaxNameChars) {
    return fail(uncoded, std::string(store::recording_edits_text::kSpeakerNameTooLong));
  }
  // Collected before the service is asked, both to refuse a label that no row carries and to fix
  // the set of rows that the store and the state then rename alike.
  const auto ids = rows_of_label(state, label);
  if (ids.empty()) return fail(uncoded, std::string(speaker_text::kNotPresent));

  TRY(confirm_voice_profile(sidecar, label, person));

  // The profile is saved: the store first, so rows shown renamed are rows stored renamed.
  if (auto store = services.store.get(); store && store->is_open()) {
    // Reached only with an open store; without one the names change in the state alone. When the
    // store fails, returning here keeps the old label in the state too, while the profile the
    // service confirmed stays.
    if (auto renamed = store::rename_live_speaker(*store, ids, person); !renamed) {
      return fail(uncoded, std::string(speaker_text::kRenameFailedPrefix) + renamed.error().text());
    }
  }
  // The rows are looked up again by id under the lock, so one that was removed during the wait is
  // simply not found.
  state.with_record([&](CaptureStateRecord& s) { CaptureState::rename_live_speaker(s, ids, person); });
  emit_state(services, state);
  return ok();
}

// The names repeat entries of kRecordingSettingsCommands, which holds the execution and the
// allowed windows of each.
Result<void> install_speaker_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {
                              {"name_speaker", name_speaker_command},
                              {"start_speaker_enrollment", start_speaker_enrollment},
                              {"cancel_speaker_enrollment", cancel_speaker_enrollment},
                              {"delete_speaker_profile", delete_speaker_profile},
                          });
}

}  // namespace corvalune::sidecar
