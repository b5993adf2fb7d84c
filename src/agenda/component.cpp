#include "agenda/component.h"

#include <fmt/format.h>

#include "base/environment.h"
#include "platform/app_paths.h"
#include "shell/shell.h"

namespace corvalune::agenda {

Folder folder_of(const base::Environment& environment) {
  auto dir = platform::app_data_dir(environment);
  return Folder{dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt};
}

std::optional<std::string> prompt_items(const base::Environment& environment,
                                        const std::optional<std::string>& key) {
  auto items = expected_items(folder_of(environment), key);
  if (!items) {
    fmt::print(stderr, "agenda: a meeting's agenda is not used: {}\n", items.error());
    return std::nullopt;
  }
  return *items;
}

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto [shell, environment] = TRY((shared.take<shell::ShellRef, base::Environment>()));
  return std::unique_ptr<Services>(new Services{
      .shell = shell, .folder = [&environment = environment] { return folder_of(environment); }});
}

}  // namespace corvalune::agenda
