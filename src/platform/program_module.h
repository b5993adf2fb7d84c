#pragma once
// Parts of the program kept in shared modules beside the executable, loaded only by the processes that
// use them: the GTK shell (GTK, WebKitGTK and what they pull in) and the PDF reader (poppler). A process
// that never loads them never maps those libraries. A module resolves what it uses of the program from
// the executable itself, so it must come from the same build.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::platform {

// Keeps a module's table of what it takes from the program (generated from the built module, see
// cmake/program_module_imports.cmake) in every program that links the module's loader: the loader names
// the table, the table names each function, so a program that can load the module has them all.
inline void keep_module_imports(const void* const* imports) {
  asm volatile("" : : "r"(imports));
}

// Where a module named `file_name` is looked for, in order: beside the running executable, then the build
// folder this program was built in (a development build's tests and tools run from sub-folders of it).
std::vector<std::filesystem::path> program_module_candidates(std::string_view file_name);

// Opens the module `file_name` from the first candidate that exists and returns the address of `entry`
// in it. The module stays loaded for the life of the process. `what` names the module in the errors:
// "<what> is missing; searched <paths>", "<what> could not be loaded: <reason>".
Result<void*> load_program_module(std::string_view file_name, std::string_view entry, std::string_view what);

// The same with the module file given.
Result<void*> load_program_module_file(const std::filesystem::path& file, std::string_view entry,
                                       std::string_view what);

}  // namespace corvalune::platform
