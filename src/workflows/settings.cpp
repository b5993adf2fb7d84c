/*
 * Turns workflow settings from JSON into typed values and back, and checks them in two stages. The
 * readers reject a wrong shape: unknown fields, wrong types, unknown triggers or providers. Limits
 * on counts, lengths and duplicates are left to `validate_settings`, so a list that was read
 * successfully can still be refused there. `builtin_workflows` both returns the built-in list and
 * upgrades an old text in the list it is given.
 */
#include "workflows/settings.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"

namespace corvalune::workflows {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The limit is inclusive: 12 workflows pass validation, 13 do not.
constexpr std::size_t kMaxWorkflows = 12;

// The one list behind both `is_provider` and the step check of the reader, so a new provider added
// here is accepted by both.
constexpr std::array<std::string_view, 11> kProviders = {
    "slack",    "jira",  "google_calendar", "gmail",   "google_docs", "whatsapp",
    "telegram", "teams", "google_chat",     "hubspot", "salesforce"};
// The order must match the `Trigger` enumerators, because the position of a word in this array is
// cast directly to the enum.
constexpr std::array<std::string_view, 3> kTriggers = {"during_recording", "recording_finished", "both"};

// Compared with stored instructions character for character. Any edit here, even to spacing, would
// stop stored copies of the earlier text from being recognised and upgraded.
constexpr std::string_view kEarlierMeetingsInstruction =
    "Find an explicit agreement or request to schedule a follow-up meeting. Ignore tentative possibilities "
    "and "
    "cancelled meetings.";

std::unexpected<Failure> malformed(std::string why) {
  return fail(uncoded, std::move(why));
}

// A template so that the sorted and the insertion-ordered JSON types share one reader. Unknown
// fields are refused before any value is read, and the first problem found decides the error text.
template <class J>
Result<Workflow> read_workflow(const J& value) {
  if (!value.is_object()) return malformed("a workflow must be an object");
  static constexpr std::array<std::string_view, 6> kKeys = {"id",      "name",    "instruction",
                                                            "enabled", "trigger", "steps"};
  Workflow workflow;
  for (const auto& [key, member] : value.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
      return malformed("unknown field `" + key + "`");
  }
  auto text = [&](const char* key) -> Result<std::string> {
    auto found = value.find(key);
    if (found == value.end()) return malformed(std::string("missing field `") + key + "`");
    if (!found->is_string()) return malformed(std::string("`") + key + "` must be a string");
    return found->template get<std::string>();
  };
  workflow.id = TRY(text("id"));
  workflow.name = TRY(text("name"));
  workflow.instruction = TRY(text("instruction"));
  auto enabled = value.find("enabled");
  if (enabled == value.end() || !enabled->is_boolean()) return malformed("`enabled` must be a boolean");
  workflow.enabled = enabled->template get<bool>();
  auto trigger = value.find("trigger");
  // A missing trigger and a null one both leave `workflow.trigger` empty; only a value of another
  // type or an unknown word is an error.
  if (trigger != value.end() && !trigger->is_null()) {
    if (!trigger->is_string()) return malformed("`trigger` must be a string");
    const auto word = trigger->template get<std::string>();
    auto known = std::find(kTriggers.begin(), kTriggers.end(), word);
    if (known == kTriggers.end()) return malformed("unknown trigger `" + word + "`");
    // "recording_finished" is found at index 1, which is `Trigger::recording_finished`.
    workflow.trigger = static_cast<Trigger>(known - kTriggers.begin());
  }
  auto steps = value.find("steps");
  if (steps == value.end() || !steps->is_array()) return malformed("`steps` must be a list");
  // An empty list is accepted, and repeated providers are kept here; `validate_settings` is what
  // refuses the repeats.
  for (const auto& step : *steps) {
    if (!step.is_string()) return malformed("a step must be a provider id");
    const auto provider = step.template get<std::string>();
    if (std::find(kProviders.begin(), kProviders.end(), provider) == kProviders.end()) {
      return malformed("unknown provider `" + provider + "`");
    }
    workflow.steps.push_back(provider);
  }
  return workflow;
}

// One bad entry fails the whole list, so callers never receive a partial one.
template <class J>
Result<std::vector<Workflow>> read_list(const J& value) {
  if (!value.is_array()) return malformed("the workflows must be a list");
  std::vector<Workflow> workflows;
  for (const auto& entry : value) workflows.push_back(TRY(read_workflow(entry)));
  return workflows;
}

// `workflows` is required, while a missing `detect_followups` leaves automatic detection off.
template <class J>
Result<Settings> read_settings_object(const J& value) {
  if (!value.is_object()) return malformed("the settings must be an object");
  Settings settings;
  // Tells a missing `workflows` field from an empty list, which is valid but would look the same
  // in `settings`.
  bool has_workflows = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "detect_followups") {
      if (!member.is_boolean()) return malformed("`detect_followups` must be a boolean");
      settings.detect_followups = member.template get<bool>();
    } else if (key == "enabled") {
      // Read from older documents and dropped at the next save.
      if (!member.is_boolean()) return malformed("`enabled` must be a boolean");
    } else if (key == "workflows") {
      settings.workflows = TRY(read_list(member));
      has_workflows = true;
    } else {
      return malformed("unknown field `" + key + "`");
    }
  }
  if (!has_workflows) return malformed("missing field `workflows`");
  return settings;
}

// Accepts 1 to 64 characters from ASCII letters, digits, '-' and '_'. The ranges are spelled out
// so that the result does not depend on the locale.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

Result<std::vector<Workflow>> read_workflow_list(const Json& value) {
  return read_list(value);
}

Result<Settings> read_settings(const Json& value) {
  return read_settings_object(value);
}

Result<Settings> read_settings(const Ordered& value) {
  return read_settings_object(value);
}

bool is_provider(std::string_view id) {
  return std::find(kProviders.begin(), kProviders.end(), id) != kProviders.end();
}

// The trigger and the old top-level `enabled` are not written, so settings that are read and
// written again lose both. What is written contains only fields that `read_settings` accepts; a
// field added here must be added to the reader too, or it will refuse the document as having an
// unknown field.
Ordered write_settings(const Settings& settings) {
  Ordered workflows = Ordered::array();
  for (const auto& workflow : settings.workflows) {
    Ordered entry = Ordered::object();
    entry["id"] = workflow.id;
    entry["name"] = workflow.name;
    entry["instruction"] = workflow.instruction;
    entry["enabled"] = workflow.enabled;
    entry["steps"] = workflow.steps;
    workflows.push_back(std::move(entry));
  }
  Ordered out = Ordered::object();
  out["detect_followups"] = settings.detect_followups;
  out["workflows"] = std::move(workflows);
  return out;
}

Result<void, WorkflowError> validate_settings(const std::vector<Workflow>& workflows) {
  const auto invalid = [] { return workflow_failure(WorkflowFailure::invalid_settings); };
  if (workflows.size() > kMaxWorkflows) return invalid();
  // Holds views into the ids of `workflows`, which stays unchanged for the whole check.
  std::set<std::string_view> ids;
  for (const auto& workflow : workflows) {
    // `insert` reports false for an id already in the set, so the second of two workflows with the
    // same id is the one that fails.
    if (!valid_id(workflow.id) || !ids.insert(workflow.id).second) return invalid();
    if (!base::filled_within(workflow.name, 80) || !base::filled_within(workflow.instruction, 600))
      return invalid();
    if (workflow.steps.size() > 4) return invalid();
    std::set<std::string_view> steps(workflow.steps.begin(), workflow.steps.end());
    // The set drops repeats, so a smaller size means a duplicate: "slack", "jira", "slack" gives 2
    // against 3 and is refused.
    if (steps.size() != workflow.steps.size()) return invalid();
  }
  return ok();
}

// The argument is changed in place, and some callers use the function for that effect alone and
// ignore the returned list. The built-ins come back disabled and without a trigger, since neither
// member is set here.
std::vector<Workflow> builtin_workflows(std::vector<Workflow>& workflows) {
  std::vector<Workflow> builtins = {
      Workflow{.id = "work",
               .name = "Track work in Jira",
               .instruction =
                   "Find explicit commitments to new work and requested follow-ups on existing Jira tickets. "
                   "Ignore hypothetical, declined, completed or merely mentioned work.",
               .steps = {"jira"}},
      Workflow{.id = "decisions",
               .name = "Share decisions in Slack",
               .instruction =
                   "Find explicit decisions or agreed next steps worth sharing with the team. Do not turn "
                   "one person's proposal into a group agreement.",
               .steps = {"slack"}},
      Workflow{.id = "meetings",
               .name = "Arrange follow-up meetings",
               .instruction =
                   "Find an explicit agreement or request to schedule a new follow-up meeting. Ignore "
                   "tentative possibilities, cancelled meetings, and meetings that already exist or recur, "
                   "such as tomorrow's standup or the usual weekly call.",
               .steps = {"google_calendar"}},
  };
  for (auto& workflow : workflows) {
    // Both the id and the exact old text must match, so an instruction the user has edited is
    // kept.
    if (workflow.id == "meetings" && workflow.instruction == kEarlierMeetingsInstruction) {
      // Index 2 is the "meetings" entry above; reordering the built-ins would put another
      // workflow's text here.
      workflow.instruction = builtins[2].instruction;
    }
  }
  return builtins;
}

}  // namespace corvalune::workflows
