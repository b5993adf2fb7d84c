#include "phone_link/component.h"

#include "base/environment.h"
#include "platform/keychain.h"

namespace corvalune::phone_link {

// The link keeps its keys in the system keychain; test runs of the real program keep its listener on
// loopback through CORVALUNE_PHONE_LINK_BIND.
Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto [shell, store, capture, environment, data_folder] =
      TRY((shared.take<shell::ShellRef, base::Slot<store::StoreHandle>, sidecar::Services, base::Environment,
                       base::DataFolder>()));
  auto services = std::unique_ptr<Services>(new Services{
      .shell = shell, .store = store, .capture = capture, .link = {}, .options = {}, .data_folder = &data_folder});
  services->options.keychain = platform::system_keychain(environment);
  if (auto bind = environment.find("CORVALUNE_PHONE_LINK_BIND")) services->options.bind_address = *bind;
  capture.phone = capture_hooks(*services);
  return services;
}

Result<void> follow_capture(Services& services) {
  follow_recordings(services);
  return ok();
}

Result<void> start_phone_link(Services& services, const base::StartContext&) {
  create_phone_link(services, services.data_folder->path);
  return ok();
}

void stop_phone_link(Services& services) {
  shutdown(services);
}

}  // namespace corvalune::phone_link
