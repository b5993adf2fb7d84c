/*
 * Both entries look up the manager per call; the first blocks its caller through any download and
 * search restart, the second only spawns the thread.
 */
#include "search/model/installer.h"

#include "lib/app.h"
#include "search/model/manager.h"

namespace corvalune::search::model {

void ensure_installed(lib::App& app) {
  if (auto manager = app.try_state<SearchModelManager>()) manager->run(app);
}

}  // namespace corvalune::search::model

namespace corvalune::sidecar {

void start_search_model_check(lib::App& app) {
  if (auto manager = app.try_state<search::model::SearchModelManager>()) manager->start_check(app);
}

}  // namespace corvalune::sidecar
