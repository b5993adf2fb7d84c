/*
 * Takes the run services and the data folder from the shared registry and builds the chat's view
 * of them, with the agenda folder worked out at each call.
 */
#include "discover/meeting_tools/component.h"

#include "agenda/component.h"
#include "base/data_folder.h"
#include "discover/runs.h"

namespace corvalune::discover::meeting_tools {

Result<std::unique_ptr<ChatServices>> build_chat(const base::ServiceRegistry& shared) {
  auto [runs, data_folder] = TRY((shared.take<discover::RunServices, base::DataFolder>()));
  return std::unique_ptr<ChatServices>(
      new ChatServices{.runs = runs, .folder = [&data_folder] { return agenda::folder_of(data_folder); }});
}

}  // namespace corvalune::discover::meeting_tools
