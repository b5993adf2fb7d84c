#include "lib/services.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/thread.h"
#include "calendar/manager.h"
#include "calendar/state.h"
#include "discover/model/model_client.h"
#include "document_conversion/import.h"
#include "meeting_workspace/context.h"
#include "meeting_workspace/drafts.h"
#include "platform/app_paths.h"
#include "recording_privacy/debug_audio.h"
#include "search/model/backlog_status.h"
#include "sidecar/protocol.h"
#include "sidecar/state.h"
#include "sidecar/translation_feed.h"
#include "store/store_handle.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::lib {
namespace {

// {"dictation", "insertion_failed"} in the failure kinds of the diagnostics batch.
constexpr int kDictationInsertionFailed = 10;

}  // namespace

Services::Services() {
  dictation_state.set(std::make_shared<dictation::Dictation>());
  meeting_presence.set(std::make_shared<meeting_presence::MeetingPresence>());
}

void Services::dictation_event(std::string_view state, std::string_view text) {
  dictation::apply_event(dictation, state, text);
}

Services::~Services() = default;

std::optional<std::string> Services::calendar_self_name() {
  auto manager = calendar.get();
  if (!manager) return std::nullopt;
  auto name = manager->state().with_locked([](calendar::CalendarState& state) { return state.self_name; });
  return name ? *name : std::nullopt;
}

Result<std::vector<std::int64_t>> Services::prepare_discover_summaries(const std::vector<std::int64_t>& chosen,
                                                                       discover::ModelClient& model) {
  // The summary writers ask through the run's gate, so the run's cancel and one-request rule hold.
  auto generate = [&model](const language_model::ModelClient&, const std::string& id,
                           const language_model::ModelPrompt& prompt) {
    discover::CompletionRequest request{prompt.system, prompt.user, prompt.output_schema, prompt.max_tokens,
                                        prompt.temperature, false, prompt.interactive};
    auto outcome = model.complete(id, std::move(request), {});
    using Kind = discover::ModelOutcome::Kind;
    switch (outcome.kind) {
      case Kind::reply:
        return language_model::ModelOutcome::completed(std::move(outcome.text));
      case Kind::cancelled:
        return language_model::ModelOutcome::cancelled();
      case Kind::failed:
      case Kind::refused:
        break;
    }
    return language_model::ModelOutcome::failed(std::move(outcome.text));
  };
  auto context = [&model](const language_model::ModelClient&) { return model.context_size(); };
  return summaries.prepare_summaries(chosen, generate, context);
}

Result<void> Services::send_to_capture(const nlohmann::json& command) {
  auto running = sidecar.get();
  if (!running) return fail(std::string(sidecar::kNotRunningText));
  return sidecar::send_command(*running, command);
}

void Services::count_dictation_insertion_failure() {
  if (auto manager = telemetry.get()) {
    manager->count_diagnostic(kDictationInsertionFailed, telemetry::kNoSlot, 0);
  }
}

ui_language::Surfaces Services::language_surfaces() {
  return {shell, ui_language, environment, [this](bool chinese) {
            // The update item carries its own label; it follows the language before the menu is drawn.
            if (auto manager = updates.get()) manager->refresh_tray_item(update);
            if (auto state = tray.get(); state && shell.has())
              base::ignore_failure(state->publish(shell(), chinese), "the tray keeps its old labels");
          }};
}

void Services::start_search_model_check() {
  if (auto manager = search_model.get()) manager->start_check(search);
}

bool Services::capture_listening() const {
  auto state = capture_state.get();
  return state && state->snapshot().phase == sidecar::Phase::listening;
}

bool Services::chinese_interface() const {
  return ui_language::is_chinese(ui_language);
}

bool Services::search_ready() {
  auto opened = store.get();
  if (!opened || !opened->is_open()) return false;
  auto status = search::model::backlog_status(*opened);
  // The words of every recording are indexed: vectors the capture service cannot give (or gives in the
  // wrong size) are tried again later and hold nothing up.
  return status && status->words_ready;
}

bool Services::search_model_downloading() {
  auto manager = search_model.get();
  return manager && manager->state().downloading;
}

std::vector<translation::TranscriptRow> Services::live_translation_rows() {
  auto state = capture_state.get();
  return state ? sidecar::translation_rows(*state) : std::vector<translation::TranscriptRow>{};
}

agenda::Folder Services::agenda_folder() const {
  auto dir = platform::app_data_dir(environment);
  return agenda::Folder{dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt};
}

std::optional<std::string> Services::expected_agenda_items(const std::optional<std::string>& key) const {
  auto items = agenda::expected_items(agenda_folder(), key);
  if (!items) {
    fmt::print(stderr, "agenda: a meeting's agenda is not used: {}\n", items.error());
    return std::nullopt;
  }
  return *items;
}

Result<std::vector<summary::PromptSource>> Services::current_draft_sources(store::StoreHandle& handle,
                                                                            std::int64_t recording, std::int64_t draft) {
  return TRY(meeting_workspace::current_draft(handle, agenda_folder(), recording, draft)).sources;
}

std::optional<store::LinkedMeeting> Services::calendar_current_meeting() {
  auto manager = calendar.get();
  if (!manager) return std::nullopt;
  auto linked = manager->current_meeting();
  if (!linked) return std::nullopt;
  return store::LinkedMeeting{linked->key, linked->title, linked->agenda, linked->participants};
}

Result<document_conversion::ImportedDocument> Services::import_document(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto cache = platform::model_dir(environment);
  if (!cache) return fail(cache.error());
  return document_conversion::import_document(
      path, document_conversion::ImportSetup{.program = error ? std::filesystem::path() : self, .work_root = *cache});
}

Result<discover::MeetingSources> Services::meeting_sources(store::StoreHandle& handle, std::int64_t recording) const {
  auto context = TRY(meeting_workspace::load_meeting_context(handle, agenda_folder(), recording));
  discover::MeetingSources sources{.agenda = std::move(context.agenda), .documents = {}};
  for (auto& document : context.documents)
    sources.documents.push_back({document.id, std::move(document.name), std::move(document.markdown)});
  return sources;
}

discover::RunControl Services::discover_run_control() {
  return discover::RunControl{
      .start = [this](const discover::StartRequest& request) { return discover::start_run(discover_runs, request); },
      .continue_run = [this](std::int64_t run_id) { return discover::continue_run(discover_runs, run_id); },
      .cancel = [this](std::optional<std::int64_t> run_id) { return discover_manager.cancel(run_id); },
      .active_run = [this] { return discover_manager.active_run(); },
      .worker_alive = [this](std::int64_t run_id) { return discover_manager.worker_alive(run_id); },
      .state = [this]() -> Result<std::string> {
        return base::json::to_compact_string(TRY(discover::discover_state(discover_runs)));
      },
      .prepare_model = [this] { return discover::prepare_model(discover_runs); },
  };
}

std::filesystem::path Services::program_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace corvalune::lib
