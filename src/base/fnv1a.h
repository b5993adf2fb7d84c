#pragma once
// FNV-1a, 64-bit: a fast hash that never changes between runs or builds, for names derived from text
// and for telling whether an input changed. Never for anything an adversary may choose to collide.

#include <cstdint>
#include <string_view>

namespace corvalune::base {

class Fnv1a {
 public:
  constexpr Fnv1a& add(std::string_view bytes) {
    for (const char c : bytes) mix(static_cast<unsigned char>(c));
    return *this;
  }
  // The value's eight bytes, least significant first, so the hash is the same on every machine.
  constexpr Fnv1a& add(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>((bits >> (8 * i)) & 0xff));
    return *this;
  }
  constexpr std::uint64_t value() const { return hash_; }

 private:
  constexpr void mix(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ULL;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

constexpr std::uint64_t fnv1a64(std::string_view bytes) { return Fnv1a().add(bytes).value(); }

}  // namespace corvalune::base
