#pragma once
// The troubleshooting audio's part in the application's life: once the data folder is known its retention
// sweep starts over the folder, and at exit it is stopped and joined. Its two page commands read and
// change the choice through the state the settings row gave.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "recording_privacy/commands.h"
#include "recording_privacy/debug_audio.h"
#include "recording_privacy/module_graph.h"

namespace corvalune::recording_privacy {

struct Lifecycle {
  CommandServices commands;
  const base::DataFolder& data_folder;
  std::unique_ptr<debug_audio::RetentionSweeper> sweep = {};
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> start_sweep(Lifecycle& lifecycle, const base::StartContext&);
void stop_sweep(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("recording_privacy"),
                  .takes = base::takes<base::Slot<RecordingPrivacyState>, base::Slot<store::StoreHandle>,
                                       base::DataFolder>,
                  .steps = {{"start troubleshooting-audio sweep", start_sweep}},
                  .quiesce = stop_sweep},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::recording_privacy
