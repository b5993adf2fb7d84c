#pragma once
// The model of a run's analysis steps: requests go through the language model bridge as consumer
// "workflow-intents" at background priority; a cancel of the run interrupts the request in flight.

#include <memory>
#include <string>

#include "role_workflows/manager.h"

namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::role_workflows {

std::unique_ptr<AnalysisModel> bridge_model(std::shared_ptr<language_model::LanguageModelBridge> bridge,
                                            std::shared_ptr<RunHandle> handle);

}  // namespace corvalune::role_workflows
