#pragma once
// The `web` backend of the shell, for machines without a display: pages are served on 127.0.0.1 to a
// browser, behind a per-launch random token, and reach the application through a WebSocket bridge.
// Once it serves, the shell writes one line "Corvalune UI: <address>" on standard output; opening the
// address (which carries the token) signs the browser in and shows the main window's page.
//
// Each window gets a random id and lives at /w/<id>/<page>, its bridge at /w/<id>/bridge; the shell
// alone maps ids to labels, so a page cannot speak as another window. Tests and people reach the
// in-process models with the token (query "token" or "Authorization: Bearer"):
//   GET  /shell/windows        [{label, url, visible, focused, title}]
//   GET  /shell/tray           the tray model;  POST /shell/tray/click {id}
//   GET  /shell/notifications  [{title, body}]
//   GET  /shell/dialogs        pending dialogs;  POST /shell/dialogs/answer {id, path|null}

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace corvalune::shell {

// The event a page hears when its window comes to the front.
struct WebShellOptions {
  // The port to listen on (0: a free one). Unset: CORVALUNE_WEB_PORT, else the port of the last launch
  // (ShellConfig::web_port_file) when it is free, else a free one.
  std::optional<std::uint16_t> port;
  // Receives the address once the shell serves. Unset: the "Corvalune UI: <address>" line on stdout.
  std::function<void(std::string_view address)> on_serving;
};

// Writes the line "Corvalune UI: <address>" on standard output and flushes it; the system's words when
// standard output is closed or full, so that nobody is told to open an address that was never printed.
Result<void> print_page_address(std::string_view address);

Result<std::unique_ptr<Shell>> make_web_shell(ShellConfig config);
Result<std::unique_ptr<Shell>> make_web_shell(ShellConfig config, WebShellOptions options);

}  // namespace corvalune::shell
