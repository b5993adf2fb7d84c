#pragma once
// The default window icon, compiled in from packaging/icons.

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvalune::app_config {

inline constexpr int kWindowIconSize = 32;  // width and height in pixels
inline constexpr std::size_t kWindowIconBytes = kWindowIconSize * kWindowIconSize * 4;  // 8-bit RGBA

extern const std::array<std::uint8_t, kWindowIconBytes> kDefaultWindowIcon;

}  // namespace corvalune::app_config
