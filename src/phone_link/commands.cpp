/*
 * Handles the settings page's requests by changing the link's state, its stored devices or its
 * inbox, and answering with a freshly built view. Commands that change something need the link to
 * exist and also push the new state to the window; only the plain state query works without a
 * link. Device and pairing changes run under the link's lock, which the connection threads take as
 * well.
 */
#include "phone_link/commands.h"

#include "command/args.h"
#include "phone_link/listener.h"
#include "phone_link/pairing.h"
#include "phone_link/queue.h"
#include "phone_link/texts.h"

namespace corvalune::phone_link {
namespace {

using command::CommandCall;
using command::CommandValue;

// The link's slot can be empty, and then the command fails with the storage message. The shared
// pointer returned keeps the link alive until the command ends.
Result<std::shared_ptr<PhoneLink>> require_link(Services& services) {
  auto link = services.link.get();
  if (!link) return fail(uncoded, std::string(text::kStorageUnavailable));
  return link;
}

// For commands that have already called emit_state(): this builds the answer and pushes nothing.
CommandValue view_value(const std::shared_ptr<PhoneLink>& link) {
  return CommandValue{view(link.get())};
}

// Shows the changed state in the window and answers with the same view, built (and the inbox read) once.
CommandValue emitted_view(Services& services, const std::shared_ptr<PhoneLink>& link) {
  link->revision.changed();
  std::string state = view(link.get());
  // Must come before the return, which moves `state` away.
  emit_view(services, state);
  return CommandValue{std::move(state)};
}

Result<CommandValue> phone_link_state(Services& services, const CommandCall&) {
  // The temporary shared pointer lives until the whole expression ends, so the raw pointer stays
  // valid while the view is built. Without a link, view() is given null.
  return CommandValue{view(services.link.get().get())};
}

Result<CommandValue> set_phone_link_enabled(Services& services, const CommandCall& call) {
  const bool enabled = TRY(command::Args(call).boolean("enabled"));
  auto link = TRY(require_link(services));
  // A failure returns here, before anything is emitted or the import queue is started.
  TRY(start(*link, enabled));
  emit_state(services);
  if (enabled) spawn_import_queue(services);
  return view_value(link);
}

Result<CommandValue> start_phone_pairing(Services& services, const CommandCall&) {
  auto link = TRY(require_link(services));
  // The callback keeps a reference to `services`, which must therefore outlive the open pairing.
  TRY(open_pairing(*link, [&services] { emit_state(services); }));
  return emitted_view(services, link);
}

Result<CommandValue> cancel_phone_pairing(Services& services, const CommandCall&) {
  auto link = TRY(require_link(services));
  // A phone that sends its secret after this is answered "pairing_closed". With no pairing open
  // the reset changes nothing.
  link->locked([](LinkState& state) { state.pairing.reset(); });
  return emitted_view(services, link);
}

Result<CommandValue> remove_phone(Services& services, const CommandCall& call) {
  const std::string id = TRY(command::Args(call).string("id"));
  auto link = TRY(require_link(services));
  // Copying, saving and replacing happen under one lock, so a phone pairing meanwhile cannot be
  // lost from the list.
  TRY(link->locked([&](LinkState& state) -> Result<void> {
    std::vector<StoredDevice> kept;
    for (const StoredDevice& device : state.devices)
      if (device.id != id) kept.push_back(device);
    // An unknown id filters nothing out: with three phones, three are kept, and the equal sizes
    // give the error.
    if (kept.size() == state.devices.size()) return fail(uncoded, std::string(text::kNoSuchPhone));
    // Saved before the list in memory changes, so a failed save leaves the phone paired in memory.
    TRY(save_devices(link->settings, kept));
    state.devices = std::move(kept);
    return ok();
  }));
  return emitted_view(services, link);
}

Result<CommandValue> retry_phone_recordings(Services& services, const CommandCall&) {
  auto link = TRY(require_link(services));
  for (const InboxItem& item : sorted_inbox(link->inbox_dir))
    if (item.state == InboxState::failed)
      update_inbox_item(link->inbox_dir, item.id, InboxState::queued, std::nullopt);
  // Emitted once after the loop, however many recordings were queued again, and before the import
  // queue is started for them.
  emit_state(services);
  spawn_import_queue(services);
  return view_value(link);
}

// Touches failed recordings only; those in other states stay in the inbox.
Result<CommandValue> discard_phone_recordings(Services& services, const CommandCall&) {
  auto link = TRY(require_link(services));
  for (const InboxItem& item : sorted_inbox(link->inbox_dir))
    if (item.state == InboxState::failed) remove_inbox_item(*link, item.id);
  return emitted_view(services, link);
}

}  // namespace

// The names here match kCommands in the header entry for entry, so a command added to one list
// belongs in the other too.
Result<void> install_phone_link_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"phone_link_state", phone_link_state},
                           {"set_phone_link_enabled", set_phone_link_enabled},
                           {"start_phone_pairing", start_phone_pairing},
                           {"cancel_phone_pairing", cancel_phone_pairing},
                           {"remove_phone", remove_phone},
                           {"retry_phone_recordings", retry_phone_recordings},
                           {"discard_phone_recordings", discard_phone_recordings}});
}

}  // namespace corvalune::phone_link
