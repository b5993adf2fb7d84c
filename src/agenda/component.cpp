/*
 * Connects the agenda functions to the application's shared services. build_services hands the
 * commands a way to look up the data folder at each call, the start step uses the same lookup to
 * clear leftovers, and prompt_items turns a refusal into no agenda.
 */
#include "agenda/component.h"

#include <fmt/format.h>

#include "agenda/agenda_paths.h"
#include "base/data_folder.h"
#include "shell/shell.h"

namespace corvalune::agenda {

Folder folder_of(const base::DataFolder& data_folder) {
  if (data_folder.path.empty()) return Folder{std::nullopt};
  return Folder{data_folder.path};
}

std::optional<std::string> prompt_items(const base::DataFolder& data_folder,
                                        const std::optional<std::string>& key) {
  auto items = expected_items(folder_of(data_folder), key);
  if (!items) {
    fmt::print(stderr, "agenda: a meeting's agenda is not used: {}\n", items.error().text());
    return std::nullopt;
  }
  return *items;
}

Result<void> tidy_unfinished_saves(Services& services, const base::StartContext&) {
  // Without a data folder the step does nothing and still succeeds.
  if (const Folder folder = services.folder(); folder.data_dir) remove_unfinished_saves(*folder.data_dir);
  return ok();
}

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  // The inner parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  auto [shell, data_folder] = TRY((shared.take<shell::ShellRef, base::DataFolder>()));
  return std::unique_ptr<Services>(new Services{
      .shell = shell, .folder = [&data_folder = data_folder] { return folder_of(data_folder); }});
}

}  // namespace corvalune::agenda
