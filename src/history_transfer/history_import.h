#pragma once
// The body of `import_history`: refuses while capture is busy, lets the user choose a history
// file, merges it into the store (history_transfer/history_file/history_import.h) together with its
// agendas and voice profiles, offers its workflow settings, and reports what was added.

#include <string>
#include <string_view>

#include "base/result.h"
#include "history_transfer/failure.h"
#include "history_transfer/services.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::history_transfer {

// The reply as JSON text: null when the chooser was cancelled, else the report {"recordings_added",
// "recordings_present", "answers_added", "templates_added", "agendas_added", "voice_profiles_added",
// "workflows_adopted"}. Errors: busy, file_invalid, unavailable, recording_open, file_newer,
// import_failed, the poisoned-lock text.
Result<std::string, HistoryError> import_history(Services& services, store::StoreHandle& store);

}  // namespace corvalune::history_transfer
