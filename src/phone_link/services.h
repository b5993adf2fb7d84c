#pragma once
// What the phone link reaches in the application: the shell (its state event), the store (settings
// rows, imported digests), the capture service bridge (imports, listening) and its own managed link, which
// is empty until set-up created it (and stays empty when the store could not open).

#include <filesystem>
#include <string>

#include "base/slot.h"
#include "phone_link/link.h"
#include "shell/shell.h"
#include "sidecar/services.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::base {
struct DataFolder;
}

namespace corvalune::phone_link {

struct Services {
  const shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
  sidecar::Services& capture;
  base::Slot<PhoneLink> link;
  // How set-up builds the link (tests bind loopback, use a memory keychain and short limits).
  LinkOptions options = {};
  // Where the link keeps its pairing, known once start-up has resolved it.
  const base::DataFolder* data_folder = nullptr;
};

// Set-up: creates the link (tidying its inbox), switches it on when the setting says so, and registers it.
void create_phone_link(Services& services, const std::filesystem::path& data_dir);
// Counts a change of the link that was made, and sends the view to the main window as
// "corvalune://phone-link"; nothing without a link.
void emit_state(Services& services);
// Sends `view` (the link's view, already built) to the main window as "corvalune://phone-link".
void emit_view(Services& services, std::string view);
// The capture service bridge's phone hooks over `services`; each does nothing while there is no link.
// Only refers to `services`, so it may be called before they are built.
sidecar::PhoneImportHooks capture_hooks(Services& services);

// Subscribes the import queue to the capture service's recordings: phone imports that waited for a free
// capture service start once it is free again.
void follow_recordings(Services& services);
// Stops the link's listener and threads (at exit).
void shutdown(Services& services);

}  // namespace corvalune::phone_link
