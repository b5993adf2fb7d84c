#pragma once
// The summary commands: live assistance (summary_state, set_live_assistance), the template catalogue
// (summary_templates and the four that change it), and a saved recording's summary screen
// (set_saved_summary_template, regenerate_saved_summary, save_meeting_summary, undo_meeting_summary).

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::summary {

class Summaries;
class SummaryManager;

struct CommandServices {
  base::Slot<store::StoreHandle>& store;
  Summaries& summaries;
  SummaryManager& live;
};

Result<void> install_summary_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::summary
