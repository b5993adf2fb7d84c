// The Discover commands. Each reads its arguments first, then the services it needs; run control goes to
// RunControl (empty members are a manager that does not exist), everything else is read and written here.

#include "discover/commands.h"

#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app_config/version.h"
#include "base/json.h"
#include "command/args.h"
#include "discover/documents/command_texts.h"
#include "discover/feedback.h"
#include "discover/run/run_state.h"
#include "discover/run/run_view.h"
#include "discover/documents/selected_context.h"
#include "discover/threads.h"
#include "language_model/events.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using command::CommandCall;
using command::CommandValue;

// A RunControl member, or the shell's error for the manager that was never created.
template <class F>
Result<const F*> control(const F& member, const CommandCall& call) {
  // The returned pointer points into services.run_control, so it is good only while the services
  // live. An empty member becomes an error naming the command that was called, and callers never
  // invoke an empty function.
  if (!member) return fail(command::state_not_managed_text("manager", call.name));
  return &member;
}

// The shared pointer keeps the handle alive until the command returns, whatever happens to the
// slot meanwhile.
Result<std::shared_ptr<store::StoreHandle>> open_store(CommandServices& services) {
  return store::require_open(services.store);
}

// "sessions": absent or null, or a list of ids.
Result<std::optional<std::vector<std::int64_t>>> session_list(const command::Args& args) {
  auto raw = args.raw("sessions");
  // Absent and null both give an empty optional, which stays distinct from "[]": that one yields a
  // present list with no ids.
  if (!raw || raw->is_null()) return std::optional<std::vector<std::int64_t>>();
  auto refuse = [&](std::string_view why) {
    return fail(command::invalid_args_text(args.command(), "sessions", why));
  };
  if (!raw->is_array()) return refuse("invalid type, expected a sequence");
  std::vector<std::int64_t> ids;
  for (const auto& item : *raw) {
    // The JSON library holds non-negative parsed integers as unsigned, so the range is checked
    // before the cast. 9223372036854775807 passes; 9223372036854775808 falls through to the
    // refusal instead of wrapping to a negative id.
    if (item.is_number_unsigned() && item.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
      ids.push_back(static_cast<std::int64_t>(item.get<std::uint64_t>()));
    } else if (item.is_number_integer() && !item.is_number_unsigned()) {
      // Only negative integers get here, such as -5. is_number_integer is also true for unsigned
      // values, so without the second test an oversized one would be converted after all.
      // Fractions and 5.0 are floats and are refused, and one bad item refuses the whole list.
      ids.push_back(item.get<std::int64_t>());
    } else {
      return refuse("invalid type, expected i64");
    }
  }
  return std::optional(std::move(ids));
}

Result<CommandValue> view_value(const RunView& view) {
  return CommandValue{view.serialize()};
}

Result<CommandValue> start_discover(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  StartRequest request;
  request.question = TRY(args.string("question"));
  request.scope = TRY(args.string("scope"));
  request.sessions = TRY(session_list(args));
  request.parent_run_id = TRY(args.optional_int64("parentRunId"));
  request.chat_key = TRY(args.optional_string("chatKey"));
  request.meeting_session_id = TRY(args.optional_int64("meetingSessionId"));
  const auto* start = TRY(control(services.run_control.start, call));
  return view_value(TRY((*start)(request)));
}

Result<CommandValue> continue_discover(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t run_id = TRY(args.int64("runId"));
  const auto* resume = TRY(control(services.run_control.continue_run, call));
  return view_value(TRY((*resume)(run_id)));
}

Result<CommandValue> cancel_discover(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t run_id = TRY(args.int64("runId"));
  const auto* cancel = TRY(control(services.run_control.cancel, call));
  // Only success or failure matters here: the command answers with an empty value, and the page
  // reads the run's state through discover_run.
  TRY((*cancel)(run_id));
  return CommandValue{};
}

// A working run is ended as interrupted when no worker is registered for it (the process that worked
// on it ended); without a manager nothing can tell, and the run is shown as stored.
WorkerAlive worker_alive(CommandServices& services) {
  // The manager's own per-run check is preferred. The comparison with the active run is the
  // fallback when only that member is set, and an empty function tells load_run_view that nothing
  // can be known.
  if (services.run_control.worker_alive) return services.run_control.worker_alive;
  if (!services.run_control.active_run) return {};
  // With no active run the optional is empty and equals no id, so every run counts as having no
  // worker. With run 7 active, 7 gives true and 8 gives false. The lambda holds services by
  // reference and must not outlive them.
  return [&services](std::int64_t run_id) { return services.run_control.active_run() == run_id; };
}

Result<CommandValue> discover_run(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t run_id = TRY(args.int64("runId"));
  auto store = TRY(open_store(services));
  return view_value(TRY(load_run_view(*store, run_id, worker_alive(services))));
}

Result<CommandValue> discover_thread(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  auto run_id = TRY(args.optional_int64("runId"));
  auto store = TRY(open_store(services));
  if (!run_id) {
    auto db = TRY(store->connection());
    // Runs of another origin, such as the "meeting_briefing" ones, must not be picked as the
    // newest question.
    auto newest = db->prepare("SELECT MAX(id) FROM research_runs WHERE origin = 'chat'");
    if (!newest) return fail(uncoded, std::string(kNewestQuestionPrefix) + newest.error().text());
    auto row = newest->step();
    if (!row) return fail(uncoded, std::string(kNewestQuestionPrefix) + row.error().text());
    // MAX over no rows still returns one row, holding NULL. Reading it as optional leaves run_id
    // empty, which the next line answers with an empty list rather than an error.
    if (*row) run_id = newest->column_optional_int64(0);
    if (!run_id) return CommandValue{"[]"};
  }
  const auto views = TRY(thread_views_up_to(*store, *run_id));
  // The views are already JSON text, so they are joined by hand: a comma goes before each one but
  // the first, and no views give "[]".
  std::string json = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i) json += ',';
    json += views[i].serialize();
  }
  return CommandValue{json + "]"};
}

Result<CommandValue> discover_threads(CommandServices& services, const CommandCall&) {
  auto store = TRY(open_store(services));
  return CommandValue{threads_json(TRY(list_threads(*store)))};
}

// Deletes a whole thread and answers with the list that remains. A positive rootId is a run; a
// negative one stands for a meeting's chat, with the session id as its absolute value. The checks
// against the active run come before any write, and all deletions share one transaction.
Result<CommandValue> delete_discover_thread(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t root_id = TRY(args.int64("rootId"));
  auto store = TRY(open_store(services));
  // Without a manager the deletion is refused, since nothing could tell whether the thread is
  // still being answered.
  const auto* active_run = TRY(control(services.run_control.active_run, call));
  // Read once, so both checks below judge the same run.
  const auto active = (*active_run)();
  if (active && *active == root_id) return fail(uncoded, std::string(kStillAnsweredText));
  const auto runs = TRY(resolve_thread_runs(*store, root_id));
  // A later question of the thread blocks the deletion just as the root does: with runs 3, 5 and 8
  // and run 8 active, deleting root 3 is refused.
  if (active && std::find(runs.begin(), runs.end(), *active) != runs.end()) {
    return fail(uncoded, std::string(kStillAnsweredText));
  }
  {
    auto db = TRY(store->connection());
    // IMMEDIATE takes SQLite's write lock now, so a competing writer shows up here and not halfway
    // through the deletes.
    if (auto begun = db->execute_batch("BEGIN IMMEDIATE"); !begun) {
      return fail(uncoded, std::string(kOpenDeletePrefix) + begun.error().text());
    }
    // The steps sit in a lambda so that every early return, a failed COMMIT included, reaches the
    // single rollback below.
    auto body = [&]() -> Result<void> {
      if (root_id < 0) {
        // The smallest 64-bit value has no positive counterpart, so negating it below would
        // overflow.
        if (root_id == std::numeric_limits<std::int64_t>::min())
          return fail(uncoded, std::string(kInvalidConversationText));
        for (std::string_view sql : {"DELETE FROM meeting_chat_turns WHERE session_id=?1",
                                     "DELETE FROM meeting_chat_drafts WHERE session_id=?1"}) {
          // For rootId -42 this removes the turns and drafts of session 42.
          auto done = store::execute_with_id(*db, sql, -root_id);
          if (!done) return fail(uncoded, std::string(kForgetConversationPrefix) + done.error().text());
        }
      }
      // The runs are deleted from the end of the resolved list to its front: 3, 5, 8 go as 8, 5,
      // 3.
      for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        auto done = store::execute_with_id(*db, "DELETE FROM research_runs WHERE id = ?1", *it);
        if (!done) return fail(uncoded, std::string(kForgetQuestionPrefix) + done.error().text());
      }
      return db->execute_batch("COMMIT");
    };
    if (auto done = body(); !done) {
      // The transaction must be closed before the error is returned, or the connection would be
      // left inside it.
      db->rollback_quietly();
      return std::unexpected(done.error());
    }
  }
  // The connection taken for the transaction went out of scope with the block above, before
  // list_threads is given the store.
  return CommandValue{threads_json(TRY(list_threads(*store)))};
}

Result<CommandValue> chat_documents(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string key = TRY(args.string("chatKey"));
  TRY(check_chat_key(key));
  auto store = TRY(open_store(services));
  auto db = TRY(store->connection());
  return CommandValue{chat_documents_json(TRY(list_chat_documents(*db, key)))};
}

Result<CommandValue> attach_chat_document(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string key = TRY(args.string("chatKey"));
  TRY(check_chat_key(key));
  // Checked before the dialog opens, so nobody picks a file that could not be imported.
  if (!services.shell.has() || !services.import_document) {
    return fail(command::state_not_managed_text("shell", call.name));
  }
  const auto chosen = services.shell().open_file_dialog(
      shell::FileFilter{std::string(kChatDocumentsFilter), {"pdf", "docx", "xlsx", "md", "txt"}});
  // No choice is not an error: the command succeeds with an empty value and the attachments stay
  // as they were.
  if (!chosen) return CommandValue{};
  if (chosen->empty() || !chosen->is_absolute()) return fail(uncoded, std::string(kChooseLocalFileText));
  // attach_document gets the store's slot rather than an opened handle, so this command holds no
  // handle of its own during the import.
  return CommandValue{
      chat_documents_json(TRY(attach_document(services.store, key, *chosen, services.import_document)))};
}

Result<CommandValue> remove_chat_document_command(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string key = TRY(args.string("chatKey"));
  const std::int64_t document_id = TRY(args.int64("documentId"));
  TRY(check_chat_key(key));
  auto store = TRY(open_store(services));
  return CommandValue{chat_documents_json(TRY(remove_chat_document(*store, key, document_id)))};
}

Result<CommandValue> discover_state(CommandServices& services, const CommandCall& call) {
  const auto* state = TRY(control(services.run_control.state, call));
  // The state function already returns JSON text, which is passed on unchanged.
  return CommandValue{TRY((*state)())};
}

Result<CommandValue> prepare_discover_model(CommandServices& services, const CommandCall& call) {
  const auto* prepare = TRY(control(services.run_control.prepare_model, call));
  TRY((*prepare)());
  return CommandValue{};
}

// Each run's worker preloads and releases the model itself.
Result<CommandValue> release_discover_model(CommandServices&, const CommandCall&) {
  return CommandValue{};
}

FeedbackClient feedback_client(CommandServices& services) {
  // "off" is reported as the provider when the slot holds no bridge.
  auto bridge = services.language_model.get();
  return {app_config::version_text(), bridge ? language_model::provider_id(*bridge) : std::string("off")};
}

Result<CommandValue> discover_feedback_preview(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t run_id = TRY(args.int64("runId"));
  const FeedbackClient client = feedback_client(services);
  auto store = TRY(open_store(services));
  std::string report = base::json::to_compact_string(TRY(feedback_preview(*store, run_id, client)));
  // Remembered only once the report was built, so a failed preview leaves the previous one in
  // place. It takes a copy, and must come before the move in the return.
  services.feedback_previews.remember(run_id, report);
  return CommandValue{std::move(report)};
}

Result<CommandValue> submit_discover_feedback(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t run_id = TRY(args.int64("runId"));
  const std::string rating = TRY(args.string("rating"));
  const std::string reason = TRY(args.string("reason"));
  // What the user previewed is what goes out; without a preview the report is built as a preview would be.
  std::string report;
  // Only the last previewed run matches. After previews of run 4 and then run 5, submitting for 4
  // builds its report afresh.
  if (auto shown = services.feedback_previews.for_run(run_id)) {
    report = std::move(*shown);
  } else {
    const FeedbackClient client = feedback_client(services);
    auto store = TRY(open_store(services));
    report = base::json::to_compact_string(TRY(feedback_preview(*store, run_id, client)));
  }
  // Both branches end in the same compact text, so a remembered report and a fresh one are parsed
  // and uploaded alike.
  const auto preview = TRY(base::json::parse_ordered(report));
  TRY(upload_feedback_report(services.environment, rating, reason, preview));
  return CommandValue{};
}

}  // namespace

void FeedbackPreviews::remember(std::int64_t run_id, std::string report_json) {
  // One preview is kept in all: a new one replaces the last, whichever run it was for.
  last_.with_locked([&](auto& last) { last = std::pair(run_id, std::move(report_json)); });
}

std::optional<std::string> FeedbackPreviews::for_run(std::int64_t run_id) {
  // The text is copied out under the lock, so the caller may move from it, and a later remember
  // cannot change it underneath.
  auto found = last_.with_locked([&](auto& last) -> std::optional<std::string> {
    if (last && last->first == run_id) return last->second;
    return std::nullopt;
  });
  return found;
}

// Each name here also has a row in kCommands, so a command is added or renamed in both places. The
// handlers work on services by reference, so it has to outlive the installed commands.
Result<void> install_discover_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install(registrar, services,
                          {{"start_discover", start_discover},
                           {"continue_discover", continue_discover},
                           {"cancel_discover", cancel_discover},
                           {"discover_run", discover_run},
                           {"discover_thread", discover_thread},
                           {"discover_threads", discover_threads},
                           {"delete_discover_thread", delete_discover_thread},
                           {"chat_documents", chat_documents},
                           {"attach_chat_document", attach_chat_document},
                           {"remove_chat_document", remove_chat_document_command},
                           {"discover_state", discover_state},
                           {"prepare_discover_model", prepare_discover_model},
                           {"release_discover_model", release_discover_model},
                           {"discover_feedback_preview", discover_feedback_preview},
                           {"submit_discover_feedback", submit_discover_feedback}});
}

}  // namespace corvalune::discover
