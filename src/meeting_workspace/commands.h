#pragma once
// The meeting workspace's commands: the recording's context (agenda and documents) and its chat drafts
// (listing, review before applying, dismissal). Applying a draft is save_meeting_summary's, with the
// draft check below handed to the summary commands by assembly.

#include <functional>

#include "agenda/agenda.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::meeting_workspace {

struct Services {
  base::Slot<store::StoreHandle>& store;
  std::function<agenda::Folder()> folder;
};

Result<void> install_workspace_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::meeting_workspace
