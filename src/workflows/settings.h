#pragma once
// The meeting workflows' settings (named instructions that follow-up detection looks for, each with up to
// four destinations) as they enter the meeting-workflow manager: the one-time load of the "workflows.v1"
// document with its limits, the validation of the workflow list, the built-in workflows and the upgrade of
// an older built-in text, replacing the settings under an expected revision, resetting the document, and
// the refresh that tells the workflows worker whether detection has any work.
//
// Every operation that takes the manager's data runs under the manager's lock, which the caller holds
// (refresh_from_store takes it itself). The store lock is always taken after it.

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::workflows {

inline constexpr std::string_view kStateKey = "workflows.v1";
inline constexpr std::string_view kInvalidSettings = "workflow_invalid_settings";
inline constexpr std::string_view kSettingsChanged = "workflow_settings_changed";

enum class Trigger : std::uint8_t { during_recording, recording_finished, both };

struct Workflow {
  std::string id = {};
  std::string name = {};
  std::string instruction = {};
  bool enabled = false;
  std::optional<Trigger> trigger = {};  // read, never written
  std::vector<std::string> steps = {};  // destination provider ids

  bool operator==(const Workflow&) const = default;
};

struct Settings {
  bool detect_followups = false;
  std::vector<Workflow> workflows = {};

  bool operator==(const Settings&) const = default;
};

// A workflow list (a command argument, or the list inside the settings).
Result<std::vector<Workflow>> read_workflow_list(const nlohmann::json& value);
// The settings object of the document (also what a history file carries).
Result<Settings> read_settings(const nlohmann::json& value);
nlohmann::ordered_json write_settings(const Settings& settings);

// "workflow_invalid_settings" at the first broken rule.
Result<void> validate_settings(const std::vector<Workflow>& workflows);
// The three built-in workflows; a "meetings" workflow of `workflows` that still has the earlier built-in
// instruction gets the current one. Nothing else changes and nothing is added.
std::vector<Workflow> builtin_workflows(std::vector<Workflow>& workflows);

// The loaded "workflows.v1" document: its settings and revision typed, everything else (the inbox and the
// detection bookkeeping) kept as it was read.
struct WorkflowState {
  std::uint64_t config_revision = 0;
  Settings settings;
  nlohmann::ordered_json document = {};
};
// The document of a fresh installation.
WorkflowState empty_state(std::uint64_t config_revision);
// Reads and checks a stored text; "workflow_storage_unavailable" when it is not a loadable document,
// "workflow_invalid_settings" when its workflow list breaks a rule.
Result<WorkflowState> read_state(std::string_view text);

class WorkflowManager {
 public:
  struct Data {
    std::optional<WorkflowState> cached;
    std::string load_error;
    std::uint64_t settings_generation = 0;
  };

  Result<base::Guarded<Data>::Locked> lock() { return data_.lock(); }

  // Set when detection has a reason to look at new recordings; read by the workflows worker.
  std::atomic<bool> work_pending{false};

  // Reloads under the manager's lock and recomputes `work_pending`; a failure is kept as the load error.
  void refresh_from_store(const base::Slot<store::StoreHandle>& store);

 private:
  base::Guarded<Data> data_;
};

Result<void> load_state(WorkflowManager::Data& data, store::StoreHandle& store);
// Writes the whole document under "workflows.v1" and caches what was written.
Result<void> save_state(WorkflowManager::Data& data, store::StoreHandle& store, WorkflowState state);
Result<void> replace_settings(WorkflowManager::Data& data, store::StoreHandle& store, Settings settings,
                              std::uint64_t expected_revision);
Result<void> reset_state(WorkflowManager::Data& data, store::StoreHandle& store);
// Detection is switched on, or an enabled intent automation with a condition exists.
bool detection_wanted(store::StoreHandle& store, const WorkflowManager::Data& data);

}  // namespace corvalune::workflows
