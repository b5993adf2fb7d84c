// The program entry, as one ordered list of mode tests; see program_entry.h.

#include "lib/program_entry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "base/environment.h"
#include "document_conversion/conversion.h"
#include "lib/assembly.h"
#include "native_meeting_presence/probe.h"
#include "native_messaging/relay.h"
#include "platform/app_paths.h"
#include "platform/heap.h"
#include "search/core/binding.h"
#include "search/core/model_dir.h"
#include "search/index/identity.h"

extern char** environ;

namespace corvalune::lib {
namespace {

constexpr std::string_view kProbeFailurePrefix = "[corvalune] SearchCore probe could not open the index: ";

shell::Backend backend_from_environment(const base::Environment& environment) {
  const std::string name = environment.find("CORVALUNE_SHELL").value_or("");
  if (name == "web") return shell::Backend::web;
  if (name == "gtk") return shell::Backend::gtk;
  return shell::Backend::automatic;
}

void report_limit_failure(int error) {
  fmt::print(stderr, "[corvalune] could not increase file descriptor budget: {}\n",
             base::errno_text(error));
}

// Opens the index the way the worker would and closes it again: the library, the model folder (the
// installed one in the data folder first), the index; dropping the binding closes the index, then unloads
// the library.
Result<void> open_and_close_index(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& index_dir) {
  const auto library = TRY(search::core::find_library());
  const auto model = TRY(search::core::model_dir(library, data_dir));
  (void)TRY(search::core::load_and_open(library, model, index_dir));
  return ok();
}

}  // namespace

base::Environment read_environment(char** envp) {
  std::vector<std::string> entries;
  for (char** entry = envp; entry && *entry; ++entry) entries.emplace_back(*entry);
  return base::Environment(std::move(entries));
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return report_limit_failure(errno);
  // RLIM_INFINITY is the largest value, so "unlimited" needs no case of its own.
  const rlim_t target = std::min<rlim_t>(limit.rlim_max, kOpenFileTarget);
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) report_limit_failure(errno);
}

SearchIndexProbeSteps search_index_probe_steps() {
  return {.identity_matches = search::index::identity_matches, .open_and_close_index = open_and_close_index};
}

int run_search_index_probe(const SearchIndexProbeSteps& steps, const base::Environment& environment) {
  const auto data_dir = platform::app_data_dir(environment);
  if (!data_dir) {
    fmt::print(stderr, "{}resolve the SearchCore probe data directory\n", kProbeFailurePrefix);
    return kSearchIndexProbeFailed;
  }
  const auto index_dir = *data_dir / "search-index";
  // An index that is missing or unfinished is rebuilt by the application anyway: nothing to probe.
  if (!steps.identity_matches(index_dir)) return EXIT_SUCCESS;
  if (auto opened = steps.open_and_close_index(*data_dir, index_dir); !opened) {
    fmt::print(stderr, "{}{}\n", kProbeFailurePrefix, opened.error().text());
    return kSearchIndexProbeFailed;
  }
  return EXIT_SUCCESS;
}

int program_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
  const base::Environment environment = read_environment(environ);

  // 1. Document conversion, before anything else touches the process.
  if (!args.empty() && args.front() == document_conversion::kConvertFlag) {
    return document_conversion::run_conversion_mode(args, environment);
  }
  // 2. Every other mode and the application may hold many files open at once.
  raise_open_file_limit();
  // 3. The search-index probe, only as the sole argument.
  if (args.size() == 1 && args.front() == kSearchIndexProbeFlag) {
    return run_search_index_probe(search_index_probe_steps(), environment);
  }
  // 4. The native meeting probe.
  if (auto probed = native_meeting_presence::run_probe_mode(args, environment)) return *probed;
  // 5–6. The messaging host installation, then the messaging relay.
  if (auto relayed = native_messaging::run_messaging_host_modes(args, environment)) return *relayed;
  // 7. The application.
  platform::tune_heap_for_long_runs();
  return run(backend_from_environment(environment), environment, args);
}

}  // namespace corvalune::lib
