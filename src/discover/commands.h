#pragma once
// The Discover commands: starting, continuing, cancelling and reading runs, threads and their deletion,
// the chat's attached documents, readiness and model preparation, and feedback on a run. Run control
// goes through RunControl; everything else is read and written over the store here.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/environment_fwd.h"
#include "base/guarded.h"
#include "base/slot.h"
#include "command/handler.h"
#include "discover/documents/chat_documents.h"
#include "discover/run/run_control.h"
#include "shell/shell.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::discover {

// The last feedback preview shown (run id and the report's JSON text): what submit sends for that run.
class FeedbackPreviews {
 public:
  void remember(std::int64_t run_id, std::string report_json);
  std::optional<std::string> for_run(std::int64_t run_id);

 private:
  base::Guarded<std::optional<std::pair<std::int64_t, std::string>>> last_;
};

struct CommandServices {
  const shell::ShellRef& shell;  // the file picker of attach_chat_document
  base::Slot<store::StoreHandle>& store;
  base::Slot<language_model::LanguageModelBridge>& language_model;  // the model named in feedback
  const base::Environment& environment;  // the feedback service's address and test CA
  RunControl run_control = {};
  DocumentImporter import_document = {};
  FeedbackPreviews feedback_previews = {};
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"discover_state", 7, command::kTask},
    {"prepare_discover_model", 7, command::kTask},
    {"release_discover_model", 7, command::kSync},
    {"start_discover", 7, command::kSync},
    {"chat_documents", 7, command::kSync},
    {"attach_chat_document", 7, command::kTask},
    {"remove_chat_document", 7, command::kSync},
    {"continue_discover", 7, command::kSync},
    {"discover_run", 7, command::kSync},
    {"discover_thread", 7, command::kSync},
    {"discover_threads", 7, command::kSync},
    {"delete_discover_thread", 7, command::kSync},
    {"cancel_discover", 7, command::kSync},
    {"discover_feedback_preview", 9, command::kSync},
    {"submit_discover_feedback", 9, command::kTask},
};

Result<void> install_discover_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::discover
