#include "shell/open_link.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "shell/shell.h"

namespace corvalune::shell {

void emit_link_offer(Shell& shell, std::string_view url, bool offered, std::string_view brand) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  if (!brand.empty()) payload["brand"] = std::string(brand);
  payload["url"] = std::string(url);
  payload["offered"] = offered;
  base::ignore_failure(shell.emit(kBrowserLinkEvent, base::json::to_compact_string(payload), "main"),
                       "the main window may already be gone");
}

LinkOutcome open_link(Shell& shell, std::string_view url) {
  auto opened = shell.open_url_and_look(url);
  if (opened) return LinkOutcome::opened;
  // The reason is the opener's (no browser, no page to open a tab in); the address itself stays off
  // the log, as it may name a meeting.
  fmt::print(stderr, "[corvalune] an address did not open: {}\n", opened.error().text());
  emit_link_offer(shell, url, true);
  return LinkOutcome::offered;
}

}  // namespace corvalune::shell
