/*
 * Answers the workspace's commands by reading the ids from the call, requiring an open store and
 * passing both to the draft, context and document functions. The first error on that path becomes
 * the command's error, and since the ids are read first, a malformed call fails before the store
 * is touched. Attaching and removing a document return the whole context as it is afterwards, so
 * the caller needs no second request.
 */
#include "meeting_workspace/commands.h"

#include <nlohmann/json.hpp>

#include "command/args.h"
#include "meeting_workspace/context.h"
#include "meeting_workspace/drafts.h"
#include "shell/shell.h"
#include "store/store_handle.h"

namespace corvalune::meeting_workspace {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

// Shared by the handlers so that they report a store that is not open with the same kNotOpen.
Result<std::shared_ptr<store::StoreHandle>> workspace_store(Services& services) {
  return store::require_open(services.store, store::kNotOpen);
}

Result<CommandValue> meeting_context_drafts(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(workspace_store(services));
  std::string json = "[";
  for (const auto& draft : TRY(recent_drafts(*store, recording))) {
    // The opening bracket alone has size 1, so the first draft gets no comma; after a draft such
    // as {"a":1} the size is 8 and the next one does. No drafts give "[]".
    if (json.size() > 1) json += ",";
    json += draft.serialize();
  }
  return CommandValue{json + "]"};
}

Result<CommandValue> review_meeting_draft(Services& services, const CommandCall& call) {
  const Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::int64_t draft = TRY(args.int64("draftId"));
  auto store = TRY(workspace_store(services));
  // Uses current_draft, which also stands behind draft_sources, so review and applying judge a
  // draft by the same check.
  return CommandValue{TRY(current_draft(*store, services.folder(), recording, draft)).serialize()};
}

Result<CommandValue> dismiss_meeting_draft(Services& services, const CommandCall& call) {
  const Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::int64_t draft = TRY(args.int64("draftId"));
  auto store = TRY(workspace_store(services));
  TRY(dismiss_draft(*store, recording, draft));
  return CommandValue{};
}

Result<CommandValue> meeting_context(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(workspace_store(services));
  return CommandValue{context_json(TRY(load_meeting_context(*store, services.folder(), recording)))};
}

// Runs on the task runtime: the dialog is waited for there, and the conversion child runs before the store
// is locked.
Result<CommandValue> attach_meeting_document(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  // The shell and the importer are optional in Services. Both are checked before the dialog opens,
  // because calling an empty std::function throws.
  if (!services.shell || !services.shell->has() || !services.import_document)
    return fail(command::state_not_managed_text("shell", call.name));
  const auto chosen = (*services.shell)().open_file_dialog(
      shell::FileFilter{std::string(kMeetingDocumentsFilter), {"pdf", "docx", "xlsx", "md", "txt"}});
  // Closing the dialog without a choice is no error: the empty value, unlike the context of a
  // finished attach, tells the caller that nothing was added.
  if (!chosen) return CommandValue{};
  // A relative path would depend on the process's working directory, so it is refused before the
  // import.
  if (chosen->empty() || !chosen->is_absolute()) return fail(uncoded, std::string(kChooseLocalFileText));
  const auto file = TRY(services.import_document(*chosen));
  // Asked for only now, since the dialog and the conversion can take long; a store that closed
  // meanwhile is noticed here.
  auto store = TRY(workspace_store(services));
  return CommandValue{context_json(TRY(store_imported(*store, services.folder(), recording, file)))};
}

Result<CommandValue> remove_meeting_document(Services& services, const CommandCall& call) {
  const Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::int64_t document = TRY(args.int64("documentId"));
  auto store = TRY(workspace_store(services));
  return CommandValue{context_json(TRY(remove_document(*store, services.folder(), recording, document)))};
}

}  // namespace

Result<void> install_workspace_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"meeting_context_drafts", meeting_context_drafts},
                           {"review_meeting_draft", review_meeting_draft},
                           {"dismiss_meeting_draft", dismiss_meeting_draft},
                           {"meeting_context", meeting_context},
                           {"attach_meeting_document", attach_meeting_document},
                           {"remove_meeting_document", remove_meeting_document}});
}

}  // namespace corvalune::meeting_workspace
