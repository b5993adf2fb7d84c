#include "integrations/providers/component.h"

#include "integrations/providers/fields.h"

namespace corvalune::integrations::providers {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto& services = *TRY(shared.find<integrations::Services>());
  services.validate_fields = &validate_fields;
  return std::unique_ptr<Lifecycle>(new Lifecycle{services});
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_provider_commands(registrar, lifecycle.services);
}

}  // namespace corvalune::integrations::providers
