#pragma once
// The visible watermark: a dark rounded badge with an orange dot and "Corvalune · Transcribing" (or its
// Chinese form) in the bottom-right corner of a BGRA frame, drawn in place with cairo and pango.

#include <cstdint>
#include <string_view>
#include <vector>

#include "Shared/pulse.h"

namespace corvalune::camera_shared {

inline constexpr std::uint32_t kFormatBgra = four_cc("BGRA");
inline constexpr std::string_view kWatermarkText = "Corvalune \u00b7 Transcribing";
inline constexpr std::string_view kWatermarkTextChinese = "Corvalune \u00b7 \u6b63\u5728\u8f6c\u5199";

// One video frame: rows of `stride` bytes, top row first.
struct Frame {
  std::uint32_t format = kFormatBgra;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;

  static Frame bgra(int width, int height) {
    return Frame{kFormatBgra, width, height, width * 4,
                 std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  }
};

// The badge's rectangle in top-left pixel coordinates (what tests and callers inspect).
struct BadgeRect {
  double left = 0, top = 0, width = 0, height = 0;
};

// Draws the badge; false (frame untouched) for another format, a frame under 160 × 120, or when the
// graphics resources cannot be had. `badge`, when given, receives where it went.
bool draw_watermark(Frame& frame, bool chinese, BadgeRect* badge = nullptr);

}  // namespace corvalune::camera_shared
