/*
 * Carries one meeting chat request from its first checks to its closing steps and reports failures
 * as error outcomes instead of a failed Result. run_meeting_request takes a run slot, preloads the
 * model and gets a plan; act executes the plan, and a plan that act hands back goes on to
 * draft_outcome. The slot, the request gate and the checks between steps work on the same
 * RunShares, so they see one cancel flag. Once begin_run has succeeded, end_run has to follow on
 * each way out. spawn_chat_run does the same work on a worker thread and blocks until the outcome
 * is there.
 */
#include "discover/meeting_tools/chat_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <set>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "discover/discover_manager.h"
#include "meeting_followups/engine.h"
#include "meeting_followups/meeting.h"
#include "meeting_followups/sources.h"
#include "discover/meeting_tools/draft_writer.h"
#include "discover/meeting_tools/intent.h"
#include "discover/meeting_tools/name_matching.h"
#include "discover/model/model_client.h"
#include "discover/runs.h"
#include "base/text.h"
#include "local_failure_log/local_failure_log.h"
#include "shell/shell.h"
#include "store/recording_edits.h"
#include "store/store_handle.h"
#include "summary/store.h"

namespace corvalune::discover::meeting_tools {
namespace {

constexpr std::string_view kModelMissing = "The language model is not available.";
// The row limit speaker_labels asks for; it reads one page from offset 0 and does not go on to a
// second.
constexpr std::uint32_t kLabelUtterances = 10001;
// Replaces the gate's own context size in change_followups, so follow-up prompts are sized the
// same whatever model is loaded.
constexpr std::uint32_t kFollowUpWindow = 8192;

// Emits the draft writer's progress to the main window; a failure to emit is ignored.
std::function<void(std::size_t, std::size_t)> progress_emitter(ChatServices& services, std::int64_t recording) {
  // The callback keeps a reference to services, so it must not outlive them; the recording id is
  // copied. Without a shell there is no window to tell, and the draft goes on silently.
  return [&services, recording](std::size_t current, std::size_t total) {
    const shell::ShellRef* shell = services.runs.shell;
    if (!shell || !shell->has()) return;
    const nlohmann::json payload{{"session_id", recording}, {"current", current}, {"total", total}};
    base::ignore_failure((*shell)().emit(kDraftProgressEvent, base::json::to_compact_string(payload),
                                         std::string_view("main")),
                         "progress is only a hint; the draft's answer follows");
  };
}

// The set removes repeats and sorts, so the same recording gives the planner the same label list
// each time: rows labelled B, A, B become A, B. Rows from another source than "system" and rows
// without a speaker add nothing.
Result<std::vector<std::string>> speaker_labels(store::StoreHandle& store, std::int64_t recording) {
  const auto rows = TRY(store.session_utterances_page(recording, kLabelUtterances, 0));
  std::set<std::string> labels;
  for (const auto& row : rows) {
    if (row.source == "system" && row.speaker) labels.insert(*row.speaker);
  }
  return std::vector<std::string>(labels.begin(), labels.end());
}

// Runs the draft writer for both ways in: draft mode, and a routed plan that no other tool took.
// The earlier conversation is loaded only outside draft mode and only with a parent run; if it
// can't be used, the request ends here, before the writer asks the model anything.
ChatOutcome draft_outcome(ChatServices& services, store::StoreHandle& store, const ChatInput& input,
                          bool needs_transcript_evidence, StageClient& gate) {
  DraftRequest request{.recording = input.recording,
                       .instruction = input.instruction,
                       .previous_discussion = std::nullopt,
                       .needs_transcript_evidence = needs_transcript_evidence};
  if (!input.draft_mode && input.parent_run_id) {
    auto previous = previous_discussion(store, input.recording, *input.parent_run_id);
    if (!previous) return ChatOutcome::error(previous.error().text());
    request.previous_discussion = std::move(*previous);
  }
  auto draft = draft_summary_revision(store, services.folder(), request, gate,
                                      progress_emitter(services, input.recording));
  if (!draft) return ChatOutcome::error(draft.error().text());
  return ChatOutcome::of_draft(std::move(*draft));
}

// The fallback of a speaker rename that matched no speaker. It reads the summary just before
// renaming, so the revision it passes on is the current one, and it dereferences both names, so
// the plan must carry them.
ChatOutcome summary_rename(store::StoreHandle& store, std::int64_t recording, const ActionPlan& plan) {
  auto saved = summary::saved_summary(store, recording);
  if (!saved) return ChatOutcome::error(saved.error().text());
  auto renamed = rename_in_summary(store, recording, saved->revision, *plan.old_name, *plan.new_name);
  if (!renamed) return ChatOutcome::error(renamed.error().text());
  return ChatOutcome::of_rename(ChatOutcome::Kind::summary_renamed, std::move(*renamed));
}

// Acting on the routed plan; none means the request goes to the draft writer.
std::optional<ChatOutcome> act(ChatServices&, store::StoreHandle& store, const ChatInput& input,
                               const ActionPlan& plan, StageClient& gate, const std::atomic<bool>& cancelled) {
  // The plan has passed choose_meeting_action, so its action is known and no longer a rename to be scoped.
  if (!plan.action) return std::nullopt;
  // Only the two follow-up actions leave the switch by break and reach the code below it; the
  // other cases return. This flag is all that tells creating from updating there.
  bool create = false;
  switch (*plan.action) {
    case MeetingAction::research:
      return ChatOutcome::research();
    case MeetingAction::rename_summary:
    case MeetingAction::replace_summary_text: {
      auto saved = summary::saved_summary(store, input.recording);
      if (!saved) return ChatOutcome::error(saved.error().text());
      // Words found only inside citations, or no summary text at all: the writer revises instead.
      if (!saved->text || !replace_exact_name(*saved->text, *plan.old_name, *plan.new_name)) return std::nullopt;
      // The revision comes from the same read as the text tested above, which ties the rename to
      // the text in which the name was found.
      auto renamed = rename_in_summary(store, input.recording, saved->revision, *plan.old_name, *plan.new_name);
      if (!renamed) return ChatOutcome::error(renamed.error().text());
      return ChatOutcome::of_rename(ChatOutcome::Kind::summary_renamed, std::move(*renamed));
    }
    case MeetingAction::rename_speaker:
    case MeetingAction::choose_rename_scope: {
      // The number of matching speakers decides. One is renamed at once, two or more come back as
      // a rename_request for the user to settle, and none falls through to the summary, unless the
      // request came from the transcript or there is no summary to rename in.
      auto request = rename_candidates(store, input.recording, *plan.old_name, *plan.new_name);
      if (!request) return ChatOutcome::error(request.error().text());
      if (request->speakers.size() == 1) {
        auto renamed =
            store::rename_session_speaker(store, input.recording, request->speakers.front(), *plan.new_name);
        if (!renamed) return ChatOutcome::error(renamed.error().text());
        return ChatOutcome::of_rename(ChatOutcome::Kind::speaker_renamed, std::move(*request));
      }
      if (request->speakers.size() > 1)
        return ChatOutcome::of_rename(ChatOutcome::Kind::rename_request, std::move(*request));
      if (input.transcript_context || !request->summary_available)
        return ChatOutcome::error(std::string(kSpeakerNotHere));
      return summary_rename(store, input.recording, plan);
    }
    case MeetingAction::revise_summary:
      return std::nullopt;
    case MeetingAction::create_followups:
      create = true;
      break;
    case MeetingAction::update_followups:
      break;
  }
  auto changes =
      change_followups(store, input.recording, input.instruction, create, plan.needs_transcript_evidence, gate);
  if (!changes) return ChatOutcome::error(changes.error().text());
  // A cancel may arrive while the model works on the proposals. Checking again here turns a
  // finished set into a cancelled request, and as the proposals have not been saved, the message
  // that nothing was changed holds.
  if (cancelled.load(std::memory_order_acquire)) return ChatOutcome::error(std::string(kRequestCancelled));
  return ChatOutcome::of_followups(std::move(*changes));
}

}  // namespace

// Loads the meeting, picks excerpts if needed and has the edit request applied. Excerpts are
// selected only when follow-ups are created and transcript evidence is asked for; otherwise the
// list goes on empty. Errors from loading and selecting return at once through TRY.
Result<meeting_followups::ProposalSet> change_followups(store::StoreHandle& store, std::int64_t recording,
                                                        std::string_view instruction, bool create,
                                                        bool needs_transcript_evidence, StageClient& gate) {
  meeting_followups::FollowUpContext context;
  {
    // The inner block gives the connection back before the model is asked, so it is not held
    // through a slow call.
    auto db = TRY(store.connection());
    context = TRY(meeting_followups::load_meeting(*db, recording));
  }
  meeting_followups::ModelHandle model = followup_model(gate);
  model.context_window = [] { return kFollowUpWindow; };
  std::vector<summary::PromptSource> excerpts;
  if (create && needs_transcript_evidence) {
    excerpts = TRY(meeting_followups::select_sources(model, instruction, context,
                                                     meeting_followups::SelectionMode::excerpts, {}));
  }
  return meeting_followups::apply_edit_request(context, excerpts, instruction, create, needs_transcript_evidence,
                                               false, model);
}

ChatOutcome run_meeting_request(ChatServices& services, const ChatInput& input) {
  // 1–3. The store, the recording and its id.
  auto store = store::require_open(services.runs.store);
  if (!store) return ChatOutcome::error(store.error().text());
  // Only the error matters here: the saved summary itself is dropped, and the later steps read it
  // again when they need its text or revision.
  if (auto saved = summary::saved_summary(**store, input.recording); !saved)
    return ChatOutcome::error(saved.error().text());
  if (input.recording < 1) return ChatOutcome::error(std::string(kChooseMeeting));

  // 4. The run's cancel flag and gate, and the Discover slot under minus the recording id.
  std::shared_ptr<StageClient> inner;
  // A configured factory takes precedence over the shared language model bridge. With neither, the
  // request ends before a slot is taken, so there is nothing to close.
  if (services.runs.make_model_client) {
    inner = services.runs.make_model_client();
  } else if (auto bridge = services.runs.language_model.get()) {
    inner = make_bridge_client(bridge);
  }
  if (!inner) return ChatOutcome::error(std::string(kModelMissing));
  RunShares shares;
  // The canceller talks to the inner client, not to the gate, and holds a shared pointer to it, so
  // the client lives as long as the canceller may be called.
  shares.canceller = std::make_shared<const RequestCanceller>([inner](const std::string& id) { inner->cancel(id); });
  // Gate and manager must get the same shares. With separate ones, a cancel through the manager
  // would set a flag that this request never reads.
  const auto gate = make_request_gate(inner, shares.cancel_flag, shares.in_flight);
  // Recording 12 takes slot -12. The check above that the id is at least 1 keeps the slot below
  // zero.
  const std::int64_t slot = -input.recording;
  const auto cancel_flag = shares.cancel_flag;
  if (auto begun = services.runs.manager.begin_run(slot, shares); !begun)
    return ChatOutcome::error(begun.error().text());

  // 5. The model, held for the whole request.
  if (auto preloaded = gate->preload(); !preloaded) {
    // This return skips the closing steps below, so it has to free the slot itself.
    services.runs.manager.end_run(slot);
    return ChatOutcome::error(preloaded.error().text());
  }

  // The lambda turns its many early returns into one outcome, so that the closing steps run after
  // each of them.
  auto body = [&]() -> ChatOutcome {
    // 6. Draft mode skips the routing.
    if (input.draft_mode) return draft_outcome(services, **store, input, false, *gate);
    // 7–8. The meeting-side labels, then the plan.
    auto labels = speaker_labels(**store, input.recording);
    if (!labels) return ChatOutcome::error(labels.error().text());
    auto plan = choose_meeting_action(*gate, input.instruction, *labels, input.transcript_context);
    if (!plan) return ChatOutcome::error(plan.error().text());
    // 9. The tool.
    if (cancel_flag->load(std::memory_order_acquire)) return ChatOutcome::error(std::string(kRequestCancelled));
    if (auto acted = act(services, **store, input, *plan, *gate, *cancel_flag)) return std::move(*acted);
    // 10. The draft writer.
    return draft_outcome(services, **store, input, plan->needs_transcript_evidence, *gate);
  };
  ChatOutcome outcome = body();
  // With no model to come the request says so in the model's own words, as a question does, rather than
  // with the first request that went unanswered.
  if (outcome.kind == ChatOutcome::Kind::error && !cancel_flag->load(std::memory_order_acquire)) {
    const auto status = inner->status();
    if (status.cannot_come && !base::is_blank(status.text)) outcome.message = status.text;
  }

  // 11. Closing: the model, the failure record, the slot.
  gate->release();
  if (outcome.kind == ChatOutcome::Kind::error) {
    nlohmann::ordered_json record;
    record["kind"] = "meeting_action_failed";
    record["sessionId"] = input.recording;
    record["cancelRequested"] = cancel_flag->load(std::memory_order_acquire);
    // The limit counts characters, not bytes. Cutting the decoded text can't split a UTF-8
    // sequence, which a cut in outcome.message could.
    const std::u32string scalars = base::decode_utf8(outcome.message);
    record["error"] = scalars.size() > kStoredErrorChars ? base::encode_utf8(scalars.substr(0, kStoredErrorChars))
                                                         : outcome.message;
    local_failure_log::append_failure(services.runs.data_folder, record);
  }
  // The slot goes back last, so releasing the model and writing the failure record still happen
  // while this request holds it.
  services.runs.manager.end_run(slot);
  return outcome;
}

// The lambda copies the input but refers to services; that holds because this function waits for
// the worker. The promise sits behind a shared pointer, as a promise can't be copied and would
// make the lambda move-only.
ChatOutcome spawn_chat_run(ChatServices& services, const ChatInput& input) {
  auto promise = std::make_shared<std::promise<ChatOutcome>>();
  auto future = promise->get_future();
  auto spawned = services.runs.manager.spawn_worker([&services, input, promise] {
    promise->set_value(run_meeting_request(services, input));
  });
  // With no worker started nobody sets the promise, and since this frame still owns it, get()
  // would wait forever.
  if (!spawned) return ChatOutcome::error(spawned.error().text());
  return future.get();
}

}  // namespace corvalune::discover::meeting_tools
