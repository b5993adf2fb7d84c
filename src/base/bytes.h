#pragma once
// Text seen as the bytes it is made of, for readers that take bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvalune::base {

inline std::span<const std::uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace corvalune::base
