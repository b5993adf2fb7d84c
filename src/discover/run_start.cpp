// Starting and continuing research runs, and the reads the commands make of them. A start holds the one
// run slot from before its row is written until its worker ends, so a second question is refused before
// it leaves a row behind, and a run row in a working state always has a worker or reads interrupted.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_state.h"
#include "discover/run/run_texts.h"
#include "discover/runs.h"
#include "discover/words/dialogue_words.h"
#include "discover/documents/selected_context.h"
#include "language_model/bridge.h"
#include "search/model/backlog_status.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

std::string_view scope_kind_text(RunScope::Kind kind) {
  switch (kind) {
    case RunScope::Kind::all:
      return "all";
    case RunScope::Kind::sessions:
      return "sessions";
    case RunScope::Kind::about:
      return "about";
    case RunScope::Kind::selected:
      return "selected";
  }
  return "all";
}

// Transcript search must have indexed every saved recording before a run may search them.
Result<void> require_search_caught_up(RunServices& services, store::StoreHandle& store) {
  if (!TRY(transcripts_indexed(services, store))) return fail(uncoded, std::string(kStillIndexingText));
  return {};
}

Result<void> check_parent(store::StoreHandle& store, std::int64_t parent) {
  auto db = TRY(store.connection());
  auto found = [&]() -> Result<bool> {
    auto check = TRY(db->prepare("SELECT 1 FROM research_runs WHERE id = ?1"));
    TRY(check.bind(1, parent));
    return check.step();
  }();
  if (!found) return fail(uncoded, "check the earlier question: " + found.error().text());
  if (!*found) return fail(uncoded, std::string(kParentGoneText));
  return {};
}

Result<void> delete_run_row(store::StoreHandle& store, std::int64_t run_id) {
  auto db = TRY(store.connection());
  TRY(store::execute_with_id(*db, "DELETE FROM research_runs WHERE id=?1", run_id));
  return {};
}

// Ends a registered run that has no worker to carry it.
void fail_unstarted_run(RunServices& services, store::StoreHandle& store, std::int64_t run_id,
                        const std::string& why) {
  base::ignore_failure(
      record_state_and_emit(store, run_id, to_text(RunState::failed), why,
                            [&](const RunView& view) { emit_run_view(services, view); }),
      "a run whose failure cannot be written reads interrupted once its registration is gone");
  services.manager.end_run(run_id);
}

// A fresh cancel flag and in-flight slot, and the canceller that hands the bridge a cancel command.
RunShares new_shares(RunServices& services) {
  RunShares shares;
  if (auto bridge = services.language_model.get()) {
    shares.canceller = std::make_shared<const RequestCanceller>([bridge](const std::string& id) {
      base::ignore_failure(bridge->request(nlohmann::json{{"command", "cancel"}, {"id", id}}),
                           "a request the bridge no longer knows has ended already");
    });
  }
  return shares;
}

// The scope stored with a run, read back: its kind and its JSON list of recording ids.
Result<RunScope> stored_scope(store::StoreHandle& store, std::string_view kind, std::string_view sessions) {
  return validate_scope(store, kind, TRY(parse_id_list_json(sessions)));
}

}  // namespace

Result<bool> transcripts_indexed(RunServices& services, store::StoreHandle& store) {
  if (services.search_caught_up) return services.search_caught_up(store);
  return TRY(search::model::backlog_status(store)).ready;
}

Result<RunScope> validate_scope(store::StoreHandle& store, std::string_view scope,
                                const std::optional<std::vector<std::int64_t>>& sessions) {
  const std::vector<std::int64_t> list = sessions.value_or(std::vector<std::int64_t>{});
  auto listed = [&](RunScope::Kind kind, std::string_view empty_text) -> Result<RunScope> {
    if (list.empty()) return fail(uncoded, std::string(empty_text));
    return RunScope{kind, list};
  };
  const auto requested = kRequestedScopeWords.parse(scope);
  if (!requested) return fail(uncoded, "Unknown Discover scope: " + std::string(scope));
  switch (*requested) {
    case RequestedScope::all:
      return RunScope{RunScope::Kind::all, {}};
    case RequestedScope::sessions:
      return listed(RunScope::Kind::sessions, "Choose at least one recording to search.");
    case RequestedScope::about:
      return listed(RunScope::Kind::about, "There is no recording to ask about.");
    case RequestedScope::selected:
      return listed(RunScope::Kind::selected, "There is no selected recording to research.");
    case RequestedScope::current: {
      auto current = store.recording_in_progress();
      if (!current) current = store.last_finished_recording();
      if (!current) return fail(uncoded, std::string("There is no current recording to ask about."));
      return RunScope{RunScope::Kind::sessions, {*current}};
    }
  }
  return fail(uncoded, "Unknown Discover scope: " + std::string(scope));
}

Result<std::int64_t> insert_research_run(store::StoreHandle& store, std::string_view question,
                                         const RunScope& scope, std::optional<std::int64_t> parent_run_id,
                                         std::string_view origin) {
  const std::string sessions =
      scope.kind == RunScope::Kind::all ? "[]" : base::json::to_compact_string(nlohmann::json(scope.recording_ids));
  auto db = TRY(store.connection());
  auto inserted = [&]() -> Result<std::int64_t> {
    auto insert = TRY(db->prepare(
        "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state, parent_run_id, origin) "
        "VALUES(unixepoch(), ?1, ?2, ?3, 'planning', ?4, ?5)"));
    TRY(insert.bind(1, question));
    TRY(insert.bind(2, scope_kind_text(scope.kind)));
    TRY(insert.bind(3, sessions));
    TRY(insert.bind(4, parent_run_id));
    TRY(insert.bind(5, origin));
    TRY(insert.execute());
    return db->last_insert_rowid();
  }();
  if (!inserted) return fail(uncoded, "open a Discover run: " + inserted.error().text());
  return *inserted;
}

Result<RunView> start_run(RunServices& services, const StartRequest& request) {
  // 1. The question.
  const std::string question(base::trim(request.question));
  if (question.empty()) return fail(uncoded, std::string(kNoQuestionText));
  if (base::scalar_count(question) > kQuestionCharacterLimit)
    return fail(uncoded, std::string(kQuestionTooLongText));
  // 2–3. The store, and search caught up with it.
  auto store = TRY(store::require_open(services.store));
  TRY(require_search_caught_up(services, *store));
  // 4–5. The scope; one recording of a meeting's own chat is that meeting's selection.
  RunScope scope = TRY(validate_scope(*store, request.scope, request.sessions));
  if (scope.kind == RunScope::Kind::sessions && scope.recording_ids.size() == 1 && request.meeting_session_id &&
      scope.recording_ids.front() == *request.meeting_session_id)
    scope.kind = RunScope::Kind::selected;
  // 6. The run it follows.
  std::optional<std::string> parent_key;
  if (request.parent_run_id) {
    TRY(check_parent(*store, *request.parent_run_id));
    if (request.meeting_session_id) parent_key = TRY(selected_context_chat_key(*store, *request.parent_run_id));
  }
  // 7. Meeting files belong to the run's recordings or to the conversation it continues.
  if (request.meeting_session_id) {
    const std::int64_t meeting = *request.meeting_session_id;
    const bool in_scope = std::find(scope.recording_ids.begin(), scope.recording_ids.end(), meeting) !=
                          scope.recording_ids.end();
    if (!in_scope && parent_key != "meeting-" + std::to_string(meeting))
      return fail(uncoded, std::string(kMeetingFilesText));
  }
  // 8. The slot is taken before the row is written: a second question leaves no row behind.
  const RunShares shares = new_shares(services);
  TRY(services.manager.reserve(shares));
  auto run_id = insert_research_run(*store, question, scope, request.parent_run_id, "chat");
  if (!run_id) {
    services.manager.end_reservation();
    return std::unexpected(run_id.error());
  }
  // 9. The chat's selected context; without it the row goes again.
  if (services.attached.write_context) {
    if (auto written = services.attached.write_context(*store, *run_id, request.chat_key, request.parent_run_id,
                                                       request.meeting_session_id);
        !written) {
      auto removed = delete_run_row(*store, *run_id);
      services.manager.end_reservation();
      return std::unexpected(removed ? written.error() : removed.error());
    }
  }
  // 10–11. Registered.
  TRY(services.manager.begin_reserved(*run_id));
  // 12. The new run's view.
  auto view = load_run_view(*store, *run_id);
  if (!view) {
    services.manager.end_run(*run_id);
    return std::unexpected(view.error());
  }
  // 13–14. Telemetry, then the worker.
  ask_started_event(services);
  const RunMode mode = request.parent_run_id ? RunMode::follow_up(*request.parent_run_id) : RunMode::new_question();
  if (auto spawned = spawn_run_worker(services, *run_id, question, scope, shares, mode); !spawned) {
    fail_unstarted_run(services, *store, *run_id, spawned.error().text());
    return std::unexpected(spawned.error());
  }
  return view;
}

Result<void> reopen_exhausted_run(store::StoreHandle& store, std::int64_t run_id) {
  auto db = TRY(store.connection());
  auto reopened = [&]() -> Result<void> {
    auto update = TRY(db->prepare(
        "UPDATE research_runs SET state = 'controlling', detail = ?2, model_passes = 0, controller_action = NULL, "
        "clarification_prompt = NULL, clarification_choices = '[]', answered = NULL, failure = NULL "
        "WHERE id = ?1 AND (state = 'exhausted' OR (state = 'failed' AND failure = ?3))"));
    TRY(update.bind(1, run_id));
    TRY(update.bind(2, kContinuingDetail));
    TRY(update.bind(3, to_text(RunFailure::interrupted)));
    TRY(update.execute());
    return {};
  }();
  if (!reopened) return fail(uncoded, "start the continued review: " + reopened.error().text());
  return {};
}

Result<RunView> continue_run(RunServices& services, std::int64_t run_id) {
  // 1–2. The store, and search caught up with it.
  auto store = TRY(store::require_open(services.store));
  TRY(require_search_caught_up(services, *store));
  // 3. The run as stored.
  struct Stored {
    std::string question, state, scope_kind, scope_sessions;
    std::optional<std::string> failure;
  };
  auto stored = [&]() -> Result<std::optional<Stored>> {
    auto db = TRY(store->connection());
    auto read = [&]() -> Result<std::optional<Stored>> {
      auto select = TRY(
          db->prepare("SELECT question, state, scope_kind, scope_sessions, failure FROM research_runs WHERE id = ?1"));
      TRY(select.bind(1, run_id));
      if (!TRY(select.step())) return std::optional<Stored>();
      // Read column by column: a failed read inside a braced initializer leaks what it built before.
      auto c0 = TRY(select.column_strict_text(0));
      auto c1 = TRY(select.column_strict_text(1));
      auto c2 = TRY(select.column_strict_text(2));
      auto c3 = TRY(select.column_strict_text(3));
      auto c4 = TRY(select.column_strict_optional_text(4));
      return Stored{std::move(c0), std::move(c1), std::move(c2), std::move(c3), std::move(c4)};
    }();
    if (!read) return fail(uncoded, "read the exhausted Discover run: " + read.error().text());
    return *read;
  }();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail(uncoded, std::string(kRunGoneText));
  // 4. Only a run that stopped at its reasoning limit, or whose worker was lost, goes on.
  const bool interrupted = run_state_from_text((*stored)->state) == RunState::failed &&
                           run_failure_from_text((*stored)->failure.value_or("")) == RunFailure::interrupted;
  if (run_state_from_text((*stored)->state) != RunState::exhausted && !interrupted)
    return fail(uncoded, std::string(kOnlyExhaustedText));
  // 5. Its scope.
  const RunScope scope = TRY(stored_scope(*store, (*stored)->scope_kind, (*stored)->scope_sessions));
  // 6. Registered before the row moves, so it never sits in "controlling" without a worker.
  const RunShares shares = new_shares(services);
  TRY(services.manager.begin_run(run_id, shares));
  // 7–8. Reopened, and its view.
  if (auto reopened = reopen_exhausted_run(*store, run_id); !reopened) {
    services.manager.end_run(run_id);
    return std::unexpected(reopened.error());
  }
  auto view = load_run_view(*store, run_id);
  if (!view) {
    services.manager.end_run(run_id);
    return std::unexpected(view.error());
  }
  // 9–10. Telemetry, then the worker.
  ask_started_event(services);
  if (auto spawned = spawn_run_worker(services, run_id, (*stored)->question, scope, shares, RunMode::continued());
      !spawned) {
    fail_unstarted_run(services, *store, run_id, spawned.error().text());
    return std::unexpected(spawned.error());
  }
  return view;
}

}  // namespace corvalune::discover
