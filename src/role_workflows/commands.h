#pragma once
// The workflow library's commands: list the saved workflows, save one (new or replaced at the revision
// the editor loaded), delete one (its queued runs are cancelled with it).

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::role_workflows {

inline constexpr std::string_view kDefinitionChanged = "This workflow changed. Reload it before saving.";
inline constexpr std::string_view kLibraryFull = "The local workflow library is full.";
inline constexpr std::int64_t kMaxDefinitions = 200;

struct CommandServices {
  base::Slot<store::StoreHandle>& store;
};

// workflow_definitions, workflow_save, workflow_delete.
Result<void> install_definition_commands(command::Registrar& registrar, CommandServices& services);
// workflow_inbox, workflow_inbox_dismiss.
Result<void> install_inbox_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::role_workflows
