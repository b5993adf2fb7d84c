#pragma once
// Discover's research runs from the outside: starting a question, continuing a run that stopped at its
// reasoning limit (or was interrupted), cancelling, the readiness of search and model, and the worker
// that carries each run through the run body. Everything a run reaches beyond its own module comes in
// through `RunServices`, which Discover's component fills.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_folder.h"
#include "base/environment_fwd.h"
#include "base/result.h"
#include "base/slot.h"
#include "discover/discover_manager.h"
#include "discover/model_readiness.h"
#include "discover/research_stages.h"
#include "discover/run/passages.h"
#include "discover/run/retrieval_arm.h"
#include "discover/run/run_control.h"
#include "discover/run/run_view.h"

namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::telemetry {
class TelemetryManager;
}

namespace corvalune::discover {

using RunScope = RecordingScope;

// What the worker is to do with a registered run.
struct RunMode {
  enum class Kind : std::uint8_t { new_question, follow_up, continued };
  Kind kind = Kind::new_question;
  std::optional<std::int64_t> parent_run_id;  // follow_up only

  static RunMode new_question() { return {}; }
  static RunMode follow_up(std::int64_t parent) { return {Kind::follow_up, parent}; }
  static RunMode continued() { return {Kind::continued, std::nullopt}; }
};

// One pass of the run body as the attached-sources hooks see it.
struct AttachedPass {
  store::StoreHandle& store;
  std::int64_t run_id = 0;
  std::string_view question;
  StageClient& model;  // the run's request gate
  const std::atomic<bool>& cancel_flag;
  // Publishes a refreshed view of the run ("corvalune://discover").
  std::function<void(const RunView&)> emit = {};
};

// A chat's attached files, read beside the transcripts. Empty members: the run has none.
struct AttachedSources {
  // Writes the new run's selected context from its chat key, the run it follows and the meeting whose
  // files it may use.
  std::function<Result<void>(store::StoreHandle&, std::int64_t run_id, const std::optional<std::string>& chat_key,
                             std::optional<std::int64_t> parent_run_id,
                             std::optional<std::int64_t> meeting_session_id)>
      write_context;
  // Before research: reads the run's ledger and plans its reading; true when this pass researches the
  // transcripts.
  std::function<Result<bool>(const AttachedPass&)> open;
  // After research (or in its place): reads the attached documents, ends the run and returns its view.
  std::function<Result<RunView>(const AttachedPass&, bool transcripts_researched)> read;
};

struct RunServices {
  base::Slot<store::StoreHandle>& store;
  base::Slot<language_model::LanguageModelBridge>& language_model;
  DiscoverManager& manager;
  // The switches a run reads from the process environment.
  const base::Environment& environment;
  // Where the failure log lies; known once start-up has resolved it.
  const base::DataFolder& data_folder;
  // Events to the main window; none before the shell exists.
  const shell::ShellRef* shell = nullptr;
  base::Slot<telemetry::TelemetryManager>* telemetry = nullptr;
  // The research itself.
  ResearchStages stages = {};
  // The retrieval arm, read from the environment once when the runs are created.
  RetrievalArm retrieval_arm = RetrievalArm::none;
  AttachedSources attached = {};
  // The display name of the calendar attendee marked as the user, if any.
  std::function<std::optional<std::string>()> own_attendee_name = {};
  // Writes the missing summaries and titles of the listed recordings with the run's model, holding the
  // application's summary-generation lock, and tells the page of each; the recordings whose saved summary
  // is now non-empty.
  std::function<Result<std::vector<std::int64_t>>(store::StoreHandle&, const std::vector<std::int64_t>& recordings,
                                                  StageClient& model)>
      prepare_summaries = {};
  // Whether transcript search has caught up; empty: the store's search backlog decides.
  std::function<Result<bool>(store::StoreHandle&)> search_caught_up = {};
  // The run's model client before its gate; empty: the language model bridge's "discover" client.
  std::function<std::shared_ptr<StageClient>()> make_model_client = {};
  // The model readiness wait's limits (tests shorten them).
  ReadinessTimings readiness = {};
  // The dialogue around one utterance, which the answer-span review reads beside short passages.
  DialogueExcerptLoader dialogue_excerpt = {};
};

// --- Starting, continuing, cancelling ---

inline constexpr std::string_view kNoQuestionText = "Discover a question first.";
inline constexpr std::string_view kQuestionTooLongText = "That question is too long to research.";
inline constexpr std::size_t kQuestionCharacterLimit = 500;
inline constexpr std::string_view kStillIndexingText = "Saved transcripts are still being indexed.";
inline constexpr std::string_view kParentGoneText = "The question this follows no longer exists.";
inline constexpr std::string_view kMeetingFilesText =
    "Meeting files must belong to the selected meeting or this conversation.";
inline constexpr std::string_view kOnlyExhaustedText = "Only a reasoning-limited run can be continued.";

// Validates and writes the run, registers it as the one active run and starts its worker; the view of
// the new run (state planning).
Result<RunView> start_run(RunServices& services, const StartRequest& request);
// The scope a run may use; "current" becomes the store's current recording.
Result<RunScope> validate_scope(store::StoreHandle& store, std::string_view scope,
                                const std::optional<std::vector<std::int64_t>>& sessions);
// Writes a research_runs row in state planning; its id.
Result<std::int64_t> insert_research_run(store::StoreHandle& store, std::string_view question,
                                         const RunScope& scope, std::optional<std::int64_t> parent_run_id,
                                         std::string_view origin);
// Gives a run that stopped at its reasoning limit, or whose worker was lost, another bounded review from
// its saved evidence; the view of the reopened run (state controlling).
Result<RunView> continue_run(RunServices& services, std::int64_t run_id);
// Moves an exhausted (or interrupted) run back to controlling.
Result<void> reopen_exhausted_run(store::StoreHandle& store, std::int64_t run_id);

// --- Readiness ---

// Whether transcript search has indexed every saved recording.
Result<bool> transcripts_indexed(RunServices& services, store::StoreHandle& store);

inline constexpr std::string_view kNeedsDownloadText = "Discover needs the on-device model downloaded first.";
inline constexpr std::string_view kNeedsOllamaText = "Ollama must be installed and running before Discover can answer.";
inline constexpr std::string_view kModelDidNotLoadText = "The on-device model did not finish loading.";
inline constexpr std::string_view kNoBuiltInModelText = "The built-in model is not available on this computer.";
inline constexpr std::string_view kLoadingModelDetail = "Loading the on-device model";
inline constexpr std::string_view kPrepareModelPrefix = "Prepare the Discover model: ";

// Search and model readiness for the page: {"search_ready","search_detail","model","busy"}.
Result<nlohmann::ordered_json> discover_state(RunServices& services);
// Gets the selected model ready (blocking); the provider's error text when it cannot.
Result<void> prepare_model(RunServices& services);

// --- The worker ---

// Starts the worker thread of a registered run; returns at once.
Result<void> spawn_run_worker(RunServices& services, std::int64_t run_id, std::string question, RunScope scope,
                              RunShares shares, RunMode mode);
// Records the ask's start and sends "ask_started" (telemetry on only).
void ask_started_event(RunServices& services);
// {"platform","appVersion","askModel","retrieval"}.
nlohmann::json ask_telemetry_properties(RunServices& services);
// The ask's duration bucket from whole seconds.
std::string_view ask_duration_bucket(std::int64_t seconds);
// Emits the view as "corvalune://discover" to the main window; failures are dropped.
void emit_run_view(RunServices& services, const RunView& view);

}  // namespace corvalune::discover
