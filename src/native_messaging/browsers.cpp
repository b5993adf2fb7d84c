#include <unistd.h>

#include "native_messaging/texts.h"

#ifndef CORVALUNE_EXTENSION_STORE_URL
#define CORVALUNE_EXTENSION_STORE_URL \
  "https://chromewebstore.google.com/detail/corvalune-companion/hgmkclbfkdjdhdpjhdmbgnlejoiojehp"
#endif

namespace corvalune::native_messaging {

std::string_view extension_store_url() {
  return CORVALUNE_EXTENSION_STORE_URL;
}

std::vector<BrowserTarget> browser_install_targets() {
  struct Known {
    std::string_view id;
    std::string_view label;
    std::initializer_list<std::string_view> paths;
  };
  static const Known kKnown[] = {
      {"chrome", "Google Chrome", {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome"}},
      {"edge", "Microsoft Edge", {"/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge"}},
      {"brave", "Brave", {"/usr/bin/brave-browser-stable", "/usr/bin/brave-browser"}},
      {"chromium", "Chromium", {"/usr/bin/chromium", "/usr/bin/chromium-browser"}},
  };
  std::vector<BrowserTarget> found;
  for (const auto& known : kKnown) {
    for (auto path : known.paths) {
      if (::access(std::string(path).c_str(), X_OK) == 0) {
        found.push_back({known.id, known.label, std::filesystem::path(path)});
        break;
      }
    }
  }
  return found;
}

}  // namespace corvalune::native_messaging
