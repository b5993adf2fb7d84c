#pragma once
// The services the recording commands use, each refused with the command's state-not-managed text while
// the application has not made it.

#include <memory>

#include "command/args.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

inline Result<std::shared_ptr<CaptureState>> require_state(Services& services,
                                                             const command::CommandCall& call) {
  return command::require(services.state, call, "state");
}

inline Result<std::shared_ptr<Sidecar>> require_sidecar(Services& services,
                                                        const command::CommandCall& call) {
  return command::require(services.sidecar, call, "sidecar");
}

inline Result<std::shared_ptr<store::StoreHandle>> require_store(Services& services,
                                                                 const command::CommandCall& call) {
  return command::require(services.store, call, "store");
}

}  // namespace corvalune::sidecar
