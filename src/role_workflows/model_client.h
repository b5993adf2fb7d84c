#pragma once
// The model of a run's analysis steps: requests go through the language model bridge as consumer
// "workflow-intents" at background priority; a cancel of the run interrupts the request in flight.

#include <memory>
#include <string>

#include "role_workflows/manager.h"

namespace corvalune::language_model {
class LanguageModelBridge;
struct ModelClient;
}

namespace corvalune::role_workflows {

// One background generation for an analysis: its request as the bridge's prompt (not streamed), and the
// bridge's outcome as the analysis reads it.
Result<std::string, workflow_analysis::ModelError> generate_completion(
    const language_model::ModelClient& client, const std::string& id,
    const workflow_analysis::AnalysisRequest& request);

std::unique_ptr<AnalysisModel> bridge_model(std::shared_ptr<language_model::LanguageModelBridge> bridge,
                                            std::shared_ptr<RunHandle> handle);

}  // namespace corvalune::role_workflows
