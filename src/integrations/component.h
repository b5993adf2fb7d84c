#pragma once
// The integrations' part in the application's life: assembly creates the manager and fills the hooks of
// their services (the keychain, the browser, the workflows), and at exit a sign-in waiting for the browser
// ends at once, so the task it runs on can be joined.

#include "base/component.h"
#include "integrations/commands.h"
#include "integrations/module_graph.h"

namespace corvalune::integrations {

void close_sign_ins(Services& services);

inline constexpr base::ModuleComponent<Services> kComponent{.name = graph::kGraph.name("integrations"),
                                                            .quiesce = close_sign_ins};

}  // namespace corvalune::integrations
