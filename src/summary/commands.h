#pragma once
// The summary commands: live assistance (summary_state, set_live_assistance), the template catalogue
// (summary_templates and the four that change it), and a saved recording's summary screen
// (set_saved_summary_template, regenerate_saved_summary, save_meeting_summary, undo_meeting_summary).

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "summary/store.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::summary {

class Summaries;
class SummaryManager;

// The sources of a chat draft that is still current, as the meeting workspace (which holds the drafts)
// provides them to the summary commands; empty: a draft cannot be applied.
struct DraftSources {
  std::function<Result<std::vector<PromptSource>>(store::StoreHandle& store, std::int64_t recording,
                                                  std::int64_t draft_id)>
      current = {};
};

struct CommandServices {
  base::Slot<store::StoreHandle>& store;
  Summaries& summaries;
  SummaryManager& live;
  // The sources of a chat draft that is still current (the meeting workspace's check); empty: a draft
  // cannot be applied.
  std::function<Result<std::vector<PromptSource>>(store::StoreHandle& store, std::int64_t recording,
                                                  std::int64_t draft_id)>
      current_draft_sources = {};
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"set_saved_summary_template", 5, command::kSync},
    {"regenerate_saved_summary", 5, command::kSync},
    {"summary_templates", 5, command::kSync},
    {"set_default_summary_template", 5, command::kSync},
    {"set_summary_template_automatic", 5, command::kSync},
    {"save_summary_template", 5, command::kSync},
    {"delete_summary_template", 5, command::kSync},
    {"summary_state", 5, command::kSync},
    {"set_live_assistance", 5, command::kSync},
    {"save_meeting_summary", 13, command::kSync},
    {"undo_meeting_summary", 13, command::kSync},
};

Result<void> install_summary_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::summary
