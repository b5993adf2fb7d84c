#include "meeting_workspace/component.h"

#include "agenda/component.h"
#include "base/environment.h"
#include "document_conversion/import.h"
#include "shell/shell.h"
#include "store/store_handle.h"

namespace corvalune::meeting_workspace {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto [store, shell, environment] =
      TRY((shared.take<base::Slot<store::StoreHandle>, shell::ShellRef, base::Environment>()));
  return std::unique_ptr<Services>(
      new Services{.store = store,
                   .folder = [&environment = environment] { return agenda::folder_of(environment); },
                   .shell = &shell,
                   .import_document =
                       [&environment = environment](const std::filesystem::path& path) {
                         return document_conversion::import_chosen_document(path, environment);
                       }});
}

}  // namespace corvalune::meeting_workspace
