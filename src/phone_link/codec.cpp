/*
 * Adapts the base library's Base64, randomness, hashing and clock to the phone link, which gets
 * plain strings and its own error texts.
 */
#include "phone_link/codec.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/base64.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/sha256.h"
#include "phone_link/texts.h"

namespace corvalune::phone_link {

Result<std::string> base64_decode(std::string_view text) {
  auto decoded = base::base64_decode(text);
  if (decoded) return std::move(*decoded);
  if (decoded.error().kind == base::Base64Fault::Kind::length) {
    return fail(uncoded, "the Base64 text's length is not a multiple of 4");
  }
  return fail(uncoded, "the text is not canonical Base64");
}

// Callers need no error path: they get the bytes or the process aborts, so a token or pairing
// secret is never built from a failed read.
std::string random_bytes(std::size_t count) {
  auto bytes = base::random_bytes(count);
  if (!bytes) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text::kRandomUnavailable.size()),
                 text::kRandomUnavailable.data());
    std::abort();
  }
  return std::move(*bytes);
}

std::string sha256_raw(std::string_view bytes) {
  base::Sha256 hash;
  hash.update(bytes);
  const auto digest = hash.finish();
  // The size is passed because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Checks the shape only: the version and variant digits are not looked at, so a UUID of all zeros
// passes, while one uppercase letter fails.
bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::int64_t now_seconds() {
  return base::clock().unix_seconds();
}

}  // namespace corvalune::phone_link
