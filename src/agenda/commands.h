#pragma once
// The agenda commands of the frontend: the state, the text for editing, the default draft, saving with a
// check that nobody changed the file meanwhile, opening it in the user's editor, importing a chosen file
// and deleting it.

#include <functional>

#include "agenda/agenda.h"
#include "command/handler.h"
#include "shell/shell.h"

namespace corvalune::agenda {

struct Services {
  const shell::ShellRef& shell;  // the file picker and the opener
  // The agendas' data folder, resolved at each call.
  std::function<Folder()> folder;
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"agenda_state", 13, command::kSync},
    {"editable_agenda", 13, command::kSync},
    {"agenda_draft", 13, command::kSync},
    {"save_agenda", 13, command::kSync},
    {"open_agenda", 13, command::kSync},
    {"choose_agenda", 13, command::kTask},
    {"delete_agenda", 13, command::kSync},
};

Result<void> install_agenda_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::agenda
