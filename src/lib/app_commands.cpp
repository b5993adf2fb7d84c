/*
 * Carries out the small commands on top of the store, the windows and the shell, all reached
 * through Services. Choices are checked against fixed lists in both directions: a setter refuses
 * an unlisted value before it touches the store, and a getter replaces one with the default.
 * Reading therefore always gives a usable value, while writing reports its failure to the caller.
 */
#include "lib/app_commands.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "app_window/component.h"
#include "app_window/windows.h"
#include "lib/component.h"
#include "lib/services.h"
#include "shell/open_link.h"
#include "shell/shell.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::lib {
namespace {

// The match is exact, so "Dark" is refused. The fallbacks passed by the getters below must stay in
// these lists, or a getter would return a value its setter refuses.
constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};
constexpr std::array<std::string_view, 6> kAccents = {"orange", "violet", "orchid", "blue", "teal", "rose"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The stored value when it is one of `values`, else `fallback`; failures are not reported.
template <std::size_t N>
std::string read_choice(Services& services, std::string_view key,
                        const std::array<std::string_view, N>& values, std::string_view fallback) {
  auto stored = store::setting_or_none(services.store, key);
  // A missing row, a failed read and an unlisted value end alike, and the row is not corrected.
  if (!stored || !is_one_of(values, *stored)) return std::string(fallback);
  return *stored;
}

Result<void> write_setting(Services& services, std::string_view key, std::string_view value) {
  // TRY returns the failure at once when the store is not open, so save_setting runs only with an
  // open one.
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  return store::save_setting(*store, key, value);
}

}  // namespace

Result<void> set_window_mode(Services& services, bool compact) {
  const app_window::Windows* windows = TRY(ModuleLine<app_window::kWindowsModule>::view(services));
  return app_window::set_main_window_mode(*windows, compact);
}

std::string ui_theme(Services& services) {
  return read_choice(services, "ui_theme", kThemes, "system");
}

Result<void> set_ui_theme(Services& services, std::string_view theme) {
  if (!is_one_of(kThemes, theme)) return fail(uncoded, "Unknown theme.");
  return write_setting(services, "ui_theme", theme);
}

std::string accent_color(Services& services) {
  return read_choice(services, "accent_color", kAccents, "orange");
}

Result<void> set_accent_color(Services& services, std::string_view accent) {
  if (!is_one_of(kAccents, accent)) return fail(uncoded, "Unknown accent color.");
  return write_setting(services, "accent_color", accent);
}

Result<void> open_legal_page(Services& services, std::string_view page) {
  std::string address;
  // The page text enters the address only after it equals one of these three words, so a caller
  // cannot steer the path elsewhere; "terms" gives a path ending in /corvalune/terms.
  if (page == "help" || page == "terms" || page == "privacy") {
    address = std::string(kMakerWebsite) + "/corvalune/" + std::string(page);
  } else if (page == "apple-eula") {
    address = "https://www.apple.com/legal/internet-services/itunes/dev/stdeula/";
  } else {
    return fail(uncoded, "Unknown page.");
  }
  shell::open_link(services.shell(), address);
  // Success means the address was handed on, not that a page was seen to open.
  return ok();
}

void quit_app(Services& services) {
  // Only the loop is asked to end, so run() in assembly.cpp still does its clean-up after it. Quit
  // signals come through here too.
  services.shell().request_exit(0);
}

}  // namespace corvalune::lib
