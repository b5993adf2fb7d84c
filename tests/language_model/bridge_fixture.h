#pragma once
// A bridge with a recording capture service link, recorded failure records and diagnostics, and a
// scripted Ollama whose jobs can be held until the test lets them run.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/guarded.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/texts.h"
#include "support/wait.h"

namespace corvalune::language_model {
// Outcomes in test failures: their kind and text.
inline void PrintTo(const ModelOutcome& outcome, std::ostream* out) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the enum and
  // grow with it.
  static constexpr const char* kKinds[] = {"completed", "unavailable", "failed", "cancelled"};
  *out << kKinds[static_cast<int>(outcome.kind)] << "(\"" << outcome.text << "\")";
}
}  // namespace corvalune::language_model

namespace corvalune::language_model::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using corvalune::testing::eventually;

// Compared field by field, so a diagnostic without a bucket differs from one whose bucket is 0.
struct Diagnostic {
  int kind = 0;
  int detail = 0;
  std::optional<int> bucket;
  bool operator==(const Diagnostic&) const = default;
};

// An Ollama server in a script: every model is ready unless `not_ready` says otherwise; generations answer
// "reply to {user}". Jobs run only as the test hands out permits (`hold` on), so the queue can be filled
// while one job runs.
class ScriptedOllama {
 public:
  struct Shared {
    std::vector<std::string> ran;  // "preload:m", "pull:m", "repair:m" or the generation's id, as started
    std::vector<std::string> unloaded;
    // Counts only while `hold` is on. Permits add up: after `release(2)` the next two held jobs
    // pass without waiting and the third blocks.
    int permits = 0;
    bool hold = false;
    std::optional<std::string> not_ready;  // status text of a model that cannot answer
    std::optional<std::string> throw_on;   // a generation id whose run throws
    std::optional<std::string> fail_on;    // a generation id whose run ends with an error event
    int inspections = 0;
  };

  // The provider's closures keep their own copy of this pointer, so the state outlives this object
  // if a job is still running.
  std::shared_ptr<base::Guarded<Shared>> shared = std::make_shared<base::Guarded<Shared>>();

  static LanguageModelStatus ready(const std::string& model) {
    LanguageModelStatus status;
    status.provider = "ollama";
    status.model = model;
    status.available = true;
    status.runtime_state = RuntimeState::running;
    status.text = "Ollama is ready with " + model + ".";
    return status;
  }

  OllamaProvider provider() const {
    OllamaProvider provider;
    auto state = shared;
    provider.inspect = [state](const std::string& model) {
      state->with_locked([](Shared& s) { ++s.inspections; });
      auto status = ready(model);
      auto not_ready = state->with_locked([](Shared& s) { return s.not_ready; });
      // Only the availability and the text change; the runtime still reports as running, which is
      // a server that is up but whose model cannot answer.
      if (not_ready) {
        status.available = false;
        status.text = *not_ready;
      }
      return status;
    };
    const auto start = [state](const std::string& what) {
      // Logged before the wait, so `ran` and `wait_started` also see a job that is still held.
      state->with_locked([&](Shared& s) { s.ran.push_back(what); });
      state->notify_all();
      (void)state->wait([](Shared& s) { return !s.hold || s.permits > 0; },
                        [](Shared& s) {
                          // With `hold` off a job passes without using a permit. With `hold` on
                          // and one permit, the first job takes the count from 1 to 0 and the next
                          // one waits.
                          if (s.hold) --s.permits;
                        });
    };
    provider.load_model = [start](JobSink&, const std::string& model, bool) { start("preload:" + model); };
    provider.pull = [start](JobSink&, const PullJob& job) { start((job.repair ? "repair:" : "pull:") + job.model); };
    provider.generate = [start, state](JobSink& sink, const GenerateJob& job) {
      start(job.id);
      // An unset optional equals no string, so without a scripted id this branch is not taken.
      if (state->with_locked([&](Shared& s) { return s.throw_on == job.id; })) {
        throw std::runtime_error("scripted failure");
      }
      // Read after `start` returns, so a cancel that arrives while the job is held is honoured. It
      // also comes before the scripted error: a cancelled job ends as cancelled even if `fail_on`
      // names it.
      if (job.cancelled->load()) return sink.complete_cancelled(job.id);
      if (state->with_locked([&](Shared& s) { return s.fail_on == job.id; })) {
        (void)sink.handle_event(
            Json{{"event", "llm_error"}, {"id", job.id}, {"retryable", false}, {"text", "scripted error"}});
        return;
      }
      // The delta is just a first piece. For the user text "hello" a streamed job sends "reply "
      // and then the full result "reply to hello".
      if (job.stream) (void)sink.handle_event(Json{{"event", "llm_delta"}, {"id", job.id}, {"text", "reply "}});
      (void)sink.handle_event(Json{{"event", "llm_result"}, {"id", job.id}, {"text", "reply to " + job.user}});
    };
    provider.unload_model = [state](const std::string& model) -> Result<void> {
      state->with_locked([&](Shared& s) { s.unloaded.push_back(model); });
      return ok();
    };
    provider.find_app = [] { return std::optional<std::filesystem::path>(); };
    return provider;
  }

  void hold() {
    shared->with_locked([](Shared& s) { s.hold = true; });
  }
  // Lets `count` more jobs finish.
  void release(int count = 1) {
    shared->with_locked([&](Shared& s) { s.permits += count; });
    shared->notify_all();
  }
  // Turns holding off instead of adding permits, so jobs that start later pass too, however many
  // there are. Unused permits stay and count again after the next `hold`.
  void release_all() {
    shared->with_locked([](Shared& s) {
      s.hold = false;
    });
    shared->notify_all();
  }
  std::vector<std::string> ran() const { return shared->with_locked([](Shared& s) { return s.ran; }); }
  int inspections() const { return shared->with_locked([](Shared& s) { return s.inspections; }); }
  std::vector<std::string> unloaded() const {
    return shared->with_locked([](Shared& s) { return s.unloaded; });
  }
  bool wait_started(std::size_t count) const {
    return eventually([&] { return ran().size() >= count; });
  }
};

class BridgeFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Comes before the stop: a job waiting for its permit has no other way out, not even a cancel,
    // which it reads only after the wait. The pointer is checked because a test may not have made
    // a bridge.
    ollama_.release_all();
    if (bridge_) bridge_->stop();
  }

  std::shared_ptr<LanguageModelBridge> make_bridge(BridgeTimings timings = {}) {
    ModelContext context;
    // The lists belong to the fixture and not to the bridge, so a test that makes several bridges
    // sees the entries of all of them together.
    context.append_failure_record = [records = records_](const nlohmann::ordered_json& record) {
      records->with_locked([&](std::vector<nlohmann::ordered_json>& all) { all.push_back(record); });
    };
    context.count_diagnostic = [diagnostics = diagnostics_](int kind, int detail, std::optional<int> bucket) {
      diagnostics->with_locked([&](std::vector<Diagnostic>& all) { all.push_back({kind, detail, bucket}); });
    };
    bridge_ = std::make_shared<LanguageModelBridge>(ollama_.provider(), std::move(context), timings);
    return bridge_;
  }

  // Installs a link that records every command line (and fails with `error` when set).
  void connect(std::optional<std::string> error = std::nullopt) {
    bridge_->install_capture_service_link([sent = sent_, error](const Json& command) -> Result<void> {
      // Recorded before the error is returned, so `sent` also lists commands the link refused.
      sent->with_locked([&](std::vector<Json>& all) { all.push_back(command); });
      if (error) return fail(uncoded, *error);
      return ok();
    });
  }

  std::vector<Json> sent() const { return sent_->with_locked([](std::vector<Json>& all) { return all; }); }
  std::vector<nlohmann::ordered_json> records() const {
    return records_->with_locked([](auto& all) { return all; });
  }
  std::vector<Diagnostic> diagnostics() const {
    return diagnostics_->with_locked([](auto& all) { return all; });
  }

  ModelClient client(std::string_view consumer = kConsumerSummary, bool background = false) {
    return ModelClient{bridge_, consumer, background};
  }

  // Runs a generation on a thread of its own; its outcome once it has one.
  class Running {
   public:
    // The thread starts here and keeps `this`, so the object has to stay where it was built.
    Running(ModelClient client, std::string id, ModelPrompt prompt)
        : thread_([this, client = std::move(client), id = std::move(id), prompt = std::move(prompt)] {
            auto outcome = generate(client, id, prompt, [this](const std::string& piece) {
              deltas_.with_locked([&](std::vector<std::string>& all) { all.push_back(piece); });
            });
            outcome_.with_locked([&](std::optional<ModelOutcome>& held) { held = std::move(outcome); });
          }) {}
    // Blocks until `generate` returns; a test that leaves early still waits here for its request
    // to end or time out.
    ~Running() {
      if (thread_.joinable()) thread_.join();
    }
    // Call it once: it joins the thread, and a second join would throw. The optional is certain to
    // be filled after the join.
    ModelOutcome outcome() {
      thread_.join();
      return outcome_.with_locked([](std::optional<ModelOutcome>& held) { return *held; });
    }
    bool done() {
      return outcome_.with_locked([](std::optional<ModelOutcome>& held) { return held.has_value(); });
    }
    std::vector<std::string> deltas() {
      return deltas_.with_locked([](std::vector<std::string>& all) { return all; });
    }

   private:
    base::Guarded<std::optional<ModelOutcome>> outcome_;
    base::Guarded<std::vector<std::string>> deltas_;
    // Declared last so that both guarded members exist before the thread that writes to them
    // starts.
    std::thread thread_;
  };

  static ModelPrompt prompt(std::string user = "hello", bool stream = false) {
    ModelPrompt prompt;
    prompt.system = "Be brief.";
    prompt.user = std::move(user);
    prompt.max_tokens = 64;
    prompt.stream = stream;
    return prompt;
  }

  ScriptedOllama ollama_;
  std::shared_ptr<LanguageModelBridge> bridge_;
  std::shared_ptr<base::Guarded<std::vector<Json>>> sent_ = std::make_shared<base::Guarded<std::vector<Json>>>();
  std::shared_ptr<base::Guarded<std::vector<nlohmann::ordered_json>>> records_ =
      std::make_shared<base::Guarded<std::vector<nlohmann::ordered_json>>>();
  std::shared_ptr<base::Guarded<std::vector<Diagnostic>>> diagnostics_ =
      std::make_shared<base::Guarded<std::vector<Diagnostic>>>();
};

}  // namespace corvalune::language_model::testing
