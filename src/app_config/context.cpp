#include "app_config/context.h"

#include <fmt/format.h>

#include "app_config/assets/window_icon.h"

namespace corvalune::app_config {

Context build_context() {
  Context context;
  context.main_window = shell::WindowOptions{
      .label = "main",
      .page = "index.html",
      .title = std::string(kMainWindowTitle),
      .width = 880,
      .height = 680,
      .min_width = 320,
      .min_height = 240,
      .resizable = true,
      .decorations = true,
      .always_on_top = false,
      .visible = true,
      .focused = true,
      .skip_taskbar = false,
      .transparent = false,
  };
  context.default_window_icon = kDefaultWindowIcon;
  context.assets = &AssetTable::builtin();
  context.shell_scripts = context.assets->shell_scripts();
  return context;
}

std::string bridge_origins(std::optional<std::uint16_t> web_port) {
  if (!web_port) return std::string(kGtkOrigin);
  return fmt::format("{} http://127.0.0.1:{}", kGtkOrigin, *web_port);
}

std::string content_security_policy(std::string_view bridge_origins) {
  std::string connect = "'self'";
  if (!bridge_origins.empty()) fmt::format_to(std::back_inserter(connect), " {}", bridge_origins);
  // Style elements need the page's nonce (which switches 'unsafe-inline' off for them); style attributes,
  // which the summary editor sets on the nodes it draws and which cannot run anything, stay allowed.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
      "img-src 'self' data:; "
      "connect-src {}; font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'none'",
      connect);
}

}  // namespace corvalune::app_config
