#include "meeting_workspace/commands.h"

#include "command/args.h"
#include "meeting_workspace/context.h"
#include "meeting_workspace/drafts.h"
#include "store/store_handle.h"

namespace corvalune::meeting_workspace {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

Result<std::shared_ptr<store::StoreHandle>> workspace_store(Services& services) {
  return store::require_open(services.store, store::kNotOpen);
}

Result<CommandValue> meeting_context_drafts(Services& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(workspace_store(services));
  std::string json = "[";
  for (const auto& draft : TRY(recent_drafts(*store, recording))) {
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

}  // namespace

Result<void> install_workspace_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"meeting_context_drafts", meeting_context_drafts},
                           {"review_meeting_draft", review_meeting_draft},
                           {"dismiss_meeting_draft", dismiss_meeting_draft},
                           {"meeting_context", meeting_context}});
}

}  // namespace corvalune::meeting_workspace
