// The summaries, live assistance and the summary commands' services, built from the shared services.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agenda/component.h"
#include "language_model/bridge.h"
#include "recording_events/recording_now.h"
#include "search/model/backlog_status.h"
#include "store/store_handle.h"
#include "summary/component.h"

namespace corvalune::summary {
namespace {

// Transcript search has indexed the words of every recording: vectors the capture service cannot give (or
// gives in the wrong size) are tried again later and hold nothing up.
bool search_ready(base::Slot<store::StoreHandle>& store) {
  auto opened = store.get();
  if (!opened || !opened->is_open()) return false;
  auto ready = search::model::words_ready(*opened);
  return ready && *ready;
}

}  // namespace

Result<std::unique_ptr<Shared>> build_shared(const base::ServiceRegistry& shared) {
  auto [shell, store, language_model, recording_now, enrichment, data_folder] =
      TRY((shared.take<shell::ShellRef, base::Slot<store::StoreHandle>,
                       base::Slot<language_model::LanguageModelBridge>, recording_events::RecordingNow,
                       Enrichment, base::DataFolder>()));
  auto view = std::make_unique<Shared>(
      Services{.shell = shell,
               .store = store,
               .language_model = language_model,
               .capture_listening = [&recording_now = recording_now] { return recording_now.listening(); },
               .search_ready = [&store = store] { return search_ready(store); },
               .enrich_recording = enrichment.enrich_recording},
      LiveServices{.shell = shell,
                   .expected_agenda = [&data_folder = data_folder](const std::optional<std::string>& key) {
                     return agenda::prompt_items(data_folder, key);
                   }});
  return view;
}

void provide_shared(base::ServiceRegistry& shared, Shared& view) {
  shared.provide(view.summaries);
  shared.provide(view.live);
}

Result<std::unique_ptr<CommandServices>> build_command_services(const base::ServiceRegistry& shared) {
  auto [store, summaries, live, drafts] =
      TRY((shared.take<base::Slot<store::StoreHandle>, Summaries, SummaryManager, DraftSources>()));
  return std::unique_ptr<CommandServices>(new CommandServices{
      .store = store, .summaries = summaries, .live = live, .current_draft_sources = drafts.current});
}

}  // namespace corvalune::summary
