/*
 * Pins the settings that build_context puts together, and the policy builder and version parser
 * beside it. The expected names, version and window sizes are literals, so a deliberate change
 * must be repeated here. The asset table and shell scripts are compared by address, which shows
 * that the context refers to the built-in table rather than to a copy.
 */
#include "app_config/context.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvalune::app_config {
namespace {

TEST(Context, PolicyDirectivesInTheirOrder) {
  EXPECT_EQ(content_security_policy(bridge_origins(49152)),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
            "img-src 'self' data:; "
            "connect-src 'self' corvalune://localhost http://127.0.0.1:49152; font-src 'self' data:; "
            "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
  EXPECT_EQ(bridge_origins(std::nullopt), "corvalune://localhost");
  // The separators on both sides are part of the search, so it also fails if an empty origin or a
  // stray space is left where the bridge address would stand.
  EXPECT_NE(content_security_policy(bridge_origins(std::nullopt))
                .find("; connect-src 'self' corvalune://localhost; font-src"),
            std::string::npos);
}

TEST(Context, IdentityAndMainWindow) {
  Context context = build_context();
  EXPECT_EQ(context.identity.product_name, "Corvalune");
  EXPECT_EQ(context.identity.version, "0.1.4");
  EXPECT_EQ(context.identity.semantic_version, (VersionNumbers{0, 1, 4}));
  EXPECT_EQ(context.identity.identifier, "audio.pelmar.corvalune");
  EXPECT_EQ(context.identity.description, "Corvalune \xE2\x80\x94 private on-device AI meeting assistant");

  const shell::WindowOptions& window = context.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Corvalune \xE2\x80\x94 Private on-device AI meeting assistant");
  // size() counts bytes: the 50 characters make 52, since the dash takes three bytes in UTF-8.
  EXPECT_EQ(window.title.size(), 52u);
  EXPECT_EQ(window.width, 880);
  EXPECT_EQ(window.height, 680);
  EXPECT_EQ(window.min_width, 320);
  EXPECT_EQ(window.min_height, 240);
  EXPECT_TRUE(window.resizable);
  EXPECT_TRUE(window.decorations);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  EXPECT_FALSE(window.always_on_top);
  EXPECT_FALSE(window.skip_taskbar);
  EXPECT_FALSE(window.transparent);

  EXPECT_EQ(context.assets, &AssetTable::builtin());
  EXPECT_EQ(context.shell_scripts.data(), AssetTable::builtin().shell_scripts().data());
  // The window names its page without a leading slash, while the table's paths start with one.
  EXPECT_TRUE(context.assets->get("/" + window.page).has_value());
}

TEST(Context, IconsAreTheBundleSetAndAnOpaqueCentredWindowIcon) {
  Context context = build_context();
  ASSERT_EQ(context.bundle_icons.size(), 5u);
  EXPECT_EQ(context.bundle_icons[0], "icons/32x32.png");
  EXPECT_EQ(context.bundle_icons[4], "icons/icon.ico");
  // 32 x 32 RGBA: transparent corners around a drawn middle.
  ASSERT_EQ(context.default_window_icon.size(), 4096u);
  // Pixels lie row by row, four bytes each with alpha last, so alpha(16, 16) reads byte (16 * 32 +
  // 16) * 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return context.default_window_icon[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(Context, SemanticVersionParsing) {
  struct Case {
    std::string_view text;
    std::optional<VersionNumbers> version;
  };
  // Exactly three dot-separated numbers are accepted, with no leading zero unless the number is 0
  // itself. Ten digits are refused even though 1234567890 fits in 32 bits.
  const Case cases[] = {
      {"0.1.4", VersionNumbers{0, 1, 4}},
      {"10.20.300", VersionNumbers{10, 20, 300}},
      {"0.0.0", VersionNumbers{0, 0, 0}},
      {"", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1234567890.0.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_numbers(c.text), c.version) << c.text;
}

}  // namespace
}  // namespace corvalune::app_config
