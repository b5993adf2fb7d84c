#pragma once
// The briefings as the application registers them: at start the briefing manager is created (its job
// prepares through the language model bridge and reports to the main window); the calendar, built after
// it, starts its prefetch after each publication; at exit the running preparation is cancelled and the
// briefing threads joined, after the calendar's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/component.h"
#include "base/data_folder.h"
#include "base/result.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "calendar/followers.h"
#include "command/module.h"
#include "meeting_continuity/commands.h"
#include "meeting_continuity/dialogue_passage.h"
#include "meeting_continuity/manager.h"
#include "meeting_continuity/module_graph.h"

namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::ui_language {
class UiLanguageState;
}

namespace corvalune::meeting_continuity {

// What was discussed in the earlier meetings is a Discover run over them; Discover, which starts after the
// briefings, fills `run` in as its view is built. The run records its own end and stays the briefing's
// discussion whichever it is; an error is a failure to run it at all.
using DiscussionRunner = discover::DiscussionRunner;

// The briefings' running state (the manager's slot, the command's view, what the calendar and Discover
// fill in) and what they reach, owned by the application.
struct Lifecycle {
  base::Slot<BriefingManager> manager = {};
  Services commands{manager};
  calendar::EarlierFollower calendar = {};
  DiscussionRunner discussion = {};
  // The dialogue around an utterance, which Discover's answer-span review reads.
  discover::DialogueExcerpts excerpts{dialogue_passage};

  const shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
  base::Slot<language_model::LanguageModelBridge>& language_model;
  base::Slot<ui_language::UiLanguageState>& ui_language;
  // Where the agendas the briefings read lie; known once start-up has resolved it.
  const base::DataFolder& data_folder;
  // The calendar's manager once the calendar exists.
  const calendar::ManagerSource& calendar_source;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Shares the manager's slot, the two objects the later modules fill in and the dialogue excerpts.
void provide_lifecycle(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> start_briefings(Lifecycle& lifecycle, const base::StartContext&);
void stop_briefings(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("meeting_continuity"),
                  .takes = base::takes<shell::ShellRef, base::Slot<store::StoreHandle>,
                                       base::Slot<language_model::LanguageModelBridge>,
                                       base::Slot<ui_language::UiLanguageState>, base::DataFolder,
                                       calendar::ManagerSource>,
                  .provides = base::provides<base::Slot<BriefingManager>, calendar::EarlierFollower,
                                             DiscussionRunner, discover::DialogueExcerpts>,
                  .steps = {{"start meeting briefings", start_briefings}},
                  .quiesce = stop_briefings},
    .build = build_lifecycle,
    .provide = provide_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::meeting_continuity
