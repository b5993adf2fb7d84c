#pragma once
// The search model's part in the application's life: the manager exists before the shell (the model is
// installed in the data folder; without one it counts as missing), and at exit the check that runs beside
// each capture service launch, which may be downloading, stops: it must not outlive the window it reports
// to.

#include "base/component.h"
#include "search/model/manager.h"

namespace corvalune::search::model {

// What the component reaches (all of it owned by the application).
struct Lifecycle {
  base::Slot<SearchModelManager>& manager;
  search::embedding::Embedder& embedder;
  const base::Environment& environment;
};

Result<void> create_manager(Lifecycle& lifecycle);
void stop_checks(Lifecycle& lifecycle);

inline constexpr base::ModuleComponent<Lifecycle> kComponent{
    .name = "search_model", .create = create_manager, .quiesce = stop_checks};

}  // namespace corvalune::search::model
