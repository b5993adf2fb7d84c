#include "lib/app_commands.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "lib/app.h"
#include "lib/windows.h"
#include "shell/shell.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::lib {
namespace {

constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};
constexpr std::array<std::string_view, 6> kAccents = {"orange", "violet", "orchid", "blue", "teal", "rose"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The stored value when it is one of `values`, else `fallback`; failures are not reported.
template <std::size_t N>
std::string read_choice(App& app, std::string_view key, const std::array<std::string_view, N>& values,
                        std::string_view fallback) {
  auto store = app.try_state<store::StoreHandle>();
  if (!store) return std::string(fallback);
  auto stored = store::load_setting(*store, key);
  if (!stored || !*stored || !is_one_of(values, **stored)) return std::string(fallback);
  return **stored;
}

Result<void> write_setting(App& app, std::string_view key, std::string_view value) {
  auto store = app.try_state<store::StoreHandle>();
  if (!store) return fail("Transcript storage is unavailable: the store is not open");
  return store::save_setting(*store, key, value);
}

}  // namespace

Result<void> set_window_mode(App& app, bool compact) { return set_main_window_mode(app, compact); }

std::string ui_theme(App& app) { return read_choice(app, "ui_theme", kThemes, "system"); }

Result<void> set_ui_theme(App& app, std::string_view theme) {
  if (!is_one_of(kThemes, theme)) return fail("Unknown theme.");
  return write_setting(app, "ui_theme", theme);
}

std::string accent_color(App& app) { return read_choice(app, "accent_color", kAccents, "orange"); }

Result<void> set_accent_color(App& app, std::string_view accent) {
  if (!is_one_of(kAccents, accent)) return fail("Unknown accent color.");
  return write_setting(app, "accent_color", accent);
}

bool open_at_login(App& app) { return app.shell().autostart_enabled().value_or(false); }

Result<bool> set_open_at_login(App& app, bool enabled) {
  TRY(enabled ? app.shell().enable_autostart() : app.shell().disable_autostart());
  TRY(write_setting(app, "open_at_login", enabled ? "on" : "off"));
  return open_at_login(app);
}

Result<void> open_legal_page(App& app, std::string_view page) {
  std::string address;
  if (page == "help" || page == "terms" || page == "privacy") {
    address = std::string(kMakerWebsite) + "/corvalune/" + std::string(page);
  } else if (page == "apple-eula") {
    address = "https://www.apple.com/legal/internet-services/itunes/dev/stdeula/";
  } else {
    return fail("Unknown page.");
  }
  if (auto opened = app.shell().open_url(address); !opened) return fail("Open the page: " + opened.error());
  return ok();
}

void quit_app(App& app) { app.shell().request_exit(0); }

}  // namespace corvalune::lib
