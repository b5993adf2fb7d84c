/*
 * Answers the page's commands on import sources by changing one source's slot under the slots'
 * lock and replying with a fresh snapshot. A command that names a source reads that word before it
 * takes the imports, so a bad word fails before anything is touched. Connect, cancel and
 * disconnect raise the slot's generation, which marks work begun under an older number as stale.
 * Changes are announced after the lock is released.
 */
#include "connected_import/commands.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/sentence.h"
#include "command/args.h"

namespace corvalune::connected_import {
namespace {

using command::CommandCall;
using command::CommandValue;

Result<std::shared_ptr<ConnectedImports>> imports_of(Services& services, const CommandCall& call) {
  return command::require(services.imports, call, "imports");
}

// Wraps the parser's reason in a text that also names the command and the argument.
Result<ImportSource> source_argument(const CommandCall& call) {
  const std::string word = TRY(command::Args(call).string("source"));
  auto source = parse_source(word);
  if (!source) return fail(command::invalid_args_text(call.name, "source", source.error().text()));
  return *source;
}

Result<CommandValue> snapshot_value(ConnectedImports& imports) {
  return CommandValue{snapshot_json(TRY(imports.snapshot()))};
}

Result<CommandValue> connected_import_state(Services& services, const CommandCall& call) {
  auto imports = TRY(imports_of(services, call));
  return snapshot_value(*imports);
}

// The signing_in test and the claim on the slot happen in one locked step, so of two connects
// arriving together only one passes; the other gets the refusal.
command::CommandResult connect_import_source(Services& services, const CommandCall& call) {
  const ImportSource source = TRY(source_argument(call));
  auto imports = TRY(imports_of(services, call));
  const std::string_view brand = spec_of(source).brand;
  auto generation =
      imports->slots().with_locked([&](Slots& slots) -> Result<std::uint64_t, command::CommandError> {
        SourceSlot& slot = slots[slot_index(source)];
        if (slot.signing_in)
          return fail(uncoded, base::sentence("{0} sign-in is already open in your browser.", brand));
        // The new number goes on to spawn_sign_in and ties that sign-in to this attempt: from 4
        // the attempt carries 5, and a cancel then moves the slot to 6.
        ++slot.generation;
        slot.signing_in = true;
        slot.cancel_requested = false;
        slot.phase = SourcePhase::authorizing;
        slot.error.reset();
        slot.progress.reset();
        slot.sync_running = false;
        return slot.generation;
      });
  if (!generation) return fail(generation.error());
  imports->announce();
  if (auto started = imports->spawn_sign_in(source, *generation); !started)
    return fail(uncoded, fmt::format("start {} sign-in: {}", brand, started.error().text()));
  return TRY(snapshot_value(*imports));
}

Result<CommandValue> cancel_import_source_connect(Services& services, const CommandCall& call) {
  const ImportSource source = TRY(source_argument(call));
  auto imports = TRY(imports_of(services, call));
  imports->slots().with_locked([&](Slots& slots) {
    SourceSlot& slot = slots[slot_index(source)];
    // With no sign-in open the slot stays as it is, so a late cancel cannot disturb a finished
    // connection; the answer is still a snapshot.
    if (!slot.signing_in) return;
    ++slot.generation;
    slot.signing_in = false;
    slot.cancel_requested = true;
    // Credentials of an earlier sign-in survive the cancelling of a new one, so the source falls
    // back to connected when it has them.
    slot.phase = slot.credentials ? SourcePhase::connected : SourcePhase::disconnected;
    slot.error.reset();
    slot.progress.reset();
    slot.sync_running = false;
  });
  imports->announce();
  return snapshot_value(*imports);
}

command::CommandResult sync_import_source(Services& services, const CommandCall& call) {
  const ImportSource source = TRY(source_argument(call));
  auto imports = TRY(imports_of(services, call));
  auto asked = imports->slots().with_locked([&](Slots& slots) -> Result<void, command::CommandError> {
    SourceSlot& slot = slots[slot_index(source)];
    if (!slot.credentials) return fail(uncoded, base::sentence("Connect {0} first.", spec_of(source).brand));
    // Makes the sync due at once. While one is running the due time is left alone, and the request
    // still succeeds.
    if (!slot.sync_running) slot.next_sync_due = base::clock().monotonic_now();
    return ok();
  });
  if (!asked) return fail(asked.error());
  // Wakes whoever waits on the slots, so a changed due time is noticed without waiting out the old
  // one.
  imports->slots().notify_all();
  imports->announce();
  return TRY(snapshot_value(*imports));
}

Result<CommandValue> disconnect_import_source(Services& services, const CommandCall& call) {
  const ImportSource source = TRY(source_argument(call));
  auto imports = TRY(imports_of(services, call));
  // The generation moves on before the stored sign-in goes, so a sign-in or sync finishing meanwhile
  // can no longer write it back (their keychain writes check the generation under the same lock).
  imports->slots().with_locked([&](Slots& slots) {
    SourceSlot& slot = slots[slot_index(source)];
    ++slot.generation;
    slot.signing_in = false;
    slot.cancel_requested = true;
    slot.credentials.reset();
    slot.next_sync_due.reset();
    slot.without_transcript = 0;
    slot.error.reset();
    slot.phase = SourcePhase::disconnected;
    slot.progress.reset();
    slot.sync_running = false;
  });
  auto removed = integrations::connection_keychain::remove_credential(imports->credential_home(), storage_of(source));
  // The removal ran outside the lock, so the slot is locked again to record its failure. This
  // comes before the announcement, so that a snapshot read because of it already carries the
  // error.
  if (!removed)
    imports->slots().with_locked(
        [&](Slots& slots) { slots[slot_index(source)].error = removed.error().text(); });
  imports->slots().notify_all();
  imports->announce();
  // Returned last: waiters and listeners learn of the disconnection even when the stored
  // credential could not be removed.
  if (!removed) return fail(removed.error());
  return snapshot_value(*imports);
}

}  // namespace

// Needs two calls because one list holds handlers of a single type: connect and sync return
// CommandResult, the other three Result<CommandValue>. If the first call fails, the second list is
// not installed.
Result<void> install_connected_import_commands(command::Registrar& registrar, Services& services) {
  TRY(command::install<Services>(
      registrar, services,
      {{"connect_import_source", connect_import_source}, {"sync_import_source", sync_import_source}}));
  return command::install<Services>(registrar, services,
                                    {{"connected_import_state", connected_import_state},
                                     {"cancel_import_source_connect", cancel_import_source_connect},
                                     {"disconnect_import_source", disconnect_import_source}});
}

}  // namespace corvalune::connected_import
