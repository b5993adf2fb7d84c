/*
 * Builds the workspace's services from the shared registry and provides the draft check back to
 * it. The callbacks keep references to the registry's objects, which must outlive the services,
 * and work out the agenda folder anew at each call instead of once at build time.
 */
#include "meeting_workspace/component.h"

#include "agenda/component.h"
#include "base/environment.h"
#include "document_conversion/import.h"
#include "meeting_workspace/drafts.h"
#include "shell/shell.h"
#include "store/store_handle.h"

namespace corvalune::meeting_workspace {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto [store, shell, environment, data_folder] = TRY(
      (shared.take<base::Slot<store::StoreHandle>, shell::ShellRef, base::Environment, base::DataFolder>()));
  // The captures with an initialiser bind to the shared objects themselves, not to the local
  // names, so they remain valid after this function returns.
  return std::unique_ptr<Services>(new Services{
      .store = store,
      .folder = [&data_folder = data_folder] { return agenda::folder_of(data_folder); },
      .shell = &shell,
      .import_document =
          [&environment = environment](const std::filesystem::path& path) {
            return document_conversion::import_chosen_document(path, environment);
          },
      .draft_sources = {.current = [&data_folder = data_folder](
                                       store::StoreHandle& handle, std::int64_t recording,
                                       std::int64_t draft) -> Result<std::vector<summary::PromptSource>> {
        const agenda::Folder folder = agenda::folder_of(data_folder);
        // Only the sources are handed on; if current_draft refuses the draft, its error goes to
        // the caller instead.
        return TRY(current_draft(handle, folder, recording, draft)).sources;
      }}});
}

void provide_draft_sources(base::ServiceRegistry& shared, Services& services) {
  shared.provide(services.draft_sources);
}

}  // namespace corvalune::meeting_workspace
