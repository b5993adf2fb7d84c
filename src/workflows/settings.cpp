#include "workflows/settings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "workflows/forget_recording.h"

namespace corvalune::workflows {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::size_t kMaxDocumentBytes = 6000000;
constexpr std::size_t kMaxSuggestions = 100;
constexpr std::size_t kMaxBookkeeping = 20000;
constexpr std::size_t kMaxWorkflows = 12;

constexpr std::array<std::string_view, 11> kProviders = {
    "slack",    "jira",  "google_calendar", "gmail",   "google_docs", "whatsapp",
    "telegram", "teams", "google_chat",     "hubspot", "salesforce"};
constexpr std::array<std::string_view, 3> kTriggers = {"during_recording", "recording_finished", "both"};

constexpr std::string_view kEarlierMeetingsInstruction =
    "Find an explicit agreement or request to schedule a follow-up meeting. Ignore tentative possibilities "
    "and "
    "cancelled meetings.";

std::unexpected<std::string> malformed(std::string why) {
  return fail(std::move(why));
}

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
  if (trigger != value.end() && !trigger->is_null()) {
    if (!trigger->is_string()) return malformed("`trigger` must be a string");
    const auto word = trigger->template get<std::string>();
    auto known = std::find(kTriggers.begin(), kTriggers.end(), word);
    if (known == kTriggers.end()) return malformed("unknown trigger `" + word + "`");
    workflow.trigger = static_cast<Trigger>(known - kTriggers.begin());
  }
  auto steps = value.find("steps");
  if (steps == value.end() || !steps->is_array()) return malformed("`steps` must be a list");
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

template <class J>
Result<std::vector<Workflow>> read_list(const J& value) {
  if (!value.is_array()) return malformed("the workflows must be a list");
  std::vector<Workflow> workflows;
  for (const auto& entry : value) workflows.push_back(TRY(read_workflow(entry)));
  return workflows;
}

template <class J>
Result<Settings> read_settings_object(const J& value) {
  if (!value.is_object()) return malformed("the settings must be an object");
  Settings settings;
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

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool text_within(std::string_view text, std::size_t max) {
  return !base::is_blank(text) && base::scalar_count(text) <= max;
}

std::size_t member_size(const Ordered& document, const char* key) {
  auto found = document.find(key);
  return found == document.end() || found->is_null() ? 0 : found->size();
}

Ordered default_document() {
  Ordered document = Ordered::object();
  document["version"] = 1;
  document["config_revision"] = 0;
  document["settings"] = write_settings(Settings{});
  document["suggestions"] = Ordered::array();
  document["seen"] = Ordered::object();
  document["handled"] = Ordered::array();
  document["set_aside"] = 0;
  document["drafted"] = Ordered::array();
  document["followups_seen"] = Ordered::object();
  document["last_detection"] = nullptr;
  return document;
}

// The enabled intent automations with a condition whose definition exists.
Result<bool> intent_automation_exists(store::StoreHandle& store) {
  auto db = TRY(store.connection());
  auto select =
      TRY(db->prepare("SELECT a.intent_condition FROM workflow_automation AS a JOIN workflow_definitions AS "
                      "d ON d.id = a.workflow_id "
                      "WHERE a.enabled != 0 AND a.mode = 'intent'"));
  while (TRY(select.step())) {
    if (!base::is_blank(select.column_text(0))) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<Workflow>> read_workflow_list(const Json& value) {
  return read_list(value);
}

Result<Settings> read_settings(const Json& value) {
  return read_settings_object(value);
}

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

Result<void> validate_settings(const std::vector<Workflow>& workflows) {
  const auto invalid = [] { return fail(std::string(kInvalidSettings)); };
  if (workflows.size() > kMaxWorkflows) return invalid();
  std::set<std::string_view> ids;
  for (const auto& workflow : workflows) {
    if (!valid_id(workflow.id) || !ids.insert(workflow.id).second) return invalid();
    if (!text_within(workflow.name, 80) || !text_within(workflow.instruction, 600)) return invalid();
    if (workflow.steps.size() > 4) return invalid();
    std::set<std::string_view> steps(workflow.steps.begin(), workflow.steps.end());
    if (steps.size() != workflow.steps.size()) return invalid();
  }
  return ok();
}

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
    if (workflow.id == "meetings" && workflow.instruction == kEarlierMeetingsInstruction) {
      workflow.instruction = builtins[2].instruction;
    }
  }
  return builtins;
}

WorkflowState empty_state(std::uint64_t config_revision) {
  WorkflowState state;
  state.config_revision = config_revision;
  state.document = default_document();
  state.document["config_revision"] = config_revision;
  return state;
}

Result<WorkflowState> read_state(std::string_view text) {
  const auto unavailable = [] { return fail(std::string(kStorageUnavailable)); };
  if (text.size() > kMaxDocumentBytes) return unavailable();
  auto parsed = base::json::parse_ordered(text);
  if (!parsed || !parsed->is_object()) return unavailable();
  WorkflowState state;
  state.document = std::move(*parsed);
  const Ordered& document = state.document;
  // Absent members read as their defaults.
  if (auto version = document.find("version"); version != document.end()) {
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1) return unavailable();
  }
  if (auto revision = document.find("config_revision"); revision != document.end()) {
    if (!revision->is_number_unsigned()) return unavailable();
    state.config_revision = revision->get<std::uint64_t>();
  }
  if (auto settings = document.find("settings"); settings != document.end()) {
    auto read = read_settings_object(*settings);
    if (!read) return unavailable();
    state.settings = std::move(*read);
  }
  const auto kind_is = [&](const char* key, bool array) {
    auto found = document.find(key);
    return found == document.end() || (array ? found->is_array() : found->is_object());
  };
  if (!kind_is("suggestions", true) || !kind_is("seen", false) || !kind_is("handled", true) ||
      !kind_is("drafted", true) || !kind_is("followups_seen", false)) {
    return unavailable();
  }
  if (member_size(document, "suggestions") > kMaxSuggestions ||
      member_size(document, "seen") > kMaxBookkeeping || member_size(document, "handled") > kMaxBookkeeping ||
      member_size(document, "followups_seen") > kMaxBookkeeping) {
    return unavailable();
  }
  TRY(validate_settings(state.settings.workflows));
  builtin_workflows(state.settings.workflows);
  return state;
}

Result<void> load_state(WorkflowManager::Data& data, store::StoreHandle& store) {
  if (data.cached) return ok();
  auto stored = store::load_setting(store, kStateKey);
  if (!stored) return fail(std::string(kStorageUnavailable));
  // Nothing is cached on any error, so the next call reads again; the row is never written here.
  data.cached = *stored ? TRY(read_state(**stored)) : empty_state(0);
  return ok();
}

Result<void> save_state(WorkflowManager::Data& data, store::StoreHandle& store, WorkflowState state) {
  state.document["config_revision"] = state.config_revision;
  state.document["settings"] = write_settings(state.settings);
  const std::string text = base::json::to_compact_string(state.document);
  TRY(store::save_setting(store, kStateKey, text));
  data.cached = std::move(state);
  return ok();
}

Result<void> replace_settings(WorkflowManager::Data& data, store::StoreHandle& store, Settings settings,
                              std::uint64_t expected_revision) {
  TRY(load_state(data, store));
  const std::uint64_t current = data.cached->config_revision;
  if (expected_revision != current) return fail(std::string(kSettingsChanged));
  if (current == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kStorageUnavailable));
  WorkflowState next = *data.cached;
  next.settings = std::move(settings);
  next.config_revision = current + 1;
  TRY(save_state(data, store, std::move(next)));
  ++data.settings_generation;
  return ok();
}

Result<void> reset_state(WorkflowManager::Data& data, store::StoreHandle& store) {
  std::uint64_t revision = 0;
  if (load_state(data, store)) {
    revision = data.cached->config_revision;
  } else if (auto stored = store::load_setting(store, kStateKey); stored && *stored) {
    // Only the revision of a document that no longer loads.
    auto parsed = base::json::parse(**stored);
    if (parsed && parsed->is_object()) {
      auto found = parsed->find("config_revision");
      if (found != parsed->end() && found->is_number_unsigned()) revision = found->get<std::uint64_t>();
    }
  }
  if (revision == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kStorageUnavailable));
  return save_state(data, store, empty_state(revision + 1));
}

bool detection_wanted(store::StoreHandle& store, const WorkflowManager::Data& data) {
  if (data.cached && data.cached->settings.detect_followups) return true;
  auto exists = intent_automation_exists(store);
  return exists && *exists;
}

void WorkflowManager::refresh_from_store(const base::Slot<store::StoreHandle>& slot) {
  auto store = slot.get();
  if (!store || !store->is_open()) return;
  auto locked = data_.lock();
  if (!locked) return;
  Data& data = **locked;
  if (auto loaded = load_state(data, *store); !loaded) {
    data.load_error = loaded.error();
    return;
  }
  work_pending.store(detection_wanted(*store, data), std::memory_order_release);
}

}  // namespace corvalune::workflows
