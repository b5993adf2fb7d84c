#pragma once
// The meeting workspace's commands: the recording's context (agenda and documents), attaching and
// removing its documents, and its chat drafts (listing, review before applying, dismissal). Applying a
// draft is save_meeting_summary's, with the draft check (`draft_sources`) this module provides to the
// summary commands.

#include <functional>

#include "agenda/agenda.h"
#include "base/slot.h"
#include "command/handler.h"
#include "meeting_workspace/documents.h"
#include "summary/commands.h"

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
  // The sources of a chat draft that is still current, shared with the summary commands.
  summary::DraftSources draft_sources = {};
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"meeting_context_drafts", 13, command::kSync},
    {"review_meeting_draft", 13, command::kSync},
    {"dismiss_meeting_draft", 13, command::kSync},
    {"meeting_context", 13, command::kSync},
    {"attach_meeting_document", 13, command::kTask},
    {"remove_meeting_document", 13, command::kSync},
};

Result<void> install_workspace_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::meeting_workspace
