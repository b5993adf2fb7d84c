// The unit the library and the camera share: the pulse's lifetime and wire form, and the badge's drawing.

#include <string>

#include <gtest/gtest.h>

#include "Shared/drawing.h"
#include "Shared/pulse.h"

namespace corvalune::camera_shared {
namespace {

// The first argument of Pulse::make is the active flag and the second the chinese flag; the third
// is the present time in nanoseconds. For t at 5 s the expiry is 7 s, and the expiry instant
// itself no longer counts as active.
TEST(Pulse, LivesTwoSecondsAndNeverMoreThanThreeAhead) {
  const std::uint64_t t = 5'000'000'000;
  const Pulse made = Pulse::make(true, false, t);
  EXPECT_TRUE(made.is_active(t));
  EXPECT_TRUE(made.is_active(t + 1'999'999'999));
  EXPECT_FALSE(made.is_active(t + 2'000'000'000));

  struct Case {
    bool active;
    std::uint64_t expires_at;
    bool expected;
  };
  // The limit ahead keeps a pulse with a far expiry from holding the mark on: exactly 3 s ahead is
  // accepted, one nanosecond more is not. The last case has time left but is switched off.
  for (const Case& c : {Case{true, t + 3'000'000'000, true}, Case{true, t + 3'000'000'001, false},
                        Case{true, t, false}, Case{false, t + 1, false}}) {
    EXPECT_EQ(Pulse(c.active, false, c.expires_at).is_active(t), c.expected) << c.expires_at - t;
  }
}

TEST(Pulse, DecodesOnlyItsOwnWireForm) {
  const Pulse pulse{true, true, 123};
  EXPECT_EQ(pulse.json(), R"({"active":true,"chinese":true,"expiresAt":123})");
  EXPECT_EQ(Pulse::decode(pulse.json()), pulse);
  // Key order is free, and the largest unsigned 64-bit value must come back exactly, which a
  // detour through a double would not allow.
  EXPECT_EQ(Pulse::decode(R"({"expiresAt":18446744073709551615,"chinese":false,"active":false})"),
            Pulse(false, false, 18446744073709551615u));
  for (const std::string bad :
       {R"({"active":true,"chinese":false})", R"({"active":true,"chinese":false,"expiresAt":1,"x":1})",
        R"({"active":1,"chinese":false,"expiresAt":1})", R"({"active":true,"chinese":false,"expiresAt":-5})",
        R"({"active":true,"chinese":false,"expiresAt":1.5})", R"([true,false,1])", "{}", "not json"}) {
    EXPECT_FALSE(Pulse::decode(bad)) << bad;
  }
  // 256 bytes are read, 257 are not, even when valid.
  std::string padded = R"({"active":true,"chinese":false,"expiresAt":1})";
  // The text is 45 bytes long, so 211 spaces go in before the closing brace. White space there
  // keeps the JSON valid, which leaves the length as the only reason to refuse the next one.
  padded.insert(padded.size() - 1, std::string(256 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 256u);
  EXPECT_TRUE(Pulse::decode(padded));
  padded.insert(padded.size() - 1, " ");
  EXPECT_FALSE(Pulse::decode(padded));
}

Frame filled(int width, int height, std::uint8_t value = 77) {
  Frame frame = Frame::bgra(width, height);
  std::fill(frame.pixels.begin(), frame.pixels.end(), value);
  return frame;
}

// Each case breaks one condition only: the format, a width one pixel short, or a height one pixel
// short. The pixel buffer keeps its BGRA size in the first case, since only the format field
// changes.
TEST(Drawing, RefusesOtherFormatsAndSmallFramesUntouched) {
  for (auto [width, height, format] :
       {std::tuple{1280, 720, four_cc("420v")}, std::tuple{159, 720, kFormatBgra},
        std::tuple{1280, 119, kFormatBgra}}) {
    Frame frame = filled(width, height);
    frame.format = format;
    const Frame before = frame;
    EXPECT_FALSE(draw_watermark(frame, false)) << width << "x" << height;
    EXPECT_EQ(frame.pixels, before.pixels);
  }
  Frame smallest = filled(160, 120);
  BadgeRect badge;
  EXPECT_TRUE(draw_watermark(smallest, false, &badge));
  // The scale is the width over 1280, here 160 / 1280 = 0.125, which makes the badge 4.75 px high.
  EXPECT_DOUBLE_EQ(badge.height, 38 * 0.125);
}

// The badge sits 20 px from the right and bottom edges; nothing outside it changes; the Chinese text
// changes only the width; on half the width every length halves.
TEST(Drawing, PlacesTheBadgeInTheBottomRightCorner) {
  for (bool chinese : {false, true}) {
    Frame frame = filled(1280, 720);
    const Frame before = frame;
    BadgeRect badge;
    ASSERT_TRUE(draw_watermark(frame, chinese, &badge));
    EXPECT_DOUBLE_EQ(badge.left + badge.width, 1260);
    EXPECT_DOUBLE_EQ(badge.top + badge.height, 700);
    EXPECT_DOUBLE_EQ(badge.height, 38);
    EXPECT_GT(badge.width, 44);
    int changed_inside = 0;
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * frame.stride + x * 4;
        // The badge's edges are doubles, so one pixel of slack on the left and top admits partly
        // covered pixels.
        const bool inside = x >= badge.left - 1 && x <= badge.left + badge.width && y >= badge.top - 1 &&
                            y <= badge.top + badge.height;
        const bool same = std::equal(&frame.pixels[at], &frame.pixels[at] + 4, &before.pixels[at]);
        if (!inside) {
          // ASSERT ends the test at the first stray pixel instead of reporting thousands.
          ASSERT_TRUE(same) << x << "," << y;
        }
        if (inside && !same) ++changed_inside;
      }
    }
    EXPECT_GT(changed_inside, badge.width * badge.height * 0.8);
    // The dot is orange: its centre 16 px right of the badge's left edge, at the badge's middle.
    const std::size_t dot = static_cast<std::size_t>(badge.top + 19) * frame.stride +
                            static_cast<std::size_t>(badge.left + 16) * 4;
    // Pixels are stored blue, green, red, alpha. The untouched fill of 77 would fail this bound.
    EXPECT_GT(frame.pixels[dot + 2], 200);  // red
    EXPECT_LT(frame.pixels[dot + 0], 80);   // blue
  }
  Frame wide = filled(1280, 720);
  // The height is deliberately not half of 720: the scale must follow the width alone, 640 / 1280
  // = 0.5, giving a 10 px margin.
  Frame half = filled(640, 900);
  BadgeRect full_badge, half_badge;
  ASSERT_TRUE(draw_watermark(wide, false, &full_badge));
  ASSERT_TRUE(draw_watermark(half, false, &half_badge));
  EXPECT_DOUBLE_EQ(half_badge.height, full_badge.height / 2);
  EXPECT_DOUBLE_EQ(half_badge.top + half_badge.height, 900 - 10);
  // The text's width need not halve exactly with its size, so two pixels of difference are
  // allowed.
  EXPECT_NEAR(half_badge.width, full_badge.width / 2, 2.0);
}

}  // namespace
}  // namespace corvalune::camera_shared
