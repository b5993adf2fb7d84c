// A second launch for the single-instance tests: single_instance_peer <folder> <name> [args...] takes the
// guard <name> in <folder> and forwards its remaining arguments to the first instance.
// Exit codes: 0 forwarded, 2 usage or set-up error, 3 unexpectedly the first instance, 4 forwarding failed.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  using corvalune::platform::SingleInstance;
  if (argc < 3) {
    fmt::print(stderr, "usage: single_instance_peer <folder> <name> [args...]\n");
    return 2;
  }
  auto instance = SingleInstance::acquire(argv[2], argv[1]);
  if (!instance) {
    fmt::print(stderr, "single_instance_peer: {}\n", instance.error().text());
    return 2;
  }
  if ((*instance)->role() == SingleInstance::Role::primary) return 3;
  const std::vector<std::string> args(argv + 3, argv + argc);
  if (auto sent = (*instance)->forward(args); !sent) {
    fmt::print(stderr, "single_instance_peer: {}\n", sent.error().text());
    return 4;
  }
  return 0;
}
