#pragma once
// The entry of the corvalune executable. Besides the application, the same program serves as a
// short-lived helper process in special modes, each chosen by its command line and tested in a fixed
// order: document conversion first (it must not even touch the open-file limit), then the open-file
// limit, then the search-index probe; any other command line starts the application.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"
#include "search/index/identity.h"

namespace corvalune::lib {

using search::index::kSearchIndexProbeFailed;
using search::index::kSearchIndexProbeFlag;
inline constexpr unsigned long kOpenFileTarget = 4096;

// Chooses the mode from the command line and runs it; answers the process exit status. The environment
// is read here, once, and handed to the mode.
int program_main(int argc, char** argv);

// The environment of `envp` ("NAME=value" entries ending with a null pointer) as the program reads it.
base::Environment read_environment(char** envp);

// Raises the soft open-file limit to the hard limit, or to kOpenFileTarget when the hard limit is larger;
// a soft limit already there or above is never lowered. A failure is written on standard error and
// otherwise ignored.
void raise_open_file_limit();

// The search-index half of the probe: the child that opens the transcript search index, so that an index
// that crashes the search library takes down only this process.
struct SearchIndexProbeSteps {
  // True when the index folder's identity file marks an index this build can open.
  std::function<bool(const std::filesystem::path& index_dir)> identity_matches;
  // Finds the search-core library and the embedding model (the one installed in `data_dir` first), opens
  // the index, closes it through the library and unloads it.
  std::function<Result<void>(const std::filesystem::path& data_dir, const std::filesystem::path& index_dir)>
      open_and_close_index;
};

// The steps of this build: search::index::identity_matches, and an open and close of the index through the
// search-core library with the embedding model that search::core::model_dir finds.
SearchIndexProbeSteps search_index_probe_steps();

// Runs the probe on the index of the data folder `environment` names: 0 when there is nothing to probe or
// the index opened, kSearchIndexProbeFailed (with one line on standard error) when it could not be opened.
int run_search_index_probe(const SearchIndexProbeSteps& steps, const base::Environment& environment);

}  // namespace corvalune::lib
