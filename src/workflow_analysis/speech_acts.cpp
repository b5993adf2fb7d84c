/*
 * Wraps the memory pass in a function that captures nothing, so it can outlive its maker, and
 * reduces the result to the request count or error.
 */
#include "workflow_analysis/speech_acts.h"

#include <utility>

#include "memory/acts/pass.h"

namespace corvalune::workflow_analysis {

SpeechActPass speech_act_pass() {
  return [](store::StoreHandle& store, language_model::Model& model,
            std::int64_t recording) -> Result<std::uint64_t> {
    auto pass = memory::acts::classify_speech_acts(store, model, recording);
    if (!pass) return fail(std::move(pass.error()));
    return pass->model_calls;
  };
}

}  // namespace corvalune::workflow_analysis
