#include "workflow_analysis/speech_acts.h"

#include <utility>

#include "discover/model_client.h"
#include "memory/acts/pass.h"

namespace corvalune::workflow_analysis {
namespace {

// The analysis's model client as the pass asks it: an error with a text is a failure that carries a
// message (the pass retries once); a cancel ends the pass.
class PassClient final : public discover::ModelClient {
 public:
  explicit PassClient(workflow_analysis::ModelClient& model) : model_(model) {}

  discover::ModelOutcome complete_with_start_check(const std::string& tag,
                                                   discover::CompletionRequest request,
                                                   const discover::TextCallback& /*on_text*/,
                                                   const discover::StartCheck& check) override {
    if (check) {
      if (auto refused = check()) return std::move(*refused);
    }
    CompletionRequest completion{.system = std::move(request.system),
                                 .user = std::move(request.user),
                                 .output_schema = request.output_schema.value_or(nlohmann::json()),
                                 .max_tokens = request.max_tokens,
                                 .temperature = request.temperature};
    auto reply = model_.complete(tag, completion);
    if (reply) return discover::ModelOutcome::reply(std::move(*reply));
    if (reply.error().kind == ModelError::Kind::cancelled) return discover::ModelOutcome::cancelled();
    return discover::ModelOutcome::failed(std::move(reply.error().text));
  }

  // The caller's client is interrupted through its own run handle.
  void cancel(const std::string& /*tag*/) override {}

 private:
  workflow_analysis::ModelClient& model_;
};

}  // namespace

SpeechActPass speech_act_pass() {
  return [](store::StoreHandle& store, ModelClient& model, std::int64_t recording) -> Result<std::uint64_t> {
    PassClient client(model);
    auto pass = memory::acts::classify_speech_acts(store, client, recording);
    if (!pass) return fail(std::move(pass.error()));
    return pass->model_calls;
  };
}

}  // namespace corvalune::workflow_analysis
