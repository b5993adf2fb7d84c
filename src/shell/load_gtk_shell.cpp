// The GTK shell from its module: found beside the program, loaded once, asked for a shell.

#include <utility>

#include "platform/program_module.h"
#include "shell/gtk_shell.h"

namespace corvalune::shell {

// What the module takes from the program (generated with the module).
extern const void* const kGtkShellModuleImports[];

void prepare_gtk_shell() {
  if (auto entry = platform::load_program_module(kGtkShellModuleFile, kGtkShellModulePrepare,
                                                 "the GTK shell module")) {
    reinterpret_cast<GtkShellModulePrepare> (*entry)();
  }
}

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellConfig config) {
  platform::keep_module_imports(kGtkShellModuleImports);
  void* entry = TRY(platform::load_program_module(kGtkShellModuleFile, kGtkShellModuleEntry, "the GTK shell module"));
  Result<std::unique_ptr<Shell>> shell = fail(uncoded, "the GTK shell module made no shell");
  reinterpret_cast<GtkShellModuleEntry>(entry)(sizeof(ShellConfig), &config, &shell);
  return shell;
}

}  // namespace corvalune::shell
