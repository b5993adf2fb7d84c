// Assembly's part of creating Discover's view: what it fills in for the briefings, run before its own
// create.

#include "lib/lib_components.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discover/run/run_state.h"
#include "discover/run/run_view.h"
#include "discover/run_body.h"
#include "discover/runs.h"
#include "lib/services.h"
#include "meeting_continuity/component.h"
#include "store/store_handle.h"

namespace corvalune::lib {
// What was discussed in the briefing's earlier meetings is a Discover run over them, on the briefing job's
// thread and through its review budget. The run records its own end (answered, exhausted, failed or
// cancelled) and stays the briefing's discussion whichever it is; only a failure to run it at all ends
// the preparation.
Result<void> create_discover(Services& services) {
  auto* runner = TRY(shared_services(services).find<meeting_continuity::DiscussionRunner>());
  runner->run =
      [&services](
          const meeting_continuity::DiscussionRequest& request) -> Result<std::optional<std::int64_t>> {
    auto store = TRY(store::require_open(services.store));
    const discover::RunScope scope{.kind = discover::RunScope::Kind::sessions,
                                   .recording_ids = request.session_ids};
    const std::int64_t run =
        TRY(discover::insert_research_run(*store, request.question, scope, std::nullopt, "meeting_briefing"));
    discover::RunShares shares;
    if (request.cancelled) shares.cancel_flag = request.cancelled;
    auto ended = discover::run_body(services.discover_runs,
                                    discover::RunBodyInputs{.store = *store,
                                                            .run_id = run,
                                                            .question = request.question,
                                                            .scope = scope,
                                                            .mode = discover::RunMode::new_question(),
                                                            .shares = std::move(shares),
                                                            .model_client = request.model});
    // An error the run could not record itself is written as its failure, as the run worker does.
    if (!ended) {
      TRY(discover::record_state_and_emit(*store, run, discover::to_text(discover::RunState::failed),
                                          ended.error(), [](const discover::RunView&) {}));
    }
    return std::optional<std::int64_t>(run);
  };
  return ok();
}

}  // namespace corvalune::lib
