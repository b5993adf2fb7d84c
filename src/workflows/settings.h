#pragma once
// The meeting workflows' settings: named instructions that follow-up detection looks for, each with up to
// four destinations, and the switch for automatic detection. Their readers and writer, the validation of
// the workflow list, and the built-in workflows with the upgrade of an older built-in text.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflows/failure.h"

namespace corvalune::workflows {

inline constexpr std::string_view kStateKey = "workflows.v1";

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
Result<Settings> read_settings(const nlohmann::ordered_json& value);
// Whether `id` names a service that workflows prepare actions for.
bool is_provider(std::string_view id);
nlohmann::ordered_json write_settings(const Settings& settings);

// "workflow_invalid_settings" at the first broken rule.
Result<void, WorkflowError> validate_settings(const std::vector<Workflow>& workflows);
// The three built-in workflows; a "meetings" workflow of `workflows` that still has the earlier built-in
// instruction gets the current one. Nothing else changes and nothing is added.
std::vector<Workflow> builtin_workflows(std::vector<Workflow>& workflows);

}  // namespace corvalune::workflows
