/*
 * Runs the search model's manager, when the app holds one, on a background thread.
 */
#include "search_model/installer.h"

#include <thread>

#include "base/thread.h"
#include "lib/app.h"
#include "search_model/manager.h"

namespace corvalune::search_model {

void ensure_installed(lib::App& app) {
  if (auto manager = app.try_state<SearchModelManager>()) manager->run(app);
}

}  // namespace corvalune::search_model

namespace corvalune::sidecar {

void start_search_model_check(lib::App& app) {
  // Without a manager, no thread is started.
  if (!app.try_state<search_model::SearchModelManager>()) return;
  // Nothing joins this thread and it holds `app` by reference, so `app` must outlive it.
  std::thread([&app] {
    base::set_current_thread_name("search-model");
    search_model::ensure_installed(app);
  }).detach();
}

}  // namespace corvalune::sidecar
