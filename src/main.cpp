// Program entry: picks the shell backend and runs the application.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/assembly.h"

int main(int argc, char** argv) {
  using corvalune::shell::Backend;
  Backend backend = Backend::automatic;
  if (const char* chosen = std::getenv("CORVALUNE_SHELL")) {
    const std::string_view name(chosen);
    if (name == "web") backend = Backend::web;
    if (name == "gtk") backend = Backend::gtk;
  }
  return corvalune::lib::run(backend, std::vector<std::string>(argv + 1, argv + argc));
}
