#pragma once
// The workflow settings as a history file carries them: exported once they were saved, and adopted from
// an imported file only while this computer's settings were never replaced (configuration revision 0).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/slot.h"
#include "history_transfer/services.h"
#include "workflows/manager.h"

namespace corvalune::workflows {

class SettingsTransfer final : public history_transfer::WorkflowSettings {
 public:
  // `announce` tells the page that the workflows changed ("corvalune://workflows").
  SettingsTransfer(std::shared_ptr<MeetingWorkflows> manager, base::Slot<store::StoreHandle>& store,
                   std::function<void()> announce);

  std::optional<std::string> saved_settings() override;
  bool adopt_if_never_saved(std::string_view settings_json) override;

 private:
  std::shared_ptr<MeetingWorkflows> manager_;
  base::Slot<store::StoreHandle>& store_;
  std::function<void()> announce_;
};

}  // namespace corvalune::workflows
