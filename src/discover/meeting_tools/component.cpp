#include "discover/meeting_tools/component.h"

#include "agenda/component.h"
#include "base/environment.h"
#include "discover/runs.h"

namespace corvalune::discover::meeting_tools {

Result<std::unique_ptr<ChatServices>> build_chat(const base::ServiceRegistry& shared) {
  auto [runs, environment] = TRY((shared.take<discover::RunServices, base::Environment>()));
  return std::unique_ptr<ChatServices>(
      new ChatServices{.runs = runs, .folder = [&environment] { return agenda::folder_of(environment); }});
}

}  // namespace corvalune::discover::meeting_tools
