#include "workflow_analysis/speech_acts.h"

#include <utility>

#include "memory/acts/pass.h"

namespace corvalune::workflow_analysis {
namespace {

// The analysis's model client as the pass asks it: an error with a text is a failure that carries a
// message (the pass retries once); a cancel ends the pass.
class PassModel final : public memory::acts::Model {
 public:
  explicit PassModel(AnalysisClient& model) : model_(model) {}

  memory::acts::ModelAnswer complete(std::string_view label,
                                     const memory::acts::ModelRequest& request) override {
    using Answer = memory::acts::ModelAnswer;
    const AnalysisRequest completion{.system = request.system,
                                       .user = request.user,
                                       .output_schema = request.output_schema,
                                       .max_tokens = request.max_tokens,
                                       .temperature = request.temperature};
    auto reply = model_.complete(label, completion);
    if (reply) return Answer{.kind = Answer::Kind::reply, .text = std::move(*reply)};
    if (reply.error().kind == ModelError::Kind::cancelled) return Answer{.kind = Answer::Kind::cancelled};
    return Answer{.kind = Answer::Kind::failed, .text = std::move(reply.error().text)};
  }

 private:
  AnalysisClient& model_;
};

}  // namespace

SpeechActPass speech_act_pass() {
  return [](store::StoreHandle& store, AnalysisClient& model, std::int64_t recording) -> Result<std::uint64_t> {
    PassModel pass_model(model);
    auto pass = memory::acts::classify_speech_acts(store, pass_model, recording);
    if (!pass) return fail(std::move(pass.error()));
    return pass->model_calls;
  };
}

}  // namespace corvalune::workflow_analysis
