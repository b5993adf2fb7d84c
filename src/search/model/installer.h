#pragma once
// The search model check that runs beside every capture service launch: installs the search embedding
// model when it is missing and then restarts transcript search. The launch neither waits for it nor
// reads its outcome.

namespace corvalune::lib {
class App;
}

namespace corvalune::search::model {

// Runs the search model manager's thread body; nothing when no manager is registered.
void ensure_installed(lib::App& app);

}  // namespace corvalune::search::model

namespace corvalune::sidecar {

// Runs the search model check on a thread the manager keeps (quitting stops and joins it); without a
// registered search model manager no thread is started.
void start_search_model_check(lib::App& app);

}  // namespace corvalune::sidecar
