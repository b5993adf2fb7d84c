/*
 * Turns a module's file name into the address of one symbol: candidate paths are tried in order,
 * the first regular file is opened with dlopen, and the symbol is looked up in it. That choice is
 * final: if the file fails to load, later candidates are not tried. Failures come back as Result
 * errors.
 */
#include "platform/program_module.h"

#include <string>
#include <system_error>

#include <dlfcn.h>
#include <fmt/format.h>

namespace corvalune::platform {
namespace fs = std::filesystem;

namespace {

// dlerror clears its message as it returns it, so asking twice about one failure gives the
// fallback text.
std::string last_loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

std::vector<fs::path> program_module_candidates(std::string_view file_name) {
  std::vector<fs::path> candidates;
  std::error_code error;
  if (const fs::path self = fs::read_symlink("/proc/self/exe", error); !error && self.has_parent_path()) {
    candidates.push_back(self.parent_path() / file_name);
  }
#ifdef CORVALUNE_MODULE_BUILD_DIR
  const fs::path built = fs::path(CORVALUNE_MODULE_BUILD_DIR) / file_name;
  // A program run straight from the build folder yields the same path twice; it is listed once.
  if (candidates.empty() || candidates.front() != built) candidates.push_back(built);
#endif
  return candidates;
}

Result<void*> load_program_module_file(const fs::path& file, std::string_view entry, std::string_view what) {
  // Every symbol resolved now: a module from another build fails here, not at its first call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr)
    return fail(uncoded, base::sentence("{0} could not be loaded: {1}", what, last_loader_error()));
  (void)::dlerror();
  // A string_view need not end in a null character, which dlsym requires, hence the copy.
  void* address = ::dlsym(handle, std::string(entry).c_str());
  if (address == nullptr) {
    return fail(uncoded, fmt::format("{} could not be loaded: {} has no entry {}", what, file.string(), entry));
  }
  return address;
}

Result<void*> load_program_module(std::string_view file_name, std::string_view entry, std::string_view what) {
  std::string searched;
  for (const fs::path& candidate : program_module_candidates(file_name)) {
    std::error_code error;
    // With the error_code overload, a candidate that cannot be examined counts as absent instead
    // of throwing.
    if (fs::is_regular_file(candidate, error)) return load_program_module_file(candidate, entry, what);
    if (!searched.empty()) searched += ", ";
    searched += candidate.string();
  }
  return fail(uncoded, fmt::format("{} is missing; searched {}", what, searched));
}

}  // namespace corvalune::platform
