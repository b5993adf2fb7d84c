#pragma once
// The agendas as the application registers them: nothing to start or stop, only the page's agenda
// commands over the agendas folder of the data folder, and the two readers the modules that show an
// agenda (live assistance, briefings, the meeting workspace) use.

#include <memory>
#include <optional>
#include <string>

#include "agenda/agenda.h"
#include "agenda/commands.h"
#include "agenda/module_graph.h"
#include "base/data_folder.h"
#include "base/service_registry.h"
#include "command/module.h"

namespace corvalune::agenda {

// Where agendas live: the data folder start-up resolved, read at each call (no folder before start-up has
// resolved it).
Folder folder_of(const base::DataFolder& data_folder);
// The expected items of a calendar meeting's agenda for a prompt; none when there are none or the file
// is refused (the refusal goes to standard error, without the agenda's text).
std::optional<std::string> prompt_items(const base::DataFolder& data_folder,
                                        const std::optional<std::string>& key);

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);
// The start step: what saves cut short by an earlier end of the application left behind goes.
Result<void> tidy_unfinished_saves(Services& services, const base::StartContext&);

inline constexpr command::Module<Services> kModule{
    .component = {.name = graph::kGraph.name("agenda"),
                  .takes = base::takes<shell::ShellRef, base::DataFolder>,
                  .steps = {{"remove unfinished agenda saves", tidy_unfinished_saves}}},
    .build = build_services,
    .install = install_agenda_commands,
    .commands = kCommands};

}  // namespace corvalune::agenda
