#include "connected_import/component.h"

#include "connected_import/state.h"

namespace corvalune::connected_import {

Result<void> start_imports(Services& services, const base::StartContext&) {
  if (auto imports = services.imports.get())
    TRY(base::with_context(imports->start(), "spawn the connected imports worker"));
  return ok();
}

void request_imports_stop(Services& services) {
  if (auto imports = services.imports.get()) imports->request_stop();
}

void join_imports(Services& services) {
  if (auto imports = services.imports.get()) imports->join();
}

}  // namespace corvalune::connected_import
