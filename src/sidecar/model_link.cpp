/*
 * Joins the bridge held in the services to the capture process in both directions: commands leave
 * through an installed callback, and events come back through offer_model_event. Each function
 * fetches the bridge anew and has no effect when there is none. A launch installs the link before
 * it asks for the model status.
 */
#include "sidecar/model_link.h"

#include <memory>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "language_model/bridge.h"
#include "language_model/selection.h"
#include "sidecar/process.h"
#include "sidecar/protocol.h"
#include "sidecar/reader.h"

namespace corvalune::sidecar {

void connect_language_model(Services& services) {
  auto bridge = services.language_model.get();
  if (!bridge) return;
  // The callback keeps only a weak reference, so the link does not prolong the Sidecar's life;
  // lock() holds it just for one send.
  bridge->install_capture_service_link(
      [weak = std::weak_ptr<Sidecar>(services.sidecar.get())](const nlohmann::json& command) -> Result<void> {
        auto running = weak.lock();
        if (!running) return fail(uncoded, std::string(kNotRunningText));
        return send_command(*running, command);
      });
}

void request_built_in_status(Services& services, Sidecar& sidecar) {
  auto bridge = services.language_model.get();
  if (!bridge || bridge->provider() != language_model::LocalProvider::built_in) return;
  // A failed write is only logged, so the launch carries on.
  if (auto sent = write_json_command(sidecar, nlohmann::json{{"command", "llm_status"}}); !sent) {
    fmt::print(stderr, "corvalune: built-in model status not requested: {}\n", sent.error().text());
  }
}

void disconnect_language_model(Services& services) {
  if (auto bridge = services.language_model.get()) bridge->clear_capture_service_link();
}

bool offer_model_event(Services& services, const nlohmann::json& event) {
  auto bridge = services.language_model.get();
  if (!bridge || !bridge->handle_event(event)) return false;
  // handle_event has already run, so status() is read after the bridge saw this event.
  if (event.value("event", std::string()) == "llm_status") {
    base::ignore_failure(language_model::emit_status(services.shell, bridge->status()),
                         "a page that is gone reads the status when it opens");
  }
  return true;
}

void model_output_ended(Services& services) {
  auto bridge = services.language_model.get();
  // With another provider selected, its pending generations and status stay untouched.
  if (!bridge || bridge->provider() != language_model::LocalProvider::built_in) return;
  bridge->fail_all_pending(std::string(kStoppedBeforeAnsweringText));
  bridge->store_status(language_model::LanguageModelStatus::built_in_stopped(std::string(kNotRunningText)));
}

}  // namespace corvalune::sidecar
