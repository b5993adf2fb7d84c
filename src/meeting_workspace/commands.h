#pragma once
// The meeting workspace's commands: the recording's context (agenda and documents), attaching and
// removing its documents, and its chat drafts (listing, review before applying, dismissal). Applying a draft is save_meeting_summary's, with the
// draft check below handed to the summary commands by assembly.

#include <functional>

#include "agenda/agenda.h"
#include "base/slot.h"
#include "command/handler.h"
#include "meeting_workspace/documents.h"

namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::meeting_workspace {

struct Services {
  base::Slot<store::StoreHandle>& store;
  std::function<agenda::Folder()> folder;
  const shell::ShellRef* shell = nullptr;  // the file picker of an attach
  DocumentImporter import_document = {};
};

Result<void> install_workspace_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::meeting_workspace
