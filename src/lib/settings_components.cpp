// The component that reads settings rows for several modules: the states registered from their rows
// (the recording settings, the interface language).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/lib_components.h"
#include "lib/services.h"
#include "sidecar/component.h"
#include "sidecar/recording_settings/recording_settings.h"
#include "store/module_graph.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "ui_language/ui_language.h"

namespace corvalune::lib {
namespace {

// The states whose content comes from settings rows, in their registration order. A missing,
// unreadable or invalid row gives the state its default.
Result<Next> register_settings_states(Services& services, StartContext&) {
  sidecar::register_recording_settings_states(
      TRY(ModuleLine<sidecar::kServicesModule>::view(services))->capture);
  services.ui_language.set(std::make_shared<ui_language::UiLanguageState>(
      ui_language::preference_from_setting(store::setting_or_none(services.store, "ui_language"))));
  return Next::go_on;
}

}  // namespace

// The recording settings and the interface language, from their rows: it fills their slots, so whatever
// takes one starts after it.
Component settings_component() {
  return {.name = store::graph::kGraph.name("settings"),
          .takes = base::takes<base::Slot<store::StoreHandle>, sidecar::Services>,
          .provides = base::provides<base::Slot<recording_privacy::RecordingPrivacyState>,
                                     base::Slot<transcription_vocabulary::VocabularyState>,
                                     base::Slot<transcription_language_guide::TranscriptionLanguageGuideState>,
                                     base::Slot<model_download_source::ModelDownloadSourceState>,
                                     base::Slot<ui_language::UiLanguageState>>,
          .steps = {{"register settings states", register_settings_states}}};
}

}  // namespace corvalune::lib
