#include "role_workflows/model_client.h"

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/status.h"

namespace corvalune::role_workflows {
namespace {

class BridgeModel final : public AnalysisModel {
 public:
  BridgeModel(std::shared_ptr<language_model::LanguageModelBridge> bridge, std::shared_ptr<RunHandle> handle)
      : client_(language_model::bridge_from_state(std::move(bridge))), handle_(std::move(handle)) {}

  Result<void> prepare() override { return language_model::preload_consumer(client_); }
  void release() override { language_model::release_consumer(client_); }

  language_model::ModelOutcome generate(std::string_view label,
                                        const language_model::ModelPrompt& prompt) override {
    using Kind = language_model::ModelOutcome::Kind;
    const std::string id = fmt::format("{}-{}", label, client_.bridge->next_request_number());
    // A cancel from now on interrupts this request; one that came before it is seen below.
    set_interrupt([bridge = client_.bridge, id] { bridge->cancel_request(id); });
    if (handle_->stop->load(std::memory_order_acquire)) {
      set_interrupt({});
      return language_model::ModelOutcome::cancelled();
    }
    auto answer = language_model::generate(client_, id, prompt);
    set_interrupt({});
    // An error the model gave is an answer too: it is there.
    if (answer.kind == Kind::completed || answer.kind == Kind::failed) answered_ = true;
    if (answer.kind == Kind::unavailable && !unavailable_) unavailable_ = answer.text;
    if (answer.kind == Kind::failed && !failed_) failed_ = answer.text;
    return answer;
  }

  std::optional<std::string> failed() const override { return failed_; }

  std::optional<std::string> unavailable() const override {
    if (unavailable_) return unavailable_;
    // A model that answered in this run is there, whatever its status line says.
    if (answered_) return std::nullopt;
    // Without an answer of its own to go by (the recording's reads that no model answered earlier stay
    // recorded as failed and are not asked again), the model's own status says whether one can answer:
    // a status still being checked, or a model still loading, may yet answer.
    const language_model::LanguageModelStatus status = client_.bridge->status();
    const bool settled = status.runtime_state != language_model::RuntimeState::checking && !status.loading;
    if (settled && !status.available) return status.text;
    return std::nullopt;
  }

 private:
  void set_interrupt(std::function<void()> callback) {
    handle_->interrupt.with_locked([&](std::function<void()>& slot) { slot = std::move(callback); });
  }

  language_model::ModelClient client_;
  std::shared_ptr<RunHandle> handle_;
  std::optional<std::string> unavailable_;
  std::optional<std::string> failed_;
  bool answered_ = false;
};

}  // namespace

std::unique_ptr<AnalysisModel> bridge_model(std::shared_ptr<language_model::LanguageModelBridge> bridge,
                                            std::shared_ptr<RunHandle> handle) {
  if (!bridge) return nullptr;
  return std::make_unique<BridgeModel>(std::move(bridge), std::move(handle));
}

}  // namespace corvalune::role_workflows
