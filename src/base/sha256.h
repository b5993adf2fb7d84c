#pragma once
// Streaming SHA-256.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvalune::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the state is spent afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Two lowercase hexadecimal digits per byte of `bytes`.
std::string to_hex(std::string_view bytes);
// 64 lowercase hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);
// The SHA-256 digest of `bytes` in 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether two secrets (tokens, proofs, digests) are equal, in a time that depends on their lengths only,
// never on where they first differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace corvalune::base
