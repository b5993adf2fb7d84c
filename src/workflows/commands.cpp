/*
 * Serves the page's workflow commands: it reads settings and suggestions, changes them, and queues
 * or clears detection. A command checks its arguments, takes the store and manager, and works on
 * the manager's data under its lock. The cached state may be read only after load_state has
 * succeeded; changes to suggestions are made on a copy that save_state commits, so a failure
 * before that leaves the cached suggestions alone. Reminder calls, change events and queueing wait
 * until the lock is released. Replies are mostly the JSON view built by state_view, and handler
 * turns failures into command errors.
 */
#include "workflows/commands.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "command/args.h"
#include "follow_up_reminder/reminder.h"
#include "store/recording_edits.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "workflows/inbox.h"
#include "workflows/manager.h"

namespace corvalune::workflows {
namespace {

using command::CommandCall;
using command::CommandValue;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using Locked = base::Guarded<MeetingWorkflows::Data>::Locked;
// What a handler's work returns: the value, or the failure with the kind the page acts on. An argument
// error (a text) converts to a failure of no kind.
using Answer = Result<CommandValue, WorkflowError>;

Failure argument_error(const CommandCall& call, std::string_view key, std::string_view message) {
  return command::invalid_args_text(call.name, key, message);
}

// Accepts only a non-negative JSON integer: 4 passes, while -1, 4.0 and "4" are refused instead of
// being converted to a revision that could match by accident.
Result<std::uint64_t> expected_revision(const CommandCall& call) {
  const Json value = TRY(command::Args(call).raw("expectedRevision"));
  if (!value.is_number_unsigned()) {
    return fail(argument_error(call, "expectedRevision", "invalid type, expected u64"));
  }
  return value.get<std::uint64_t>();
}

// The settings as the page sends them: an object, or the array [enabled, detect_followups, workflows].
Result<Settings> settings_argument(const CommandCall& call) {
  // The order gives the array form its meaning: in [true, false, []] the second value is
  // detect_followups and the third is the workflow list. Reordering the names would silently
  // change what such a call sets.
  static constexpr std::array<std::string_view, 3> kFields = {"enabled", "detect_followups", "workflows"};
  const Json raw = TRY(command::Args(call).raw("settings"));
  // The inner function lets the several reading steps fail with plain texts, which are then
  // wrapped once below as an error about the settings argument.
  auto read = [&]() -> Result<Settings> {
    const Json value = TRY(base::json::record_fields(raw, kFields));
    Settings settings;
    for (const char* flag : {"enabled", "detect_followups"}) {
      const Json* member = base::json::find_member(value, flag);
      // A flag may be absent, but a present one must be a boolean. Only detect_followups is copied
      // into the result, and it keeps its default when absent.
      if (member && !member->is_boolean()) return fail(uncoded, fmt::format("`{}` must be a boolean", flag));
      if (member && std::string_view(flag) == "detect_followups") settings.detect_followups = member->get<bool>();
    }
    // Unlike the flags, the list is required, so a call that forgets it is refused and cannot be
    // taken as a wish to have no workflows.
    const Json* workflows = base::json::find_member(value, "workflows");
    if (!workflows) return fail(uncoded, std::string("missing field `workflows`"));
    settings.workflows = TRY(read_workflow_list(*workflows));
    return settings;
  }();
  if (!read) return fail(argument_error(call, "settings", read.error().text()));
  return read;
}

// Shared ownership keeps the store and the manager alive until the command ends, even if the
// services let go of them meanwhile.
struct Opened {
  std::shared_ptr<store::StoreHandle> store;
  std::shared_ptr<MeetingWorkflows> manager;
};

// The manager is looked up before the store, so when both are absent the caller hears about the
// manager. A store that exists but is closed counts as unavailable.
Result<Opened, WorkflowError> open(CommandServices& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "workflows"));
  auto store = services.store.get();
  if (!store || !store->is_open()) return storage_unavailable();
  return Opened{std::move(store), std::move(manager)};
}

// The lock lasts as long as the returned object, so callers keep it in a local variable and end
// its block before work that must run unlocked.
Result<Locked, WorkflowError> lock(MeetingWorkflows& manager) {
  auto locked = manager.lock();
  if (!locked) return storage_unavailable();
  return std::move(*locked);
}

// The view of the state the manager holds, with the enabled intent automations as its workflows.
Result<Ordered, WorkflowError> state_view(const MeetingWorkflows::Data& data, store::StoreHandle& store,
                                          std::optional<std::uint64_t> revision_when_unloaded = std::nullopt) {
  const bool busy = data.detection_active;
  Settings settings;
  if (data.cached) settings = data.cached->settings;
  // The workflows in the view are read afresh from the store and replace those in the cached
  // settings; if that read fails, no view is built.
  settings.workflows = TRY(intent_automations_for_recording(store, std::nullopt));
  Ordered view = Ordered::object();
  // Without a cached state the revision falls back to the one the caller supplies, or 0. Clearing
  // the history uses this when the stored document does not load.
  view["config_revision"] = data.cached ? data.cached->config_revision : revision_when_unloaded.value_or(0);
  view["settings"] = write_settings(settings);
  view["suggestions"] = serialize_suggestions(data.cached ? data.cached->suggestions : std::vector<Suggestion>{});
  view["busy"] = busy;
  // Still looking for this meeting's follow-ups: a page lists what was found once this is false.
  view["finding_followups"] = busy && data.finding_followups;
  view["status"] = data.status_text;
  // A retry is offered only while nothing is running, even if a failed job is still remembered.
  view["retry_available"] = data.retry_job.has_value() && !busy;
  view["set_aside"] = data.cached ? data.cached->set_aside : 0;
  view["detecting_session"] = data.detecting_session ? Ordered(*data.detecting_session) : Ordered();
  // The recording whose detection ended with the status above, so its own page says why too.
  view["status_session"] =
      !data.status_text.empty() && data.retry_job ? Ordered(data.retry_job->session_id) : Ordered();
  view["last_detection"] = write_last_detection(data.cached ? data.cached->last_detection : std::nullopt);
  // The meeting's title as it is now: a rename since the detection is what its rows show too.
  if (Ordered& last = view["last_detection"]; last.is_object()) {
    // A title that cannot be read leaves the one the detection saved.
    if (auto db = store.connection()) {
      // coalesce skips NULL but not an empty text. A NULL title with a calendar title "Standup"
      // gives "Standup", whereas an empty title gives an empty text and the saved title stays.
      auto read = (*db)->prepare("SELECT coalesce(title,calendar_title,'') FROM sessions WHERE id=?1");
      if (read && read->bind(1, last["session_id"].get<std::int64_t>())) {
        auto row = read->step();
        if (row && *row && !read->column_text(0).empty()) last["title"] = read->column_text(0);
      }
    }
  }
  return view;
}

CommandValue reply(const Ordered& view) {
  return CommandValue{base::json::to_compact_string(view)};
}

// Whether finished recordings are examined at all: automatic detection, or else an intent automation.
void set_detection_switch(MeetingWorkflows& manager, store::StoreHandle& store, const Settings& settings) {
  // Automatic detection settles the question without touching the store. Otherwise at least one
  // enabled intent automation is needed, and a failed read counts as none.
  bool wanted = settings.detect_followups;
  if (!wanted) {
    auto intents = intent_automations_for_recording(store, std::nullopt);
    wanted = intents && !intents->empty();
  }
  manager.work_pending.store(wanted, std::memory_order_release);
}

// Reading the state can also write it: stale suggestions are dropped from a copy and the result is
// saved before the view is built, so the page is shown what was stored.
Answer workflow_state(CommandServices& services, const CommandCall& call) {
  auto [store, manager] = TRY(open(services, call));
  Locked locked = TRY(lock(*manager));
  MeetingWorkflows::Data& data = *locked;
  TRY(load_state(data, *store));
  WorkflowState copy = *data.cached;
  TRY(drop_stale_suggestions(copy, *store));
  TRY(save_state(data, *store, std::move(copy)));
  Ordered view = TRY(state_view(data, *store));
  // Waiting jobs are held by the manager and not in the data state_view reads, so they are laid
  // over the finished view. With nothing running and an intents-only job for recording 7 queued
  // before a full job for 9, detecting_session is first 7 and then 9, because only the second
  // looks for follow-ups. A running pass that already looks for follow-ups keeps its own recording
  // in the view.
  if (const auto queued = manager->queued_jobs(); !queued.empty()) {
    view["busy"] = true;
    view["retry_available"] = false;
    if (!data.detecting_session) view["detecting_session"] = queued.front().session_id;
    // A waiting pass that only checks a meeting's workflows looks for no follow-ups.
    const auto looks = std::find_if(queued.begin(), queued.end(), [](const DetectionJob& job) { return !job.intents_only; });
    if (looks != queued.end() && !data.finding_followups) {
      view["finding_followups"] = true;
      view["detecting_session"] = looks->session_id;
    }
  }
  // Takes precedence over the status text of the last detection.
  if (manager->queue_overflowed.load(std::memory_order_acquire)) view["status"] = kQueueFull;
  return reply(view);
}

// Both settings writes: the revision is compared before anything is cancelled, so a refused write leaves
// running detection alone.
Answer write_settings_at(CommandServices& services, const CommandCall& call,
                         const std::function<Settings(const Settings&)>& next_settings, std::uint64_t expected,
                         bool drop_retry) {
  auto [store, manager] = TRY(open(services, call));
  Ordered view;
  std::optional<std::string> cancelled_request;
  {
    Locked locked = TRY(lock(*manager));
    MeetingWorkflows::Data& data = *locked;
    TRY(load_state(data, *store));
    // The page must have seen the current settings: if it sends revision 4 while the state is at
    // 5, the write is refused and the newer settings survive.
    if (expected != data.cached->config_revision) return workflow_failure(WorkflowFailure::settings_changed);
    // From here on, each return has to pass this id to cancel_model_request, including the
    // failures below. A new early return that omits it would leave the model request running for a
    // job already cancelled.
    cancelled_request = manager->cancel_locked(data);
    // Computed under the lock from the settings just compared, so a change to one flag keeps the
    // other values as they are now.
    const Settings settings = next_settings(data.cached->settings);
    auto replaced = replace_settings(data, *store, settings, expected);
    if (!replaced) {
      manager->cancel_model_request(cancelled_request);
      return fail(std::move(replaced).error());
    }
    set_detection_switch(*manager, *store, settings);
    data.status_text.clear();
    if (drop_retry) data.retry_job.reset();
    // Built under the same lock as the write, so the reply cannot mix in another command's change
    // to the manager's data.
    auto built = state_view(data, *store);
    if (!built) {
      manager->cancel_model_request(cancelled_request);
      return fail(std::move(built).error());
    }
    view = std::move(*built);
  }
  manager->cancel_model_request(cancelled_request);
  manager->emit_changed();
  return reply(view);
}

// Arguments and workflows are checked before the manager is touched, so an invalid list cancels
// nothing. The given settings replace the current ones whole, and a remembered retry job is kept.
Answer save_workflow_settings(CommandServices& services, const CommandCall& call) {
  Settings settings = TRY(settings_argument(call));
  const std::uint64_t expected = TRY(expected_revision(call));
  TRY(validate_settings(settings.workflows));
  return write_settings_at(
      services, call, [&](const Settings&) { return settings; }, expected, false);
}

// Changes one flag and leaves the rest of the current settings alone. It also forgets the
// remembered retry job, so the page no longer offers that retry.
Answer set_meeting_followup_detection(CommandServices& services, const CommandCall& call) {
  const bool enabled = TRY(command::Args(call).boolean("enabled"));
  const std::uint64_t expected = TRY(expected_revision(call));
  return write_settings_at(
      services, call,
      [&](const Settings& current) {
        Settings next = current;
        next.detect_followups = enabled;
        return next;
      },
      expected, true);
}

Answer detect_meeting_followups(CommandServices& services, const CommandCall& call) {
  const std::int64_t recording = TRY(command::Args(call).int64("sessionId"));
  auto store = services.store.get();
  if (!store || !store->is_open()) return storage_unavailable();
  {
    // The block ends the use of the connection before the manager's lock is taken, so the two are
    // not held together here.
    auto db = TRY(store->connection());
    auto ended = db->prepare("SELECT ended_at IS NOT NULL FROM sessions WHERE id=?1");
    if (!ended || !ended->bind(1, recording)) return storage_unavailable();
    auto row = ended->step();
    if (!row) return storage_unavailable();
    // A recording that does not exist is no storage fault: the page hears what really happened.
    if (!*row) return fail(uncoded, std::string(store::recording_edits_text::kRecordingNotFound));
    // The query gives 1 for a recording with an end time and 0 for one without, and the latter
    // cannot be examined yet.
    if (ended->column_int64(0) == 0) return workflow_failure(WorkflowFailure::meeting_still_recording);
  }
  auto manager = TRY(command::require(services.manager, call, "workflows"));
  {
    // Loading here is a check only: if the state cannot be read, the command fails now and queues
    // no job.
    Locked locked = TRY(lock(*manager));
    TRY(load_state(*locked, *store));
  }
  TRY(manager->queue_detection(DetectionJob{.session_id = recording, .force_followups = true}));
  return CommandValue{};
}

// The job is copied under the lock and queued after it is released. With no job remembered the
// command still succeeds and does nothing, so a repeated or late click is harmless.
Answer retry_workflow_detection(CommandServices& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "workflows"));
  std::optional<DetectionJob> retry;
  {
    Locked locked = TRY(lock(*manager));
    retry = locked->retry_job;
  }
  if (retry) TRY(manager->queue_detection(*retry));
  return CommandValue{};
}

Answer open_workflow_draft(CommandServices& services, const CommandCall& call) {
  const std::string id = TRY(command::Args(call).string("id"));
  const Json step_value = TRY(command::Args(call).raw("step"));
  if (!step_value.is_number_unsigned()) return fail(argument_error(call, "step", "invalid type, expected usize"));
  const std::uint64_t step = step_value.get<std::uint64_t>();
  auto [store, manager] = TRY(open(services, call));
  Ordered draft;
  std::vector<std::string> open_ids;
  {
    Locked locked = TRY(lock(*manager));
    MeetingWorkflows::Data& data = *locked;
    TRY(load_state(data, *store));
    WorkflowState copy = *data.cached;
    // Stale suggestions go first, so a draft whose source has changed is reported as such and not
    // opened. On that return the copy is discarded, and the removals are not saved either.
    TRY(drop_stale_suggestions(copy, *store));
    auto found = std::find_if(copy.suggestions.begin(), copy.suggestions.end(),
                              [&](const Suggestion& suggestion) { return suggestion.id == id; });
    if (found == copy.suggestions.end() || step >= found->steps.size()) {
      return workflow_failure(WorkflowFailure::source_changed);
    }
    found->steps[step].opened = true;
    // The draft and the open ids are taken before the copy is moved away. If the save then fails,
    // the page gets the error and no draft, so a draft is not handed out without its opened mark.
    draft = found->steps[step].draft;
    open_ids = open_suggestion_keys(copy.suggestions);
    TRY(save_state(data, *store, std::move(copy)));
  }
  // The opened suggestion leaves the reminder.
  if (auto reminder = services.reminder.get()) reminder->schedule(open_ids);
  return reply(draft);
}

Answer dismiss_workflow_suggestion(CommandServices& services, const CommandCall& call) {
  const std::string id = TRY(command::Args(call).string("id"));
  auto [store, manager] = TRY(open(services, call));
  Ordered view;
  std::vector<std::string> open_ids;
  {
    Locked locked = TRY(lock(*manager));
    MeetingWorkflows::Data& data = *locked;
    TRY(load_state(data, *store));
    WorkflowState copy = *data.cached;
    // An unknown id removes nothing and is no error, so dismissing the same suggestion twice gives
    // a normal view both times.
    std::erase_if(copy.suggestions, [&](const Suggestion& suggestion) { return suggestion.id == id; });
    open_ids = open_suggestion_keys(copy.suggestions);
    TRY(save_state(data, *store, std::move(copy)));
    view = TRY(state_view(data, *store));
  }
  if (auto reminder = services.reminder.get()) reminder->schedule(open_ids);
  return reply(view);
}

Answer clear_history_locked(CommandServices& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "workflows"));
  // Comes before the store is opened, so pending detection is cancelled even when the command then
  // fails for lack of storage.
  manager->cancel_pending_detection();
  auto store = TRY(open(services, call)).store;
  Locked locked = TRY(lock(*manager));
  MeetingWorkflows::Data& data = *locked;
  std::optional<std::uint64_t> revision_when_unloaded;
  if (load_state(data, *store)) {
    // Clearing starts from an empty state and carries over only the revision, version and
    // settings. Suggestions and the last detection are gone, while a page holding the current
    // revision can still save its settings.
    WorkflowState cleared = empty_state(data.cached->config_revision);
    cleared.version = data.cached->version;
    cleared.settings = data.cached->settings;
    TRY(save_state(data, *store, std::move(cleared)));
  } else {
    // The stored document did not load, so only its revision is sought and the document itself is
    // left as it is. A document with "config_revision": 7 yields 7, and no document at all yields
    // 0. If the revision cannot be read, the command fails, as reporting a made-up number would
    // mislead later settings writes.
    auto read = store::load_setting(*store, kStateKey);
    if (!read) return storage_unavailable();
    const std::optional<std::string>& stored = *read;
    std::uint64_t revision = 0;
    if (stored) {
      base::json::ReadOptions options;
      options.duplicates = base::json::ReadOptions::Duplicates::last_wins;
      auto parsed = base::json::parse(*stored, options);
      const Json* found = parsed ? base::json::find_member(*parsed, "config_revision") : nullptr;
      if (!found || !found->is_number_unsigned()) return storage_unavailable();
      revision = found->get<std::uint64_t>();
    }
    revision_when_unloaded = revision;
  }
  // The failures above have returned by now, so the retry job, status and overflow mark are reset
  // only once the state was saved empty or its revision found.
  manager->queue_overflowed.store(false, std::memory_order_release);
  ++data.generation;
  data.retry_job.reset();
  data.status_text.clear();
  return reply(TRY(state_view(data, *store, revision_when_unloaded)));
}

Answer clear_workflow_history(CommandServices& services, const CommandCall& call) {
  auto answer = clear_history_locked(services, call);
  // The reminder's queue is emptied and its panel closed once the manager's lock is released.
  if (answer) {
    if (auto reminder = services.reminder.get()) reminder->dismiss_all();
  }
  return answer;
}

// The handler of `work`: its failure reaches the page with its code beside the message.
template <Answer (*work)(CommandServices&, const CommandCall&)>
command::CommandResult handler(CommandServices& services, const CommandCall& call) {
  // Taking the work function as a template argument gives each command a plain function of its
  // own, with one shared way of reporting failures. A failure without a code, such as an argument
  // error, passes through with its message alone.
  auto answer = work(services, call);
  if (answer) return std::move(answer).value();
  WorkflowError error = std::move(answer).error();
  command::CommandError refused(error.failure);
  if (const std::string_view code = failure_code(error.code); !code.empty()) refused.code = std::string(code);
  return std::unexpected(std::move(refused));
}

}  // namespace

// The names here are what the page calls. A new command needs a function returning Answer and one
// row in this table.
Result<void> install_followup_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install<CommandServices>(
      registrar, services,
      {{"workflow_state", handler<workflow_state>},
       {"save_workflow_settings", handler<save_workflow_settings>},
       {"set_meeting_followup_detection", handler<set_meeting_followup_detection>},
       {"detect_meeting_followups", handler<detect_meeting_followups>},
       {"retry_workflow_detection", handler<retry_workflow_detection>},
       {"open_workflow_draft", handler<open_workflow_draft>},
       {"dismiss_workflow_suggestion", handler<dismiss_workflow_suggestion>},
       {"clear_workflow_history", handler<clear_workflow_history>}});
}

}  // namespace corvalune::workflows
